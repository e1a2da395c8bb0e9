#pragma once

// What handlers read of an incoming HTTP request, without the HTTP
// library's headers: the header lines as they came and the socket peer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spindrake::server {

struct RequestView {
  std::string Method{};
  std::string Path{};
  std::vector<std::pair<std::string, std::string>> Headers{};  // in arrival order
  std::string RemoteAddr{};  // the socket peer, "host:port" ("[v6]:port")

  // The first value of the header, matched without letter case; empty when absent.
  std::string Header(std::string_view name) const;
  // The value of the first cookie of that name over all Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackHost(std::string_view host);

}  // namespace spindrake::server
