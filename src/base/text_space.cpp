/*
 * Recognises Unicode white space and uses it to trim text or split it into words, returning views
 * into the caller's bytes except in TrimmedCopy. TrimSpace strips ASCII blanks byte by byte and
 * decodes runes only if an end is still non-ASCII; Fields decodes throughout.
 */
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

namespace {

// ASCII bytes decide themselves without decoding: most cells are ASCII.
bool asciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80) {
    if (!asciiSpace(static_cast<unsigned char>(s.front()))) {
      break;
    }
    s.remove_prefix(1);
  }
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!asciiSpace(static_cast<unsigned char>(s.back()))) {
      break;
    }
    s.remove_suffix(1);
  }
  // With ASCII at both ends, neither blank, no wider space can be there. Otherwise the loops below
  // also take mixed runs, such as U+00A0 followed by a plain blank.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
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
    // Steps back over at most three continuation bytes, the most a rune has: E3 80 80 (U+3000) is
    // found from its last byte.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = DecodeRune(s.substr(start));
    // A rune that stops short of the end is followed by stray bytes, which are not space.
    if (start + n != s.size() || !IsSpaceRune(r)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool inWord = false;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (IsSpaceRune(r)) {
      if (inWord) {
        words.push_back(s.substr(start, i - start));
        inWord = false;
      }
    } else if (!inWord) {
      start = i;
      inWord = true;
    }
    // n is at least 1 because the substring is not empty, so the loop also advances over invalid
    // bytes, which become part of a word.
    i += n;
  }
  if (inWord) {
    words.push_back(s.substr(start));
  }
  return words;
}

std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace spindrake::base
