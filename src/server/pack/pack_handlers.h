#pragma once

// The nesting pack panel: the pack, its sticks, remnants and the remnant
// photo (handlers_pack.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class Services;
class SessionWorkflows;
}  // namespace spindrake::app

namespace spindrake::server {

class PackHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::Services& services;
    app::SessionWorkflows& sessions;
  };
  explicit PackHandlers(const Deps& deps) : HandlerArea(deps.core), services_(deps.services), sessions_(deps.sessions) {}

  void handleUpdatePackRemnant(const HTTPRequest& req, HTTPResponse& res);
  void handleSelectMatchingPack(const HTTPRequest& req, HTTPResponse& res);
  void handleClearPack(const HTTPRequest& req, HTTPResponse& res);
  void handleSwitchStick(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePack(const HTTPRequest& req, HTTPResponse& res);
  void handleGetPack(const HTTPRequest& req, HTTPResponse& res);
  void handleExtractRemnantFromPhoto(const HTTPRequest& req, HTTPResponse& res);

 private:
  app::Services& services_;
  app::SessionWorkflows& sessions_;
};

}  // namespace spindrake::server
