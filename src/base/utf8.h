#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace spindrake::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of `s`: (rune, byte width). Invalid or truncated
// input gives (kRuneError, 1); empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces each invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace spindrake::base
