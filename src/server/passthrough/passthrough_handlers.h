#pragma once

// The engine pass-through: a request relayed to the engine under an engine
// path and its answer written back whole (handlers_passthrough.cpp, and
// handlers_passthrough_grpc.cpp for the gRPC road).

#include <string_view>

#include "server/handler_area.h"

namespace spindrake::server {

class PassthroughHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
  };
  explicit PassthroughHandlers(const Deps& deps) : HandlerArea(deps.core) {}

  // Relays the request to the engine under `enginePath` (already escaped).
  void proxyToEngine(const HTTPRequest& r, HTTPResponse& w, std::string_view enginePath);
  void proxyToEngineGRPC(const HTTPRequest& r, HTTPResponse& w, const vexoapi::VexoClient& client,
                         std::string_view enginePath);
};

}  // namespace spindrake::server
