#pragma once

// The stand-in's HTTP event stream of a session, GET /v1/process/{id}/events:
// server-sent events in the shape the application relays to the browser
// unchanged ("event: progress|complete|error" and a JSON "data:" line).

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

struct EngineState;

// False when the path is not this route (nothing is answered then).
bool ServeEventRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                      httplib::Response& res);

}  // namespace spindrake::standin
