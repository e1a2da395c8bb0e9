// Machine profiles, their units and verifications, and the user preferences.

#include "server/engine_reply.h"
#include "server/shop_config/shop_config_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void ShopConfigHandlers::handleImportMachineProfile(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleListMachineVerifications(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleSubmitMachineVerification(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleSetMachineUnits(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleListMachines(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleCreateMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleDuplicateMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleSetDefaultMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleGetMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleUpdateMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleDeleteMachine(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleGetUserPreferences(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleUpdateUserPreferences(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopConfigHandlers::handleResetUserPreferences(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
