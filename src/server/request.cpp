/*
 * Looks up headers and cookies in the raw header lines of a request, and tells whether an address
 * text is loopback. Both lookups scan the lines in arrival order, stop at the first match and
 * return a copy.
 */
#include "server/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/text_space.h"

namespace spindrake::server {

std::string RequestView::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldASCII(k, name)) {
      return v;
    }
  }
  return {};
}

std::optional<std::string> RequestView::Cookie(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (!base::EqualFoldASCII(k, "Cookie")) {
      continue;
    }
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      // Cookie names are compared with letter case, unlike header names.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) {
        continue;
      }
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a value that is a single quote from being cut as if it were a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Takes address literals only: inet_pton turns down names, so "localhost" gives false.
bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] == 127;
    }
  }
  return false;
}

}  // namespace spindrake::server
