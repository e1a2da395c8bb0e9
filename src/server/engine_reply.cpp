#include "server/engine_reply.h"

#include <httplib.h>

#include <string>

#include "base/json.h"
#include "app/shop_requests.h"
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

void writeAPIError(httplib::Response& res, const base::Error& err) {
  if (app::IsShopError(err, app::ShopErrorClass::Validation)) {
    writePlainError(res, 400, err.message());
  } else if (app::IsShopError(err, app::ShopErrorClass::BuiltInMachineProfile)) {
    writePlainError(res, 403, err.message());
  } else if (app::IsShopError(err, app::ShopErrorClass::NotFound)) {
    writePlainError(res, 404, err.message());
  } else {
    writeEngineFailure(res, err);
  }
}

void writeJSONText(httplib::Response& res, int status, std::string_view json) {
  res.status = status;
  res.set_content(base::EscapeJSONForHTML(json) + "\n", "application/json");
}

namespace {

base::Status writeJSON(httplib::Response& res, int status, base::Result<std::string> json, bool escaped) {
  if (!json) {
    writePlainError(res, 500, json.error().message());
    return base::Fail(json.error());
  }
  // A large list is not copied on its way out.
  if (!escaped) {
    base::EscapeJSONForHTMLInPlace(*json);
  }
  json->push_back('\n');
  res.status = status;
  setContent(res, std::move(*json), "application/json");
  return {};
}

}  // namespace

base::Status writeJSONReply(httplib::Response& res, int status, base::Result<std::string> json) {
  return writeJSON(res, status, std::move(json), false);
}

base::Status writeEscapedJSONReply(httplib::Response& res, int status, base::Result<std::string> json) {
  return writeJSON(res, status, std::move(json), true);
}

void setContent(httplib::Response& res, std::string body, std::string_view contentType) {
  res.body = std::move(body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", std::string(contentType));
}

bool acceptsJSON(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/json") != std::string::npos;
}

bool isJSONRequest(const httplib::Request& req) {
  return req.get_header_value("Content-Type").find("application/json") != std::string::npos;
}

}  // namespace spindrake::server
