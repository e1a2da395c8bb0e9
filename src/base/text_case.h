#pragma once
// Unicode letter case as the engine's runtime maps it (Go unicode.ToLower,
// strings.ToLower): simple one-to-one case mapping of every script, not
// just ASCII. Use base/ascii.h for fixed English tokens.
#include <string>
#include <string_view>

namespace spindrake::base {

char32_t ToLowerRune(char32_t r);
// Lower-cases every character; invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace spindrake::base
