#pragma once
// Text to number as the engine's runtime (Go strconv) reads it. Nothing is
// trimmed: callers that accept blanks trim first.
#include <cstdint>
#include <optional>
#include <string_view>

namespace spindrake::base {

// Base 10: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

// A 64-bit float: optional sign, decimal digits with an optional fraction
// and exponent, or "inf", "infinity", "nan" in any letter case. A value
// beyond the double range is refused; one too small becomes 0 or a
// subnormal number.
std::optional<double> ParseFloat(std::string_view text);

}  // namespace spindrake::base
