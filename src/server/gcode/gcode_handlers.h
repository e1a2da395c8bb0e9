#pragma once

// G-code: a session's program generated for the result panel
// (handlers_gcode_pack.cpp), a stored program and the whole pack as
// downloads (handlers_downloads.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class SessionWorkflows;
}

namespace spindrake::server {

class GCodeHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionWorkflows& sessions;
  };
  explicit GCodeHandlers(const Deps& deps) : HandlerArea(deps.core), sessions_(deps.sessions) {}

  void handleGenerateGCode(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadPackZip(const HTTPRequest& req, HTTPResponse& res);
  // Whether the request is a program download whose answer is kept in
  // memory, so that the server may answer it on its I/O thread; the answer
  // is held for the handleDownloadGCode that follows on this thread.
  bool PinKeptDownload(const HTTPRequest& req);

 private:
  app::SessionWorkflows& sessions_;
};

}  // namespace spindrake::server
