/*
 * Checks how a status text becomes a normalized word and a phase, with case and outer white space
 * ignored.
 */
#include "app/process_status.h"

#include <gtest/gtest.h>

namespace spindrake::app {
namespace {

TEST(ProcessStatus, EverySpellingOfAnEndIsAnEnd) {
  struct Case {
    const char* in;
    const char* normalized;
    ProcessPhase phase;
  };
  // Text that names no known end is still lower-cased, as "Queued" shows, and counts as
  // processing. "completed-ish" shows that the whole word must match, not its beginning.
  const Case cases[] = {
      {"completed", "completed", ProcessPhase::Completed}, {" Completed\n", "completed", ProcessPhase::Completed},
      {"READY", "completed", ProcessPhase::Completed},     {"complete", "completed", ProcessPhase::Completed},
      {"failed", "failed", ProcessPhase::Failed},          {"Error", "failed", ProcessPhase::Failed},
      {"canceled", "failed", ProcessPhase::Failed},        {"Cancelled ", "failed", ProcessPhase::Failed},
      {"processing", "processing", ProcessPhase::Processing}, {"", "", ProcessPhase::Processing},
      {"Queued", "queued", ProcessPhase::Processing},      {"completed-ish", "completed-ish", ProcessPhase::Processing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeProcessStatus(c.in), c.normalized) << c.in;
    EXPECT_EQ(processPhase(c.in), c.phase) << c.in;
  }
}

}  // namespace
}  // namespace spindrake::app
