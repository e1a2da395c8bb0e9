// The recent-sessions list and a session's deletion: its rows and bundle
// from the store, then the engine's copy, then what this run knew of it.

#include <httplib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "app/session_workflows.h"
#include "base/form.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/request_safety.h"
#include "server/sessions/recent_sessions.h"
#include "server/sessions/session_handlers.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

constexpr int kDefaultRecentSessionsLimit = 10;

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
  if (auto st = sessions_.DeleteSession(caller(req), *id); !st) {
    writeJSONError(res, 500, st.error().message());
    return;
  }
  // Members in this order: "deleted", then "process_id".
  res.status = 200;
  res.set_content("{\"deleted\":true,\"process_id\":" + base::DumpJSON(base::Json(*id)) + "}\n", "application/json");
}

// The list, or the search with a non-blank `q`; `limit` defaults to 10 (the
// store caps lists). Failures answer 500 with their text.
void SessionHandlers::handleListRecentSessions(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  int limit = kDefaultRecentSessionsLimit;
  if (auto n = base::ParseInt(base::TrimmedCopy(base::FormValue(query, "limit"))); n && *n > 0) {
    limit = static_cast<int>(std::min<std::int64_t>(*n, INT_MAX));
  }
  const std::string q = base::TrimmedCopy(base::FormValue(query, "q"));
  const base::Ctx ctx = requestCtx(req);
  vexoapi::RecentSessionsResponse doc;
  std::string encodeTag;
  if (!q.empty()) {
    auto found = sessions_.SearchRecentSessions(ctx, q, limit);
    if (!found) {
      const bool noStore = base::Is(found.error(), app::ErrSessionStoreUnavailable);
      recordDiagError(noStore ? "recent_sessions:search_store" : "recent_sessions:search", found.error());
      writePlainError(res, 500, found.error().message());
      return;
    }
    doc.Sessions = std::move(*found);
    encodeTag = "recent_sessions:search_encode";
  } else {
    auto listed = sessions_.RecentSessions(ctx, limit, "recent_sessions:enrich_meta");
    if (!listed) {
      recordDiagError("recent_sessions:list", listed.error());
      writePlainError(res, 500, listed.error().message());
      return;
    }
    doc.Sessions = std::move(*listed);
    encodeTag = "recent_sessions:encode";
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(doc)); !st) {
    recordDiagError(encodeTag, st.error());
  }
}

}  // namespace spindrake::server
