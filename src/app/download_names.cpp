/*
 * Renders one name twice for a download header: an ASCII form for the quoted filename and a
 * percent-encoded form for filename*. The ASCII form replaces bytes, drops leading dots, falls
 * back if nothing useful remains, and is shortened last.
 */
#include "app/download_names.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace spindrake::app {

namespace {

constexpr std::size_t kMaxNameBytes = 200;

bool isSafeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// RFC 5987 attr-char: what may stand unescaped in filename*.
bool isAttrChar(unsigned char c) {
  return isSafeChar(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '+' || c == '^' || c == '`' ||
         c == '|' || c == '~';
}

// Cuts to `max` bytes, keeping a short extension.
std::string capLength(std::string s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  const std::size_t dot = s.rfind('.');
  // With a limit of 200, a 250-byte name ending in ".csv" keeps its first 196 bytes plus the
  // extension. The 16-byte bound stops a late dot from using up the limit.
  if (dot != std::string::npos && s.size() - dot <= 16) {
    std::string ext = s.substr(dot);
    return s.substr(0, max - ext.size()) + ext;
  }
  return s.substr(0, max);
}

}  // namespace

std::string safeDownloadName(std::string_view name, std::string_view fallback) {
  std::string out;
  out.reserve(name.size());
  // Works on bytes, so a two-byte UTF-8 letter becomes two underscores.
  for (unsigned char c : name) {
    out += isSafeChar(c) ? static_cast<char>(c) : '_';
  }
  const std::size_t first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  // Underscores alone count as nothing left: "///" gives the fallback.
  if (out.empty() || out.find_first_not_of('_') == std::string::npos) {
    return std::string(fallback);
  }
  return capLength(std::move(out), kMaxNameBytes);
}

std::string attachmentDisposition(std::string_view name) {
  std::string safe = safeDownloadName(name);
  std::string encoded;
  for (unsigned char c : base::ToValidUTF8(name)) {
    if (isAttrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "attachment; filename=\"" + safe + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace spindrake::app
