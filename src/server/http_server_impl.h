#pragma once

// For files that register routes on the HTTP server.

#include <httplib.h>

#include "server/http_server.h"
#include "server/request.h"

namespace spindrake::server {

struct HTTPServer::Impl {
  httplib::Server svr;
  int port = 0;
  bool bound = false;
};

// What handlers read of an httplib request.
RequestView requestViewOf(const httplib::Request& req);

}  // namespace spindrake::server
