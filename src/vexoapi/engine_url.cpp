/*
 * Rewrites and inspects engine URLs by text parsing alone, with no name lookup. The two URL
 * functions trim white space first, while the host test takes a bare host, so brackets or a port
 * make it false. Bad input gives a fallback value, not an error.
 */
#include "vexoapi/engine_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/url.h"

namespace spindrake::vexoapi {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

using base::EqualFoldASCII;

std::string DropOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

}  // namespace

std::string NormalizeLoopbackURL(std::string_view url) {
  std::string_view trimmed = TrimSpace(url);
  if (trimmed.empty()) {
    return {};
  }
  auto parsed = base::ParseURL(trimmed);
  if (parsed && !parsed->Host.empty()) {
    if (EqualFoldASCII(parsed->Hostname(), "localhost")) {
      std::string port = parsed->Port();
      parsed->Host = "127.0.0.1";
      if (!port.empty()) {
        parsed->Host += ":" + port;
      }
    }
    return DropOneTrailingSlash(parsed->String());
  }
  return DropOneTrailingSlash(std::string(trimmed));
}

std::int64_t extractURLPort(std::string_view url) {
  auto parsed = base::ParseURL(TrimSpace(url));
  if (!parsed) {
    return 0;
  }
  std::string port = parsed->Port();
  std::int64_t n = 0;
  // The end test rejects trailing text such as "80x", and ec reports a number too large for 64
  // bits. A minus sign does parse, so the range test also needs its lower bound.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return 0;
  }
  // Ports stop at 65535; a larger one would only make the engine fail to start.
  if (n <= 0 || n > 65535) {
    return 0;
  }
  return n;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) {
    return true;
  }
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // A mapped address keeps its IPv4 bytes at 12 to 15.
      return v6.s6_addr[12] == 127;
    }
  }
  return false;
}

}  // namespace spindrake::vexoapi
