// The engine's metrics, the browser's UI error reports and the engine's log
// files over HTTP. Canned and deterministic. The log files use the engine's
// camelCase keys, so a client reading only snake_case would miss them.

#include <httplib.h>

#include "base/base64.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/standin.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Held as a string_view so that size() gives the text's length without the terminating zero.
constexpr std::string_view kEngineLog =
    "2024-01-15T00:00:00Z info engine started\n"
    "2024-01-15T00:00:01Z warn slow geometry import\n";

}  // namespace

// Answers /metrics, which sits outside /v1, and everything of the form /v1/diagnostics/{name}.
// Other paths return false with res untouched.
bool ServeDiagnosticsRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                            httplib::Response& res) {
  if (seg.size() == 1 && seg[0] == "metrics" && req.method == "GET") {
    // "sessions_live" is not a count over the sessions: it is 1 or 0 depending on the one session
    // named here.
    ReplyJSON(res, 200, {{"engine", kServiceName},
                         {"version", kStandinVersion},
                         {"sessions_live", st.sessions.State("fx-round-tube") == SessionState::kLive ? 1 : 0},
                         {"requests_total", 42}});
    return true;
  }
  if (seg.size() != 3 || seg[0] != "v1" || seg[1] != "diagnostics") {
    return false;
  }
  if (seg[2] == "ui-errors" && req.method == "POST") {
    auto body = base::ParseJSON(req.body);
    // The order matters: value() may be called only on an object. A missing "events" falls back to
    // null, which is not an array, so it gets the same 400 as a wrong type.
    if (!body || !body->is_object() || !body->value("events", Json()).is_array()) {
      ReplyEngineError(res, 400, "expected {\"events\":[...]}", "INVALID_REQUEST");
      return true;
    }
    // The events are counted and not kept; an empty array is valid and yields 0.
    ReplyJSON(res, 202, {{"accepted", (*body)["events"].size()}});
    return true;
  }
  if (seg[2] == "logs" && req.method == "GET") {
    // "size" is the length of the decoded log, 88 bytes here, not of its Base64 text.
    ReplyJSON(res, 200,
              {{"files", Json::array({{{"name", "engine.log"},
                                       {"contentBase64", base::Base64Encode(kEngineLog)},
                                       {"size", kEngineLog.size()},
                                       {"modifiedAt", "2024-01-15T00:00:01Z"}}})}});
    return true;
  }
  ReplyEngineError(res, 404, "not found", "NOT_FOUND");
  return true;
}

}  // namespace spindrake::standin
