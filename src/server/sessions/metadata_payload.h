#pragma once

// Reading the session metadata endpoints' addresses and bodies.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::server {

using SessionMetadata = std::map<std::string, std::string>;

// The id of "/process/{id}/metadata" or "/api/process/{id}/metadata":
// trimmed, not empty and without "/"; nothing otherwise.
std::optional<std::string> extractProcessIDFromMetadataPath(std::string_view path);

// The metadata of a request body: {"metadata": {...}}, a flat object of
// texts, or null. A flat body may itself hold a text under "metadata"; a
// "metadata" that is neither an object, null nor a text is refused
// ("invalid metadata object"), as is an empty body ("empty request body").
base::Result<SessionMetadata> decodeMetadataPayload(std::string_view body);

}  // namespace spindrake::server
