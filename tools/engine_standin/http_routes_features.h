#pragma once

// The stand-in's routes for session edits (profile, feature, bend, bend
// mode), bender dies, G-code, remnant tracing and post-processors. `seg` are
// the request path's segments, each decoded once.

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

struct EngineState;

// False when the path is none of these routes (nothing is answered then).
bool ServeFeatureRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                        httplib::Response& res);

// Parts of ServeFeatureRoutes, one file each.
bool ServeGCodeRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                      httplib::Response& res);
bool ServePostProcessorRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                              httplib::Response& res);

}  // namespace spindrake::standin
