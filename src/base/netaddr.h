#pragma once

// "host:port" texts split and joined as Go's net package does, with its
// error texts, so that addresses from flags and the engine read the same.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace spindrake::base {

// "127.0.0.1:80" -> {"127.0.0.1", "80"}; "[::1]:80" -> {"::1", "80"}.
// Fails with texts such as "address 127.0.0.1: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The inverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether `ip` (an IPv4 or IPv6 literal without brackets; an IPv6 zone is
// ignored) is a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackIP(std::string_view ip);
// Whether `ip` is an address of one of this machine's network interfaces,
// asked of the system each time.
bool IsOwnIP(std::string_view ip);

}  // namespace spindrake::base
