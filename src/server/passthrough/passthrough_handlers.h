#pragma once

// The engine pass-through: a request relayed to the engine under an engine
// path and its answer written back whole (the relay is the application's
// EnginePassthrough).

#include <string_view>

#include "server/handler_area.h"

namespace spindrake::app {
class EnginePassthrough;
}

namespace spindrake::server {

class PassthroughHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    const app::EnginePassthrough& relay;
  };
  explicit PassthroughHandlers(const Deps& deps) : HandlerArea(deps.core), relay_(deps.relay) {}

  // Relays the request to the engine under `enginePath` (already escaped).
  void proxyToEngine(const HTTPRequest& r, HTTPResponse& w, std::string_view enginePath);

 private:
  const app::EnginePassthrough& relay_;
};

}  // namespace spindrake::server
