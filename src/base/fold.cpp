#include "base/fold.h"

#include "base/utf8.h"

namespace spindrake::base {

namespace {

// One representative per folding orbit that the header promises.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') {
    return r + ('a' - 'A');
  }
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) {
    return r + 0x20;
  }
  switch (r) {
    case 0x017F:  // long s
      return 's';
    case 0x212A:  // Kelvin sign
      return 'k';
    case 0x212B:  // Angstrom sign
      return 0xE5;
    case 0x0178:  // Y with diaeresis
      return 0xFF;
    case 0x00B5:  // micro sign
    case 0x039C:  // Greek capital mu
      return 0x03BC;
    case 0x1E9E:  // capital sharp s
      return 0xDF;
    default:
      return r;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    // Invalid bytes compare as themselves.
    if (ra == kRuneError && na == 1 && rb == kRuneError && nb == 1) {
      if (a[0] != b[0]) {
        return false;
      }
    } else if (FoldRune(ra) != FoldRune(rb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace spindrake::base
