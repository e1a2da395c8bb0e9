#include "base/check.h"

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

int checked(int v) {
  SPINDRAKE_CHECK(v > 0);
  return v;
}

// On in every build: the test binaries are built with NDEBUG as the
// application is.
TEST(CheckDeathTest, ABrokenInvariantStopsWithTheConditionAndPlace) {
  EXPECT_EQ(checked(3), 3);
  EXPECT_DEATH(checked(0), "check_test.cpp:[0-9]+: check failed: v > 0");
}

}  // namespace
}  // namespace spindrake::base
