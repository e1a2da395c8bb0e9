#pragma once

// The pass-through's error answer as the handlers write it; the relay
// itself and its shared pieces are the application's (app/engine_passthrough.h).

#include <string_view>

#include "app/engine_passthrough.h"

namespace httplib {
struct Response;
}

namespace spindrake::server {

// {"error": message} as the whole answer, with `status`.
void writeJSONProxyError(httplib::Response& w, int status, std::string_view message);

}  // namespace spindrake::server
