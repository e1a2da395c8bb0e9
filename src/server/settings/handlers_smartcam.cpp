// Smart CAM: its plan, settings and override; and parametric parts.

#include "server/engine_reply.h"
#include "server/settings/settings_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void SettingsHandlers::handleSmartCAM(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void SettingsHandlers::handleParametricGenerate(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
