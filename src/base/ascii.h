#pragma once
// ASCII letter case, for matching fixed English words and tokens.
#include <string>
#include <string_view>

namespace spindrake::base {

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace spindrake::base
