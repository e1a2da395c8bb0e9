#pragma once
// White space as the engine's runtime reads it: Unicode White_Space, judged
// on whole UTF-8 characters (invalid bytes are never space).
#include <string>
#include <string_view>
#include <vector>

namespace spindrake::base {

bool IsSpaceRune(char32_t r);
// Removes leading and trailing white space (Go strings.TrimSpace). The
// result views `s`: a temporary string would be gone by the next statement,
// so one is refused at compile time (TrimmedCopy takes those).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimSpace(std::string&& s) = delete;
inline std::string_view TrimSpace(const char* s) { return TrimSpace(std::string_view(s)); }
// The trimmed text as a string of its own.
std::string TrimmedCopy(std::string_view s);
// The words of `s` between runs of white space (Go strings.Fields); the
// views point into `s`.
std::vector<std::string_view> Fields(std::string_view s);
std::vector<std::string_view> Fields(std::string&& s) = delete;
inline std::vector<std::string_view> Fields(const char* s) { return Fields(std::string_view(s)); }

}  // namespace spindrake::base
