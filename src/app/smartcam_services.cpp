// Smart CAM changes. Each change is followed by saving
// the session's snapshot, so that it survives an engine restart; a failed
// save never fails the change, which the engine has already applied.

#include "app/smartcam_services.h"

#include <vector>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "base/text_space.h"
#include "vexoapi/client.h"

namespace spindrake::app {

namespace {

constexpr std::string_view kPrefix = "/api/sessions/";

// A slash needs no test, because the route parser has already split the path at each one. Trimming
// removes blanks at the ends alone, so "a b" still arrives here and is refused.
bool validSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return false;
  }
  return id.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

using EngineChange = base::Result<vexoapi::SmartCAMPlan> (vexoapi::VexoClient::*)(
    const base::Ctx&, const std::string&, const vexoapi::NullableMap<base::Json>&) const;

// Both changes run through here and differ in the client method they pass as `change`. The client
// is made for this caller, and failing to get one ends the call before the engine is asked.
base::Result<vexoapi::SmartCAMPlan> changeAndPersist(const AppStores& stores, SessionStore& sessionStore,
                                                     const Caller& caller,
                                                     const std::string& sessionID,
                                                     const vexoapi::NullableMap<base::Json>& body,
                                                     EngineChange change) {
  auto c = stores.engine().clientFor(caller);
  if (!c) {
    return base::Fail(c.error());
  }
  auto reply = ((*c).*change)(caller.ctx, sessionID, body);
  // A refused change returns before the save, so a snapshot is taken after a successful change and
  // not otherwise.
  if (!reply) {
    return reply;
  }
  (void)sessionStore.PersistSnapshotAfterChange(caller.ctx, &*c, sessionID);
  return reply;
}

}  // namespace

SmartCAMRoute ParseSmartCAMRoute(std::string_view path) {
  if (!path.starts_with(kPrefix)) {
    return {};
  }
  std::string_view rest = path.substr(kPrefix.size());
  std::vector<std::string_view> parts;
  // Empty parts are kept: "abc/smart-cam/" splits into "abc", "smart-cam" and "", and the empty
  // third part is then refused as an action.
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    // This test must come before the cut below. With no slash left, slash + 1 would wrap to 0 and
    // the same rest would be read forever.
    if (slash == std::string_view::npos) {
      break;
    }
    rest = rest.substr(slash + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) {
    return {};
  }
  // Trimmed before the check, so an id of blanks alone counts as empty, and the route carries the
  // trimmed form.
  const std::string_view id = base::TrimSpace(parts[0]);
  if (!validSessionID(id) || parts[1] != "smart-cam") {
    return {};
  }
  std::string action = "plan";
  if (parts.size() == 3) {
    if (parts[2] != "settings" && parts[2] != "override") {
      return {};
    }
    action = std::string(parts[2]);
  }
  return {std::string(id), std::move(action), true};
}

base::Result<vexoapi::SmartCAMPlan> SmartCAMServices::PatchSmartCAMSettings(const Caller& caller,
                                                                    const std::string& sessionID,
                                                                    const vexoapi::NullableMap<base::Json>& patch) {
  return changeAndPersist(stores_, sessionStore_, caller, sessionID, patch,
                          &vexoapi::VexoClient::PatchSmartCAMSettings);
}

base::Result<vexoapi::SmartCAMPlan> SmartCAMServices::ApplySmartCAMOverride(
    const Caller& caller, const std::string& sessionID, const vexoapi::NullableMap<base::Json>& overrideMap) {
  return changeAndPersist(stores_, sessionStore_, caller, sessionID, overrideMap,
                          &vexoapi::VexoClient::ApplySmartCAMOverride);
}

}  // namespace spindrake::app
