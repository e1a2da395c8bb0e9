#pragma once

// One reading of the engine's session status words, used by every place
// that decides whether a session is done: the engine reports the same state
// in several spellings ("Completed", "ready", "cancelled"), and comparing
// the raw word makes a finished session look busy for ever.

#include <string>
#include <string_view>

namespace spindrake::app {

enum class ProcessPhase { Processing, Completed, Failed };

// Trimmed, lower case; "ready" and "complete" read as "completed";
// "error", "failed", "canceled" and "cancelled" read as "failed".
std::string normalizeProcessStatus(std::string_view status);
ProcessPhase processPhase(std::string_view status);
inline bool isCompletedStatus(std::string_view status) { return processPhase(status) == ProcessPhase::Completed; }
inline bool isFailedStatus(std::string_view status) { return processPhase(status) == ProcessPhase::Failed; }

}  // namespace spindrake::app
