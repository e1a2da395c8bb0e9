#pragma once

// The session page's view model (session.html), the start page's view model
// (index.html) and the small decisions they are made of. No HTTP library
// headers here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "server/handler_area.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::vexoapi {
class VexoClient;
struct MachineListResponse;
struct SessionDetailResponse;
struct SolidDetail;
struct UserRecord;
}  // namespace spindrake::vexoapi
namespace spindrake::app {
class SessionWorkflows;
struct SessionPage;
struct SessionPageQuery;
}

namespace spindrake::server {

// What the session page takes from its query: "one_shot" exactly "true",
// the first "gcode_id" and the first "solid_id" (absent when not sent).
struct SessionViewQuery {
  bool OneShot = false;
  std::string GCodeID;
  std::optional<std::string> SolidID;
};
SessionViewQuery sessionViewQueryOf(const httplib::Request& req);
// What the application's page loader takes of it.
app::SessionPageQuery sessionPageQueryOf(const SessionViewQuery& query);

// The session page's and the start page's view models, over the session
// workflows. Other handlers that re-render the session page after a change
// use it too.
class SessionView {
 public:
  SessionView(const CoreDeps& core, app::SessionWorkflows& sessions);

  // The session page's view model for a session the engine has finished
  // with: the detail and what the page shows besides it (`page`, as
  // app::SessionWorkflows::LoadSessionPage gathers it), with the G-code
  // panel rendered and the pack's profile groups and figures filled in.
  base::Json buildSessionData(const vexoapi::SessionDetailResponse& detail, app::SessionPage page,
                              const SessionViewQuery& query) const;
  // The same, with what the page shows besides the detail loaded for the
  // caller (recording the session as opened first; every lookup degrades to
  // an absent or empty value).
  base::Json buildSessionData(const app::Caller& caller, const vexoapi::SessionDetailResponse& detail,
                              const SessionViewQuery& query) const;

  // The session page (session.html) of a detail the client shares,
  // rendered; a view whose page equals one rendered a moment ago (the same
  // detail, solid, machine list and every smaller part) is that page again.
  // What the page shows of the detail itself is made once per decoded
  // detail, not per view.
  base::Result<std::shared_ptr<const std::string>> renderSessionPage(
      const std::shared_ptr<const vexoapi::SessionDetailResponse>& detail, app::SessionPage page,
      const SessionViewQuery& query) const;

  // The keys both the start page and the full session page fill: the
  // engine's address, the flags, the sign-in state and the release notes of
  // the About dialog.
  base::Json indexTemplateData(bool isAuth, const std::optional<vexoapi::UserRecord>& user) const;

  // The detail's own part of the page (its solids, the selected one's
  // stock, features and cut preview) in the page's JSON form.
  struct DetailParts;
  class PartsCache;

 private:
  static std::size_t selectedOf(const vexoapi::SessionDetailResponse& detail, const SessionViewQuery& query);
  // The view but for its large part: what comes of the detail alone (its
  // solids, the selected solid's parts, the settings, the collision
  // warnings) and the machine list's JSON form, which addLargeParts adds.
  base::Json smallView(const vexoapi::SessionDetailResponse& detail, app::SessionPage& page,
                       const SessionViewQuery& query, std::size_t selected) const;
  void addLargeParts(base::Json& view, const DetailParts& parts, const vexoapi::SessionDetailResponse& detail,
                     const std::shared_ptr<const vexoapi::MachineListResponse>& machines) const;

  CoreDeps core_;
  app::SessionWorkflows& sessions_;
  std::shared_ptr<PartsCache> parts_;
};

// The solid the page shows: the first whose id equals `solidID`, else 0.
std::size_t selectedSolidIndex(const std::vector<vexoapi::SolidDetail>& solids,
                               const std::optional<std::string>& solidID);

// The units text a settings map names: its "unit" text, else its "units"
// text, each only when non-empty; else empty.
std::string settingsUnitsText(const base::Json& settings);

// The machine the page names: the session's own, else the list's default,
// else the built-in default when there is no list.
std::pair<std::string, std::string> currentMachineOf(const vexoapi::SessionDetailResponse& detail,
                                                     const vexoapi::MachineListResponse* machines);

// "in" or "mm": the session's units, else those of its settings, else those
// of the current machine's advanced settings.
std::string sessionUnitsOf(const vexoapi::SessionDetailResponse& detail,
                           const vexoapi::MachineListResponse* machines, std::string_view currentMachineID);

// Drops the chuck limits a session does not have (both the dead zone and
// the minimum stock length at 0; the grip length at 0), so that the page
// shows its own defaults for them.
void dropUnsetChuckKeys(base::Json& view);

// Expires the sign-in cookie of a caller whose token no longer signs in.
void expireSignInCookie(httplib::Response& res);

}  // namespace spindrake::server
