#pragma once

// JSON answers in the engine's shapes, for the route files of the stand-in.

#include <string_view>

#include "base/json.h"

namespace httplib {
struct Response;
}

namespace spindrake::standin {

struct EngineState;

void ReplyJSON(httplib::Response& res, int status, const base::Json& body);
// {"error": message, "code"?: code, "error_type"?: error_type}
void ReplyEngineError(httplib::Response& res, int status, std::string_view message, std::string_view code = {},
                      std::string_view error_type = {});
// Answers 410 not-cached for an evicted session and 404 for an unknown one;
// false (nothing answered) when the session is live.
bool ReplyUnlessLive(EngineState& st, const std::string& id, httplib::Response& res);

}  // namespace spindrake::standin
