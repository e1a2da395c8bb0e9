// Bends: one bend's edit, the session's bend mode and the bend setup card.

#include "server/engine_reply.h"
#include "server/features/feature_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void FeatureHandlers::handleUpdateBend(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void FeatureHandlers::handleUpdateBendMode(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void FeatureHandlers::handleLRACard(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
