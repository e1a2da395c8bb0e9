/*
 * Converts between raw bytes and base64 text, working in groups of three bytes and four
 * characters. Each group passes through one 24-bit integer, from which the encoder cuts four 6-bit
 * values and into which the decoder shifts them back. Both directions rest on the same alphabet
 * string, the decoder through a table built from it at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace spindrake::base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet. Characters outside it, '=' included, stay at -1, so the decoder has to deal
// with padding before its lookup.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero. The single byte 0x4D becomes 0x4D0000, whose top two 6-bit
    // values are 19 and 16, so the output is "TQ==".
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      clean.push_back(c);
    }
  }
  if (clean.size() % 4 != 0) {
    return Fail(Errorf("illegal base64 data at input byte {}", clean.size() / 4 * 4));
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Padding counts only at the end of the last group, as "x=" or "==".
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        ++pad;
        n <<= 6;
        continue;
      }
      const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) {
        return Fail(Errorf("illegal base64 data at input byte {}", i + k));
      }
      n = (n << 6) | std::uint32_t(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // One '=' leaves two bytes in the group, two leave one.
    if (pad < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xff));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(n & 0xff));
    }
  }
  return out;
}

}  // namespace spindrake::base
