#include "server/engine_reply.h"

#include <httplib.h>

#include <string>

#include "vexoapi/api_error.h"

namespace spindrake::server {

void writePlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeEngineFailure(httplib::Response& res, const base::Error& err) {
  if (const auto* api = base::As<vexoapi::APIError>(err)) {
    const int status = api->StatusCode >= 400 && api->StatusCode <= 599 ? static_cast<int>(api->StatusCode) : 502;
    writePlainError(res, status, api->Message);
    return;
  }
  writePlainError(res, 502, err.message());
}

bool acceptsJSON(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/json") != std::string::npos;
}

bool isJSONRequest(const httplib::Request& req) {
  return req.get_header_value("Content-Type").find("application/json") != std::string::npos;
}

void writeNotBuiltYet(httplib::Response& res) {
  res.status = 501;
  res.set_content("not implemented yet\n", "text/plain; charset=utf-8");
}

}  // namespace spindrake::server
