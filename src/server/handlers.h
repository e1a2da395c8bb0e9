#pragma once

// Every handler area of the application, built once over the Server's
// parts. The route table (routes.cpp) names each route's handler as an
// area's method. No HTTP library headers here.

#include <string>

#include "server/diagnostics/diagnostics_handlers.h"
#include "server/features/feature_handlers.h"
#include "server/gcode/gcode_handlers.h"
#include "server/pack/pack_handlers.h"
#include "server/passthrough/passthrough_handlers.h"
#include "server/progress/progress_handlers.h"
#include "server/sessions/session_handlers.h"
#include "server/sessions/session_view.h"
#include "server/settings/settings_handlers.h"
#include "server/shop_config/shop_config_handlers.h"
#include "server/shop_suite/shop_suite_handlers.h"
#include "server/sign_in/sign_in_handlers.h"

namespace spindrake::app {
class Services;
}

namespace spindrake::server {

// What the areas are built over.
struct HandlerParts {
  CoreDeps core;
  app::Services& services;
  app::SessionWorkflows& sessions;
  app::SessionEdits& edits;
  const app::EngineRequests& engineRequests;
  const app::EnginePassthrough& passthrough;
  app::SessionProgress& progress;
  SignInState& signIn;
  LiveReloadHub& liveReload;
  const bool& localMode;
  const std::string& changelogURL;
  std::string examplesDir;
};

struct Handlers {
  explicit Handlers(const HandlerParts& parts);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  SessionView sessionView;  // first: areas below render with it
  PassthroughHandlers passthrough;  // before settings, which relays through it
  SessionHandlers sessions;
  ProgressHandlers progress;
  FeatureHandlers features;
  SettingsHandlers settings;
  PackHandlers pack;
  GCodeHandlers gcode;
  ShopConfigHandlers shopConfig;
  ShopSuiteHandlers shopSuite;
  DiagnosticsHandlers diagnostics;
  SignInHandlers signIn;
};

}  // namespace spindrake::server
