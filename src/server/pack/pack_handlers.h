/*
 * Groups the HTTP handlers of the pack panel into one area class. Deps carries the shared core and
 * two app services; the constructor passes the core to HandlerArea and keeps the other two as
 * references for the handlers.
 */
#pragma once

// The nesting pack panel: the pack, its sticks, remnants and the remnant
// photo (handlers_pack.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
class SessionEdits;
}  // namespace spindrake::app

namespace spindrake::server {

class PackHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionEdits& edits;
    const app::EngineRequests& engineRequests;
  };
  explicit PackHandlers(const Deps& deps)
      : HandlerArea(deps.core), edits_(deps.edits), engineRequests_(deps.engineRequests) {}

  void handleUpdatePackRemnant(const HTTPRequest& req, HTTPResponse& res);
  void handleSelectMatchingPack(const HTTPRequest& req, HTTPResponse& res);
  void handleClearPack(const HTTPRequest& req, HTTPResponse& res);
  void handleSwitchStick(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePack(const HTTPRequest& req, HTTPResponse& res);
  void handleGetPack(const HTTPRequest& req, HTTPResponse& res);
  void handleExtractRemnantFromPhoto(const HTTPRequest& req, HTTPResponse& res);

 private:
  // Neither service is owned: both objects must outlive the handlers, and engineRequests_ can only
  // be used through its const methods.
  app::SessionEdits& edits_;
  const app::EngineRequests& engineRequests_;
};

}  // namespace spindrake::server
