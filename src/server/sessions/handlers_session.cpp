// The session page: /process/{id} as an HTMX fragment or inside the start
// page, and the status fragment while the engine is still at work.

#include <httplib.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/session_workflows.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/pages.h"
#include "server/progress/progress.h"
#include "server/sessions/session_handlers.h"
#include "server/sessions/session_view.h"
#include "app/engine_clients.h"
#include "app/engine_requests.h"
#include "vexoapi/record_codec.h"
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

// The status view of a session still at work (or failed).
base::Json statusViewOf(const std::string& id, const app::SessionPageLoad& loaded, const httplib::Request& req) {
  return buildProcessStatusData(id, loaded.detail.get(), loaded.status ? &*loaded.status : nullptr,
                                statusQueryOf(req))
      .ToJSON();
}

}  // namespace

void SessionHandlers::handleProcessDetail(const HTTPRequest& req, HTTPResponse& res) {
  const app::Caller who = caller(req);
  const std::string id = processIDOf(req);
  const SessionViewQuery query = sessionViewQueryOf(req);

  if (req.get_header_value("HX-Request") == "true") {
    auto loaded = sessions_.LoadSessionPage(who, id, sessionPageQueryOf(query));
    if (!loaded) {
      writeEngineFailure(res, loaded.error());
      return;
    }
    if (loaded->kind == app::SessionPageLoad::Kind::kStatus) {
      render(res, "status.html", statusViewOf(id, *loaded, req));
      return;
    }
    core().pages.write(res, "session.html", view_.renderSessionPage(loaded->detail, std::move(loaded->page), query));
    return;
  }

  // The full page never fails for the engine's sake: without a detail it is
  // the start page, whose workspace then asks for the fragment itself.
  bool isAuth = false;
  std::optional<vexoapi::UserRecord> user;
  if (auto me = engineRequests_.AuthMe(who)) {
    isAuth = me->Authenticated;
    user = me->User;
  }
  if (!base::TrimSpace(who.identity.sessionToken).empty() && !isAuth) {
    expireSignInCookie(res);
  }
  // What of the start page's data changes from one request to the next;
  // the rest (the release notes, the flags) is the same for every page.
  const base::Json varying = {{"APIURL", core().engine.baseURL()},
                              {"IsAuth", isAuth},
                              {"User", user ? vexoapi::ToJSONValue(*user).value_or(base::Json()) : base::Json()},
                              {"InitialProcessID", id},
                              {"InitialProcessURL", initialProcessURLOf(req)}};

  // The session's own page, kept or not: a session page is named in the
  // start page's key by the very page, a status page is never kept.
  std::shared_ptr<const std::string> embedded;
  bool keepable = false;
  if (auto loaded = sessions_.LoadSessionPage(who, id, sessionPageQueryOf(query))) {
    base::Result<std::shared_ptr<const std::string>> html = base::Fail("no page");
    if (loaded->kind == app::SessionPageLoad::Kind::kPage) {
      html = view_.renderSessionPage(loaded->detail, std::move(loaded->page), query);
      keepable = true;
    } else {
      auto status = renderToString("status.html", statusViewOf(id, *loaded, req));
      html = status ? base::Result<std::shared_ptr<const std::string>>(
                          std::make_shared<const std::string>(std::move(*status)))
                    : base::Result<std::shared_ptr<const std::string>>(base::Fail(status.error()));
    }
    if (html) {
      embedded = std::move(*html);
    } else {
      keepable = false;
      recordDiagError("render_session:embed", html.error());
    }
  } else {
    keepable = true;  // the start page alone
  }
  Pages::Key key;
  if (keepable) {
    key.text = fmt::format("{}\n", fmt::ptr(embedded.get())) + base::DumpJSON(varying);
    if (embedded) {
      key.pins.push_back(embedded);
    }
  }
  auto page = core().pages.renderKept("index.html", keepable ? &key : nullptr, [&]() -> PageData {
    base::Json data = view_.indexTemplateData(isAuth, user);
    data["RecentSessions"] = base::Json::array();
    data["InitialProcessID"] = varying["InitialProcessID"];
    data["InitialProcessURL"] = varying["InitialProcessURL"];
    if (embedded) {
      data["SessionHTML"] = *embedded;
    }
    return data;
  });
  core().pages.write(res, "index.html", page);
}

}  // namespace spindrake::server
