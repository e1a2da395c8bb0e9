#pragma once

namespace httplib {
struct Request;
struct Response;
}

namespace spindrake::standin {

struct EngineState;

// Answers one HTTP request: the HTTP/JSON API and the "/__standin/"
// control path.
void HandleHTTPRequest(EngineState& state, const httplib::Request& req, httplib::Response& res);

// One request of the engine API (no control path, no token check, no
// faults): the gRPC services answer through it.
void ServeEngineAPI(EngineState& state, const httplib::Request& req, httplib::Response& res);

}  // namespace spindrake::standin
