#pragma once

// The stand-in's routes for the nesting pack, tube wrap and overlays,
// scaling, the session's machine, machine-profile imports and stored files.
// `seg` are the request path's segments, each decoded once.

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

struct EngineState;

// False when the path is none of these routes (nothing is answered then).
bool ServePackRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                     httplib::Response& res);

}  // namespace spindrake::standin
