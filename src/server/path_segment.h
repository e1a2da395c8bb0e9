#pragma once

// The id a route's path carries as its one variable segment.

#include <optional>
#include <string>
#include <string_view>

namespace spindrake::server {

// `rest` with "/" trimmed from both ends, when that leaves one non-empty
// segment (no "/" inside); else none.
inline std::optional<std::string> singlePathSegment(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(rest);
}

}  // namespace spindrake::server
