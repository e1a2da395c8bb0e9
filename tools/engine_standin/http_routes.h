#pragma once

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace spindrake::standin {

struct EngineState;

// Installs the HTTP/JSON API and the "/__standin/" control path on `svr`.
void InstallHTTPRoutes(httplib::Server& svr, EngineState& state);

// One request of the engine API (no control path, no token check, no
// faults): the gRPC services answer through it.
void ServeEngineAPI(EngineState& state, const httplib::Request& req, httplib::Response& res);

}  // namespace spindrake::standin
