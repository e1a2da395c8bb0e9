#pragma once

// What the session deletion reads of its path.

#include <optional>
#include <string>
#include <string_view>

namespace spindrake::server {

// The session id of a delete path ("/api/sessions/ID", "/api/process/ID",
// "/process/ID", one trailing slash allowed).
std::optional<std::string> extractSessionDeleteID(std::string_view path);

}  // namespace spindrake::server
