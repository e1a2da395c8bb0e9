// The start page.

#include <httplib.h>

#include <string>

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

constexpr int kRecentSessionsOnStartPage = 10;

}  // namespace

void SessionHandlers::handleIndex(const HTTPRequest& req, HTTPResponse& res) {
  const RequestView view = requestViewOf(req);
  const app::CallerIdentity who = callerIdentityOf(view);
  const vexoapi::AuthMeResponse me = signIn_.buildAuthMeResponse(view);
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
    if (j) {
      recent.push_back(std::move(*j));
    }
  }
  data["RecentSessions"] = std::move(recent);
  render(res, "index.html", std::move(data));
}

}  // namespace spindrake::server
