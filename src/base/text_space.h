#pragma once
// White space as the engine's runtime reads it: Unicode White_Space, judged
// on whole UTF-8 characters (invalid bytes are never space).
#include <string_view>
#include <vector>

namespace spindrake::base {

bool IsSpaceRune(char32_t r);
// Removes leading and trailing white space (Go strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// The words of `s` between runs of white space (Go strings.Fields); the
// views point into `s`.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace spindrake::base
