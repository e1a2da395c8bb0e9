/*
 * Splits and joins "host:port" texts and classifies IP literals. Both IP checks first turn the
 * text into binary through parseIP, so different spellings of one IPv6 address compare equal, and
 * text that is no literal gives false. Nothing here resolves names or checks that a port is a
 * number.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace spindrake::base {

namespace {

// With an empty address only the reason is given, so splitting "" reports just "missing port in
// address".
Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) {
    return Error(std::string(why));
  }
  return Errorf("address {}: {}", addr, why);
}

// An address literal in binary: family and 16 bytes (IPv4 in the first 4).
struct ParsedIP {
  int family = 0;
  unsigned char bytes[16] = {};
};

// Tries IPv4 first, then IPv6. The family is set only on success, so `out` has no meaning after
// false.
bool parseIP(std::string_view text, ParsedIP& out) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) {
    s.resize(pct);  // a zone ("fe80::1%eth0") is not part of the address
  }
  if (inet_pton(AF_INET, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackIP(std::string_view ip) {
  ParsedIP p;
  if (!parseIP(ip, p)) {
    return false;
  }
  if (p.family == AF_INET) {
    return p.bytes[0] == 127;
  }
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(p.bytes, kLoopback6, 16) == 0;
}

bool IsOwnIP(std::string_view ip) {
  ParsedIP want;
  if (!parseIP(ip, want)) {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface may have no address at all, and the family must match before the casts below
    // are valid.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != want.family) {
      continue;
    }
    if (want.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      found = std::memcmp(&in->sin_addr, want.bytes, 4) == 0;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      found = std::memcmp(&in6->sin6_addr, want.bytes, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return Fail(AddrError(hostport, kMissingPort));
  }
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // A colon was found above, so the text is not empty and front() is valid.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) {
      return Fail(AddrError(hostport, kMissingPort));
    }
    // The last colon must directly follow ']'. In "[::1]:80" the bracket is at 4 and the colon at
    // 5. "[::1]:80:90" has its last colon at 8 but another at 5, so it has too many; "[::1]80" has
    // none after the bracket, so the port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') {
        return Fail(AddrError(hostport, kTooManyColons));
      }
      return Fail(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, kTooManyColons));
    }
  }
  // j and k start the searches just past the bracket pair already accepted, so another bracket,
  // even one in the port, is an error. Without a pair both are 0 and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace spindrake::base
