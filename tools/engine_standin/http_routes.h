#pragma once

namespace httplib {
class Server;
}

namespace spindrake::standin {

struct EngineState;

// Installs the HTTP/JSON API and the "/__standin/" control path on `svr`.
void InstallHTTPRoutes(httplib::Server& svr, EngineState& state);

}  // namespace spindrake::standin
