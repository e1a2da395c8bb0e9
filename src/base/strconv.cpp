/*
 * Turns text into 64-bit integers and doubles with std::from_chars, handling by hand what
 * from_chars does not: a leading plus, underscores, the "0x" prefix and the choice between
 * overflow and underflow. ParseFloat tries the words first, then has WellFormedFloat judge the
 * whole text, and only then strips and converts it; ParseFiniteFloat filters that result. The
 * functions share no state and report failure as nullopt, without a reason.
 */
#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace spindrake::base {

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars reads "-" itself but not "+", so the plus is dropped first; without this test
    // "+-5" would then pass as -5.
    if (!digits.empty() && digits.front() == '-') {
      return std::nullopt;
    }
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // The end pointer catches trailing text: "12x" converts to 12 but stops before the x. A value
  // beyond 64 bits, or a lone "-", shows up in ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (LowerASCII(c) >= 'a' && LowerASCII(c) <= 'f'); }

// Whether `text` is `lower` (a lower-case word) in any ASCII letter case.
bool EqualFoldASCII(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerASCII(text[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// Underscores may only stand between digits, or between a base prefix and
// a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    s.remove_prefix(1);
  }
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && LowerASCII(s[1]) == 'x') {
    i = 2;
    // The prefix counts as a digit, so "0x_1p0" passes, while "_1", "1__2" and "1_.5" are refused.
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Whether the whole text is a decimal or hexadecimal float literal; hex
// needs its "p" exponent.
bool WellFormedFloat(std::string_view s, bool& hex) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  // Needs at least one character after "0x"; a bare "0x" is read as decimal and fails at the x. In
  // hex an "e" is a digit, hence the different exponent letter below.
  hex = i + 2 < s.size() && s[i] == '0' && LowerASCII(s[i + 1]) == 'x';
  if (hex) {
    i += 2;
  }
  bool sawdot = false;
  bool sawdigits = false;
  bool underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) {
        break;
      }
      sawdot = true;
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) {
    return false;
  }
  if (i < s.size() && LowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) {
      return false;
    }
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      underscores = underscores || s[i] == '_';
    }
  } else if (hex) {
    return false;
  }
  // Whatever stopped the scans early, such as a second dot or a stray letter, leaves i short of
  // the end.
  if (i != s.size()) {
    return false;
  }
  return !underscores || UnderscoresOK(s);
}

}  // namespace

std::optional<double> ParseFloat(std::string_view text) {
  // The words first: a signed "inf"/"infinity", or an unsigned "nan".
  {
    std::string_view word = text;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
      negative = word.front() == '-';
      word.remove_prefix(1);
      if (EqualFoldASCII(word, "inf") || EqualFoldASCII(word, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
      }
    } else if (EqualFoldASCII(word, "inf") || EqualFoldASCII(word, "infinity")) {
      return HUGE_VAL;
    } else if (EqualFoldASCII(word, "nan")) {
      return std::nan("");
    }
  }
  bool hex = false;
  if (!WellFormedFloat(text, hex)) {
    return std::nullopt;
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '_') {
      clean.push_back(c);
    }
  }
  std::string_view body = clean;
  bool negative = false;
  // front() is valid here: WellFormedFloat has seen a digit, so the text is not empty without its
  // underscores. The sign is set aside and applied to the result at the end.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (hex) {
    body.remove_prefix(2);  // "0x"
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses both ends of the range; only overflow is an error.
    std::string copy = (hex ? "0x" : "") + std::string(body);
    // strtod tells the two ends apart: "1e400" gives infinity and is refused, "1e-400" gives 0 and
    // is kept. It recognises hex only by the "0x", which is why the prefix was put back.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) {
      return std::nullopt;
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> ParseFiniteFloat(std::string_view text) {
  auto v = ParseFloat(text);
  // Overflow has been refused already, so this only filters out the spelled-out words.
  if (!v || !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace spindrake::base
