// The start page.

#include <httplib.h>

#include <string>

#include "base/ctx.h"
#include "server/changelog.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

constexpr int kRecentSessionsOnStartPage = 10;

}  // namespace

void Server::handleIndex(const HTTPRequest& /*req*/, HTTPResponse& res) {
  base::Json recent = base::Json::array();
  if (auto meta = ensureServices()->MetaStore(); meta && *meta) {
    auto rows = (*meta)->ListRecentSessions(base::Ctx::Background(), kRecentSessionsOnStartPage);
    if (!rows) {
      recordDiagError("recent_sessions:template_load", rows.error());
    } else {
      for (const auto& row : *rows) {
        auto j = vexoapi::ToJSONValue(row);
        if (!j) {
          continue;
        }
        (*j)["last_accessed_display"] = row.LastAccessedDisplay();
        recent.push_back(std::move(*j));
      }
    }
  }
  const ChangelogRelease latest = ParseLatestChangelogRelease(EmbeddedChangelog());
  base::Json releases = base::Json::array();
  if (!latest.Version.empty()) {
    releases.push_back({{"version", latest.Version}, {"title", latest.Title}, {"notes", latest.Notes}});
  }
  render(res, "index.html",
         base::Json{{"DevMode", devMode()}, {"RecentSessions", std::move(recent)}, {"Releases", std::move(releases)}});
}

}  // namespace spindrake::server
