#pragma once
// Text to number as the engine's runtime (Go strconv) reads it. Nothing is
// trimmed: callers that accept blanks trim first.
#include <cstdint>
#include <optional>
#include <string_view>

namespace spindrake::base {

// Base 10: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

// A 64-bit float as Go's ParseFloat reads it: optional sign, decimal digits
// with an optional fraction and exponent, or hexadecimal ("0x1.8p3", the
// "p" exponent required); underscores only between digits; "inf" and
// "infinity" with an optional sign and an unsigned "nan", in any letter
// case. A value beyond the double range is refused; one too small becomes 0
// or a subnormal number.
std::optional<double> ParseFloat(std::string_view text);
// ParseFloat, refusing infinities and NaN.
std::optional<double> ParseFiniteFloat(std::string_view text);

}  // namespace spindrake::base
