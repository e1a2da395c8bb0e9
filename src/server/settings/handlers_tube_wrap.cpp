// Scaling a part, wrapping a flat drawing onto a tube and the tube overlays.

#include "server/engine_reply.h"
#include "server/settings/settings_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void SettingsHandlers::handleScalePart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void SettingsHandlers::handleTubeWrap(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void SettingsHandlers::handleApplyTubeOverlay(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void SettingsHandlers::handleClearTubeOverlay(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
