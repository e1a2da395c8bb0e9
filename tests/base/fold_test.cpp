#include "base/fold.h"

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

TEST(EqualFold, FoldsAsciiLatin1AndTheirSpecialCases) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"HT SYNC Metric", "ht sync metric", true},
      {"Édition", "éDITION", true},
      {"Ærø", "æRØ", true},
      {"\xc3\x97", "\xc3\xb7", false},             // the multiplication and division signs are not a pair
      {"\xe2\x84\xaa" "elvin", "kelvin", true},  // Kelvin sign
      {"\xc5\xbf" "ync", "SYNC", true},           // long s
      {"\xe2\x84\xab", "\xc3\xa5", true},          // Angstrom sign and a with ring
      {"\xc5\xb8", "\xc3\xbf", true},              // Y with diaeresis
      {"\xc2\xb5", "\xce\x9c", true},              // micro sign and capital mu
      {"Stra\xc3\x9f" "e", "STRASSE", false},      // no full folding of sharp s
      {"Metric", "Metric FineCut", false},
      {"", "", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " | " << c.b;
  }
}

}  // namespace
}  // namespace spindrake::base
