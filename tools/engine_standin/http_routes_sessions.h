#pragma once

// The stand-in's HTTP routes for creating sessions and reading their
// progress, settings and CAD file. `seg` are the path's segments, each
// decoded once.

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

struct EngineState;

// False when the path is none of these routes (nothing is answered then).
bool ServeSessionRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                        httplib::Response& res);

}  // namespace spindrake::standin
