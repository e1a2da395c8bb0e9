#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace spindrake::vexoapi {

// Trims the URL, turns a "localhost" host into 127.0.0.1 (keeping the
// port) and drops one trailing "/". Text that is not a URL with a host
// comes back trimmed, less one trailing "/".
std::string NormalizeLoopbackURL(std::string_view url);

// The URL's port when it is a number from 1 to 65535, else 0.
std::int64_t extractURLPort(std::string_view url);

// True for "localhost" in any case and for IP literals in 127.0.0.0/8 or ::1
// (also IPv4-mapped). Other names are not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace spindrake::vexoapi
