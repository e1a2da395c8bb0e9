#pragma once

// Processing progress: the status fragment and the event stream
// (handlers_progress.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class SessionWorkflows;
}

namespace spindrake::server {

class ProgressHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionWorkflows& sessions;
  };
  explicit ProgressHandlers(const Deps& deps) : HandlerArea(deps.core), sessions_(deps.sessions) {}

  void handleProcessStatus(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessEvents(const HTTPRequest& req, HTTPResponse& res);

 private:
  app::SessionWorkflows& sessions_;
};

}  // namespace spindrake::server
