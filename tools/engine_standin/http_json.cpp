/*
 * Builds JSON replies on a cpp-httplib response, with the error form adding its optional keys
 * before it goes through the plain one.
 */
#include "engine_standin/http_json.h"

#include <httplib.h>

#include "engine_standin/engine_state.h"

namespace spindrake::standin {

void ReplyJSON(httplib::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::DumpJSON(body), "application/json");
}

void ReplyEngineError(httplib::Response& res, int status, std::string_view message, std::string_view code,
                      std::string_view error_type) {
  // Empty code and error_type leave their keys out, so a client can test for presence.
  base::Json body = {{"error", message}};
  if (!code.empty()) {
    body["code"] = code;
  }
  if (!error_type.empty()) {
    body["error_type"] = error_type;
  }
  ReplyJSON(res, status, body);
}

// True means that the answer is already written and the route must stop. A live session leaves the
// response untouched.
bool ReplyUnlessLive(EngineState& st, const std::string& id, httplib::Response& res) {
  switch (st.sessions.State(id)) {
    case SessionState::kLive:
      return false;
    case SessionState::kEvicted:
      ReplyEngineError(res, 410, "session not cached", "SESSION_NOT_CACHED", "ENGINE_SESSION_NOT_CACHED");
      return true;
    case SessionState::kUnknown:
      break;
  }
  ReplyEngineError(res, 404, "session not found", "SESSION_NOT_FOUND");
  return true;
}

}  // namespace spindrake::standin
