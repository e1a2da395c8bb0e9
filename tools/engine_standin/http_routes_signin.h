#pragma once

// The stand-in's routes for sign-in, metrics and diagnostics, Smart CAM and
// parametric generation. `seg` are the request path's segments, each decoded
// once. Each returns false when the path is none of its routes (nothing is
// answered then).

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

struct EngineState;

// The one sign-in provider the stand-in knows, and the code its sign-in page
// would hand back; any other code is refused.
inline constexpr const char* kStandinOAuthProvider = "google";
inline constexpr const char* kStandinOAuthCode = "standin-code";

bool ServeAuthRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                     httplib::Response& res);
bool ServeDiagnosticsRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                            httplib::Response& res);
bool ServeSmartCamRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                         httplib::Response& res);
bool ServeParametricRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                           httplib::Response& res);

}  // namespace spindrake::standin
