#pragma once

// The HTTP listener and server, without the HTTP library's headers (those
// are in http_server_impl.h, for the files that register routes).

#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::server {

class HTTPServer {
 public:
  struct Impl;

  // A server with a large worker pool (event streams each hold a worker).
  HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer();

  // Binds "host:port" (port "0" or empty takes a free one). The error reads
  // like "listen tcp 0.0.0.0:3000: bind: address already in use".
  base::Status Listen(const std::string& address);
  // The port actually bound, after Listen.
  int Port() const;

  // Serves on the bound listener until Close; no error when closed.
  base::Status Serve();
  // Stops accepting and ends every connection; Serve returns once the
  // workers have finished, so nothing runs a handler after that.
  void Close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves until `ctx` ends (then closes the server at once) or serving fails;
// `shutdown`, when given, runs on every way out.
base::Status serveHTTPUntilDone(const base::Ctx& ctx, HTTPServer& server, const std::function<void()>& shutdown);

}  // namespace spindrake::server
