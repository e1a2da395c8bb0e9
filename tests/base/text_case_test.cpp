/*
 * Checks the Unicode-aware helpers ToLower, TrimSpace and Fields on UTF-8 text, mostly with tables
 * of input and expected output. ToLower replaces a malformed byte with U+FFFD, while TrimSpace
 * leaves it as it is and does not count it as space.
 */
#include "base/text_case.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_space.h"

namespace spindrake::base {
namespace {

TEST(ToLower, MapsEveryScriptOneToOne) {
  struct Case {
    std::string in, out;
  };
  // The length in bytes can change: U+0130 shrinks from two bytes to one. The literal with \xFF is
  // split because b is a hex digit and would otherwise join the escape.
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

TEST(TrimSpace, ASCIIAndUnicodeSpaceAtEitherEnd) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"  \t\n\v\f\r ", ""},
      {"plain", "plain"},
      {" a b ", "a b"},
      {"\u00A0x\u3000", "x"},
      {" \u00A0 x \u2009", "x"},
      {"x\u00A0", "x"},
      {"\u00A0x", "x"},
      {"\u00E9t\u00E9", "\u00E9t\u00E9"},
      {" \xFF ", "\xFF"},     // an invalid byte is not space
      {"\x85x\x85", "\x85x\x85"},  // nor a lone continuation byte
      {"\u0085x\u0085", "x"},  // NEL is
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(TrimSpace(in), want);
  }
}

TEST(Fields, SplitsOnRunsOfUnicodeSpace) {
  using W = std::vector<std::string_view>;
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Fields("  a b\t\n c  "), (W{"a", "b", "c"}));
  EXPECT_EQ(Fields("x\u00A0y\u3000z"), (W{"x", "y", "z"}));
  EXPECT_EQ(Fields(" \t "), W{});
  EXPECT_EQ(Fields("one"), W{"one"});
}

}  // namespace
}  // namespace spindrake::base
