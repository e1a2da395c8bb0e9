#pragma once

// For files that read requests and write answers: the request and answer
// types of the handlers.

#include <httplib.h>

#include "server/http_server.h"
#include "server/request.h"

namespace spindrake::server {

// What handlers read of a request.
RequestView requestViewOf(const httplib::Request& req);

}  // namespace spindrake::server
