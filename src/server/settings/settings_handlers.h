#pragma once

// Session settings: the cut settings and the machine (handlers_settings.cpp),
// scaling, tube wrap and its overlays (handlers_tube_wrap.cpp), Smart CAM and
// parametric parts (handlers_smartcam.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class Services;
class SessionWorkflows;
}  // namespace spindrake::app

namespace spindrake::server {

class SettingsHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::Services& services;
    app::SessionWorkflows& sessions;
  };
  explicit SettingsHandlers(const Deps& deps)
      : HandlerArea(deps.core), services_(deps.services), sessions_(deps.sessions) {}

  void handleUpdateSettings(const HTTPRequest& req, HTTPResponse& res);
  void handleSetSessionMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleScalePart(const HTTPRequest& req, HTTPResponse& res);
  void handleTubeWrap(const HTTPRequest& req, HTTPResponse& res);
  void handleApplyTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleClearTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleSmartCAM(const HTTPRequest& req, HTTPResponse& res);
  void handleParametricGenerate(const HTTPRequest& req, HTTPResponse& res);

 private:
  app::Services& services_;
  app::SessionWorkflows& sessions_;
};

}  // namespace spindrake::server
