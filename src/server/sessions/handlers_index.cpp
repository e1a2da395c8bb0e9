// The start page.

#include <httplib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "app/session_workflows.h"
#include "base/text_space.h"
#include "server/http_server_impl.h"
#include "server/sessions/session_handlers.h"
#include "server/sessions/session_view.h"
#include "server/sign_in/sign_in.h"
#include "server/caller_identity.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

// Renders the start page and, on request, its dialogs. handleIndex settles the sign-in state
// first, because both the cookie and the template data depend on it, then adds preferences and
// recent sessions to the base object from view_ and renders the lot. handleDialog uses none of
// that data: it looks the name up in a fixed table and renders the matching template with an empty
// object.
constexpr int kRecentSessionsOnStartPage = 10;

// Dialogs the page fetches when their control first opens them (their
// markup is large and the same for every page): name in the path, template.
constexpr std::pair<std::string_view, std::string_view> kLazyDialogs[] = {
    {"machines", "machines_modal.html"},
    {"preferences", "preferences_modal.html"},
};

}  // namespace

void SessionHandlers::handleIndex(const HTTPRequest& req, HTTPResponse& res) {
  const RequestView view = requestViewOf(req);
  const app::CallerIdentity who = callerIdentityOf(view);
  const vexoapi::AuthMeResponse me = signIn_.buildAuthMeResponse(view);
  // A visitor who sent no token, or a blank one, has no cookie to expire, so only a token that
  // failed to authenticate gets here.
  if (!base::TrimSpace(who.sessionToken).empty() && !me.Authenticated) {
    expireSignInCookie(res);
  }

  base::Json data = view_.indexTemplateData(me.Authenticated, me.User);
  const auto prefs = sessions_.UserPreferencesForPage();
  data["UserPreferences"] = prefs->json;
  data["Preferences"] = prefs->json;
  data["UserPreferencesJSON"] = prefs->scriptJSON;

  base::Json recent = base::Json::array();
  for (const auto& row : sessions_.RecentSessionsForPage(requestCtx(req), kRecentSessionsOnStartPage)) {
    auto j = vexoapi::ToJSONValue(row);
    // A row that cannot be encoded is left out, so one bad record does not cost the whole page.
    if (j) {
      recent.push_back(std::move(*j));
    }
  }
  data["RecentSessions"] = std::move(recent);
  render(res, "index.html", std::move(data));
}

void SessionHandlers::handleDialog(const HTTPRequest& req, HTTPResponse& res) {
  constexpr std::string_view kPrefix = "/dialogs/";
  const std::string_view path(req.path);
  // The clamp keeps substr from throwing on a path shorter than the prefix: "/dialogs" has 8
  // characters against 9, so the name comes out empty and matches no dialog.
  const std::string_view name = path.substr(std::min(path.size(), kPrefix.size()));
  for (const auto& [known, page] : kLazyDialogs) {
    if (name != known) {
      continue;
    }
    auto html = renderToString(page, base::Json::object());
    if (!html) {
      recordDiagError("handleDialog", html.error());
      writePlainError(res, 500, "Failed to render the dialog");
      return;
    }
    res.status = 200;
    setContent(res, std::move(*html), "text/html; charset=utf-8");
    return;
  }
  writePlainError(res, 404, "No such dialog");
}

}  // namespace spindrake::server
