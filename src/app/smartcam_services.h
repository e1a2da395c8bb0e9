#pragma once

// Recognising the Smart CAM paths of the session API.

#include <string>
#include <string_view>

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

}  // namespace spindrake::app
