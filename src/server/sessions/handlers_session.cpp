// The session page: /process/{id} as an HTMX fragment or inside the start
// page, and the status fragment while the engine is still at work.

#include <httplib.h>

#include <string>

#include "app/process_status.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/progress/progress.h"
#include "server/sessions/session_handlers.h"
#include "server/sessions/session_view.h"
#include "vexoapi/client.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/records_session.h"

namespace spindrake::server {

namespace {

constexpr std::string_view kProcessPrefix = "/process/";

std::string processIDOf(const httplib::Request& req) {
  std::string_view path = req.path;
  if (path.starts_with(kProcessPrefix)) {
    path.remove_prefix(kProcessPrefix.size());
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
  }
  return std::string(path);
}

// Where the start page's workspace loads the session from: the request's
// own path and query, which the route has already tied to /process/.
std::string initialProcessURLOf(const httplib::Request& req) {
  if (req.target.starts_with(kProcessPrefix)) {
    return req.target;
  }
  return req.path;
}

// A session the engine has finished with shows its page; one still at work
// (or failed) its status. Status words are read in every spelling, so that a
// finished session never shows a status that reloads it for ever.
bool showsSessionPage(const vexoapi::SessionDetailResponse& detail) {
  return base::TrimSpace(detail.Status).empty() || app::isCompletedStatus(detail.Status);
}

}  // namespace

void SessionHandlers::handleProcessDetail(const HTTPRequest& req, HTTPResponse& res) {
  const base::Ctx ctx = requestCtx(req);
  const std::string id = processIDOf(req);
  const vexoapi::VexoClient client = clientFor(req);

  if (req.get_header_value("HX-Request") == "true") {
    auto detail = client.getSharedProcessDetail(ctx, id, true);
    if (!detail) {
      writeEngineFailure(res, detail.error());
      return;
    }
    if (!showsSessionPage(**detail)) {
      render(res, "status.html", buildProcessStatusData(id, detail->get(), client, req).ToJSON());
      return;
    }
    render(res, "session.html", view_.buildSessionData(**detail, client, req));
    return;
  }

  // The full page never fails for the engine's sake: without a detail it is
  // the start page, whose workspace then asks for the fragment itself.
  bool isAuth = false;
  std::optional<vexoapi::UserRecord> user;
  if (auto me = client.GetAuthMe(ctx)) {
    isAuth = me->Authenticated;
    user = me->User;
  }
  if (!base::TrimSpace(client.SessionToken).empty() && !isAuth) {
    expireSignInCookie(res);
  }
  base::Json data = view_.indexTemplateData(isAuth, user);
  data["RecentSessions"] = base::Json::array();
  data["InitialProcessID"] = id;
  data["InitialProcessURL"] = initialProcessURLOf(req);

  if (auto detail = client.getSharedProcessDetail(ctx, id, true)) {
    base::Result<std::string> html =
        showsSessionPage(**detail)
            ? renderToString("session.html", view_.buildSessionData(**detail, client, req))
            : renderToString("status.html", buildProcessStatusData(id, detail->get(), client, req).ToJSON());
    if (html) {
      data["SessionHTML"] = std::move(*html);
    } else {
      recordDiagError("render_session:embed", html.error());
    }
  }
  render(res, "index.html", std::move(data));
}

}  // namespace spindrake::server
