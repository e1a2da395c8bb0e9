// Cut charts: the presets, their import, reset and matching.

#include "server/engine_reply.h"
#include "server/shop_config/shop_config_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void ShopConfigHandlers::handleImportCutCharts(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleResetCutCharts(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleMatchCutChart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleListCutCharts(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleCreateCutChart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleGetCutChart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleUpdateCutChart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleDeleteCutChart(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
