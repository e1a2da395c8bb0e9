#include "base/text_space.h"

#include "base/utf8.h"

namespace spindrake::base {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (n == 0 || !IsSpaceRune(r)) {
      break;
    }
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last rune.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpaceRune(r)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace spindrake::base
