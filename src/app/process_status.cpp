/*
 * Folds the accepted spellings into "completed" or "failed", then maps those two words to a phase.
 * Any other word, an empty one included, passes through trimmed and lower-cased and counts as
 * Processing.
 */
#include "app/process_status.h"

#include "base/ascii.h"
#include "base/text_space.h"

namespace spindrake::app {

std::string normalizeProcessStatus(std::string_view status) {
  std::string s = base::ToLowerASCII(base::TrimSpace(status));
  if (s == "ready" || s == "complete") {
    return "completed";
  }
  if (s == "error" || s == "canceled" || s == "cancelled") {
    return "failed";
  }
  return s;
}

ProcessPhase processPhase(std::string_view status) {
  const std::string s = normalizeProcessStatus(status);
  if (s == "completed") {
    return ProcessPhase::Completed;
  }
  if (s == "failed") {
    return ProcessPhase::Failed;
  }
  return ProcessPhase::Processing;
}

}  // namespace spindrake::app
