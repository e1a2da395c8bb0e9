// The recent-sessions list and a session's deletion: its rows and bundle
// from the store, then the engine's copy, then what this run knew of it.

#include <httplib.h>

#include <optional>

#include "app/session_workflows.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/sessions/recent_sessions.h"
#include "server/sessions/session_handlers.h"
#include "vexoapi/client.h"

namespace spindrake::server {

namespace {

void writeJSONError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(base::DumpJSON(base::Json{{"error", std::string(message)}}) + "\n", "application/json");
}

}  // namespace

std::optional<std::string> extractSessionDeleteID(std::string_view pathArg) {
  std::string_view path = base::TrimSpace(pathArg);
  for (std::string_view prefix : {"/api/sessions/", "/api/process/", "/process/"}) {
    if (!path.starts_with(prefix)) {
      continue;
    }
    std::string_view rest = path.substr(prefix.size());
    if (rest.ends_with('/')) {
      rest.remove_suffix(1);
    }
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return std::string(rest);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// 400 {"error": "Invalid session ID"} for a path without an id, 500 with the
// error's text when the store fails.
void SessionHandlers::handleDeleteSession(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractSessionDeleteID(req.path);
  if (!id) {
    writeJSONError(res, 400, "Invalid session ID");
    return;
  }
  std::optional<vexoapi::VexoClient> caller;
  if (hasEngineClient()) {
    caller = clientFor(req);
  }
  if (auto st = sessions_.DeleteSession(base::Ctx::Background(), caller ? &*caller : nullptr, *id); !st) {
    writeJSONError(res, 500, st.error().message());
    return;
  }
  // Members in this order: "deleted", then "process_id".
  res.status = 200;
  res.set_content("{\"deleted\":true,\"process_id\":" + base::DumpJSON(base::Json(*id)) + "}\n", "application/json");
}

void SessionHandlers::handleListRecentSessions(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }

}  // namespace spindrake::server
