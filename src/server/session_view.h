#pragma once

// The session page's view model (session.html), the start page's view model
// (index.html) and the small decisions they are made of. No HTTP library
// headers here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::vexoapi {
class VexoClient;
struct MachineListResponse;
struct PreferencesResponse;
struct RecentSessionSummary;
struct SessionDetailResponse;
struct SolidDetail;
struct UserRecord;
}  // namespace spindrake::vexoapi

namespace spindrake::server {

class Server;

// What the session page takes from its query: "one_shot" exactly "true",
// the first "gcode_id" and the first "solid_id" (absent when not sent).
struct SessionViewQuery {
  bool OneShot = false;
  std::string GCodeID;
  std::optional<std::string> SolidID;
};
SessionViewQuery sessionViewQueryOf(const httplib::Request& req);

// The session page's view model for a session the engine has finished with.
// Records the session as opened first; every auxiliary lookup (G-code, pack,
// machines, cut-preset catalogue, metadata, preferences) degrades to an
// absent or empty value. Other handlers that re-render the session page
// after a change call it too.
base::Json buildSessionData(Server& server, const vexoapi::SessionDetailResponse& detail,
                            const vexoapi::VexoClient& client, const httplib::Request& req);
base::Json buildSessionData(Server& server, const vexoapi::SessionDetailResponse& detail,
                            const vexoapi::VexoClient& client, const SessionViewQuery& query);

// The number of lines of a program: its newlines, plus one for a last line
// without a newline. An empty program has none.
std::int64_t countProgramLines(std::string_view program);
// Seconds a program of that many lines is estimated to take.
double estimatedProgramSeconds(std::int64_t lineCount);

// The solid the page shows: the first whose id equals `solidID`, else 0.
std::size_t selectedSolidIndex(const std::vector<vexoapi::SolidDetail>& solids,
                               const std::optional<std::string>& solidID);

// Whether the session's settings map asks for part labels to be scribed.
bool settingsAskForPartLabels(const base::Json& settings);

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

// ---- The start page (index.html).

// The keys both the start page and the full session page fill: the engine's
// address, the flags, the sign-in state and the release notes of the About
// dialog.
base::Json indexTemplateData(Server& server, bool isAuth, const std::optional<vexoapi::UserRecord>& user);

// Expires the sign-in cookie of a caller whose token no longer signs in.
void expireSignInCookie(httplib::Response& res);

// ---- What the start page and the session page show of the shop.

// The user's preferences and the same as script-safe JSON ("{}" when they
// cannot be had); failures go to the diagnostic ring.
std::pair<vexoapi::PreferencesResponse, std::string> resolveUserPreferencesForTemplate(
    Server& server, const vexoapi::VexoClient& client);

// The most recent sessions (count 0 or less: 10), labelled and with their
// metadata; an empty list when the store cannot answer.
std::vector<vexoapi::RecentSessionSummary> resolveRecentSessionsForTemplate(Server& server,
                                                                            const vexoapi::VexoClient& client,
                                                                            int count);

}  // namespace spindrake::server
