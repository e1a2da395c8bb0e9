#include "base/text_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text_space.h"

namespace spindrake::base {
namespace {

TEST(ToLower, MapsEveryScriptOneToOne) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Mild STEEL", "mild steel"},
      {"ÉQUERRE Ω Σ", "équerre ω σ"},
      {"\xC4\xB0TEM", "item"},           // dotted capital I
      {"\xE2\x84\xAA", "k"},             // Kelvin sign
      {"ẞ", "ß"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // an invalid byte becomes U+FFFD
      {"𐐀", "𐐨"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.out) << c.in;
  }
}

TEST(Fields, SplitsOnRunsOfUnicodeSpace) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  a b\t\n c  "), (W{"a", "b", "c"}));
  EXPECT_EQ(Fields("x\u00A0y\u3000z"), (W{"x", "y", "z"}));
  EXPECT_EQ(Fields(" \t "), W{});
  EXPECT_EQ(Fields("one"), W{"one"});
}

}  // namespace
}  // namespace spindrake::base
