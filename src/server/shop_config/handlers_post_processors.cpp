// Lua post-processors: the built-in and custom scripts and their validation.

#include "server/engine_reply.h"
#include "server/shop_config/shop_config_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void ShopConfigHandlers::handleValidatePostProcessor(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleListPostProcessors(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleCreatePostProcessor(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleGetPostProcessor(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleUpdatePostProcessor(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleDeletePostProcessor(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
