// The start page.

#include <httplib.h>

#include <string>

#include "base/text_space.h"
#include "server/http_server_impl.h"
#include "server/server.h"
#include "server/session_view.h"
#include "vexoapi/client.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

// Upper bound passed to the lookup; the page may show fewer.
constexpr int kRecentSessionsOnStartPage = 10;

}  // namespace

void Server::handleIndex(const HTTPRequest& req, HTTPResponse& res) {
  const RequestView view = requestViewOf(req);
  const vexoapi::VexoClient client = clientFor(view);
  const vexoapi::AuthMeResponse me = buildAuthMeResponse(view);
  // A token that is sent but not accepted is stale, so its cookie is expired; a blank token counts
  // as none and leaves the cookies alone.
  if (!base::TrimSpace(client.SessionToken).empty() && !me.Authenticated) {
    expireSignInCookie(res);
  }

  base::Json data = indexTemplateData(*this, me.Authenticated, me.User);
  auto [prefs, prefsJSON] = resolveUserPreferencesForTemplate(*this, client);
  auto prefsValue = vexoapi::ToJSONValue(prefs);
  // Preferences that cannot be converted become JSON null, so the page still renders.
  data["UserPreferences"] = prefsValue ? *prefsValue : base::Json();
  // The template gets the same value under both keys; change them together.
  data["Preferences"] = data["UserPreferences"];
  data["UserPreferencesJSON"] = std::move(prefsJSON);

  base::Json recent = base::Json::array();
  for (const auto& row : resolveRecentSessionsForTemplate(*this, client, kRecentSessionsOnStartPage)) {
    auto j = vexoapi::ToJSONValue(row);
    // A row that cannot be converted is left out, and the rest of the list still shows.
    if (j) {
      recent.push_back(std::move(*j));
    }
  }
  data["RecentSessions"] = std::move(recent);
  render(res, "index.html", std::move(data));
}

}  // namespace spindrake::server
