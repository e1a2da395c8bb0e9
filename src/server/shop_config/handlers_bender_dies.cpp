// Bender dies of the shop.

#include "server/engine_reply.h"
#include "server/shop_config/shop_config_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void ShopConfigHandlers::handleListBenderDies(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleCreateBenderDie(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleUpdateBenderDie(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleDeleteBenderDie(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
