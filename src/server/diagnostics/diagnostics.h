#pragma once

// Pieces of the diagnostics endpoints that need no Server: the viewport
// line of the report and the names of the engine's log files inside the
// archive.

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace spindrake::server {

inline constexpr std::size_t kUIErrorBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kDiagnosticsMetaLimit = 512 * 1024;

// "1920x1080", "1920x1080 @2x", "1280x720 @1.25x"; text trimmed; an object
// without both sizes as its JSON; anything else in its %v form.
std::string formatViewport(const base::Json& v);
// A number, or text that reads as one.
std::pair<double, bool> toFloat64(const base::Json& v);

// The archive name of an engine log file: cleaned so it cannot climb out,
// under "logs/" unless it is already under "state/", "json/" or "logs/", and
// made unique against `used` (which gains it).
std::string diagnosticEntryName(std::string_view raw, std::set<std::string>& used);

// Every occurrence of each secret (those of 8 characters or more) replaced,
// so that no token travels in an archive that users send around.
std::string redactSecrets(std::string text, const std::set<std::string>& secrets);

}  // namespace spindrake::server
