#include "base/text_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace spindrake::base {

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mapping;
// libc-bin always ships it. Without it only ASCII is mapped.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr) || r > 0x10FFFF) {
    return r;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    AppendRune(out, ToLowerRune(r));
  }
  return out;
}

}  // namespace spindrake::base
