#include "base/netaddr.h"

namespace spindrake::base {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) {
    return Error(std::string(why));
  }
  return Errorf("address {}: {}", addr, why);
}

}  // namespace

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
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) {
      return Fail(AddrError(hostport, kMissingPort));
    }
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
