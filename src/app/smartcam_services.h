#pragma once

// Smart CAM: recognising its paths of the session API, and its two changes,
// each followed by saving the session's snapshot under a bounded deadline
// (its outcome only reported).

#include <string>
#include <string_view>

#include "app/caller.h"
#include "base/error.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::app {

struct SmartCAMRoute {
  std::string SessionID;  // trimmed
  std::string Action;     // "plan", "settings" or "override"
  bool Matched = false;
};

// "/api/sessions/<id>/smart-cam" is the plan; ".../settings" and
// ".../override" the two changes. Anything else is not matched (empty id
// and action).
SmartCAMRoute ParseSmartCAMRoute(std::string_view path);

class AppStores;
class SessionStore;

class SmartCAMServices {
 public:
  struct Deps {
    AppStores& stores;
    SessionStore& sessionStore;
  };
  explicit SmartCAMServices(const Deps& deps) : stores_(deps.stores), sessionStore_(deps.sessionStore) {}
  SmartCAMServices(const SmartCAMServices&) = delete;
  SmartCAMServices& operator=(const SmartCAMServices&) = delete;

  base::Result<vexoapi::SmartCAMPlan> PatchSmartCAMSettings(const Caller& caller, const std::string& sessionID,
                                                            const vexoapi::NullableMap<base::Json>& patch);
  base::Result<vexoapi::SmartCAMPlan> ApplySmartCAMOverride(const Caller& caller, const std::string& sessionID,
                                                            const vexoapi::NullableMap<base::Json>& overrideMap);

 private:
  AppStores& stores_;
  SessionStore& sessionStore_;
};

}  // namespace spindrake::app
