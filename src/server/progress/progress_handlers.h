/*
 * Declares the handler area that answers process status and process event requests; it is built
 * from the shared core dependencies and a session progress object, which it holds by reference and
 * must not outlive.
 */
#pragma once

// Processing progress: the status fragment and the event stream
// (handlers_progress.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class SessionProgress;
}

namespace spindrake::server {

class ProgressHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionProgress& progress;
  };
  explicit ProgressHandlers(const Deps& deps) : HandlerArea(deps.core), progress_(deps.progress) {}

  void handleProcessStatus(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessEvents(const HTTPRequest& req, HTTPResponse& res);

 private:
  app::SessionProgress& progress_;
};

}  // namespace spindrake::server
