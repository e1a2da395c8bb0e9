// Smart CAM: its plan, settings and override; and parametric parts.
// Neither changes what a pending G-code run of the session cuts, so neither
// cancels one.

#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine_requests.h"
#include "app/services.h"
#include "app/smartcam_services.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_depth.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/passthrough/engine_proxy.h"
#include "server/passthrough/passthrough_handlers.h"
#include "server/settings/settings_handlers.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_parametric.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::server {

namespace {

using base::Json;

// A Smart CAM change is a small JSON object; the route reads one byte more
// than this so that a longer body shows.
constexpr std::size_t kSmartCAMBodyLimit = 262144;
constexpr std::string_view kSmartCAMTooLarge = "Request body exceeds 256 KB limit";

// A parametric document, a frame designer's included, stays far below this;
// the route reads one byte more.
constexpr std::size_t kParametricBodyLimit = std::size_t{16} << 20;
constexpr std::string_view kParametricTag = "POST /api/parametric/generate";

// One well-formed JSON value, checked without building it (a parametric
// body may be large), nested no deeper than outside JSON may be.
bool wellFormedJSON(std::string_view text) {
  return base::JSONNestingWithin(text) && Json::accept(text.begin(), text.end());
}

// An engine refusal as JSON with `status`: `raw` as it came when it is JSON
// text, else the object {"error": message}.
void writeEngineJSONRefusal(httplib::Response& res, int status, const std::string& raw, std::string_view message) {
  if (std::string_view t = base::TrimSpace(raw); !t.empty() && wellFormedJSON(t)) {
    res.status = status;
    res.set_content(raw, "application/json");
    return;
  }
  writeJSONProxyError(res, status, message);
}

// The declared body length; none when the request declares none or one
// that does not read as a number.
std::optional<std::uint64_t> declaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) {
    return std::nullopt;
  }
  const std::string v = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

void SettingsHandlers::handleSmartCAM(const HTTPRequest& req, HTTPResponse& res) {
  const app::SmartCAMRoute route = app::ParseSmartCAMRoute(req.path);
  if (!route.Matched) {
    recordDiagError("smart_cam:route_parse", base::Errorf("invalid Smart CAM route path {}", base::Quote(req.path)));
    writeJSONProxyError(res, 400, "Invalid Smart CAM session path");
    return;
  }
  const bool plan = route.Action == "plan";
  if (plan && (req.method == "GET" || req.method == "HEAD")) {
    passthrough_.proxyToEngine(req, res, "/api/sessions/" + base::PathEscape(route.SessionID) + "/smart-cam");
    return;
  }
  if (!plan && req.method == "POST") {
    handleSmartCAMMutation(req, res, route.SessionID, route.Action);
    return;
  }
  recordDiagError("smart_cam:method_not_allowed", base::Errorf("method {} not allowed on {}", req.method, req.path));
  res.set_header("Allow", plan ? "GET, HEAD" : "POST");
  writeJSONProxyError(res, 405, "Method not allowed");
}

void SettingsHandlers::handleSmartCAMMutation(const HTTPRequest& req, HTTPResponse& res, const std::string& sessionID,
                                              const std::string& action) {
  // The declared length is refused before anything is read; a body sent
  // without one is held to the same bound as it is read.
  if (auto declared = declaredLength(req); declared && *declared > kSmartCAMBodyLimit) {
    recordDiagError("smart_cam:payload_too_large",
                    base::Errorf("POST {} content length {} exceeds {} byte limit", req.path, *declared,
                                 kSmartCAMBodyLimit));
    writeJSONProxyError(res, 413, kSmartCAMTooLarge);
    return;
  }
  if (req.body.size() > kSmartCAMBodyLimit) {
    recordDiagError("smart_cam:read_body", base::Error("http: request body too large"));
    writeJSONProxyError(res, 413, kSmartCAMTooLarge);
    return;
  }

  vexoapi::NullableMap<Json> change = std::map<std::string, Json>{};
  if (!base::TrimSpace(req.body).empty()) {
    if (auto s = vexoapi::DecodeFirstJSON(req.body, change); !s) {
      recordDiagError("smart_cam:decode_body", s.error());
      writeJSONProxyError(res, 400, "Invalid JSON request body");
      return;
    }
  }

  // The services store the session's snapshot after the change.
  const app::Caller who = caller(req);
  auto plan = action == "settings" ? smartCAM_.PatchSmartCAMSettings(who, sessionID, change)
                                   : smartCAM_.ApplySmartCAMOverride(who, sessionID, change);
  if (!plan) {
    recordDiagError("smart_cam:" + action, plan.error());
    if (const auto* api = base::As<vexoapi::APIError>(plan.error())) {
      const int status = api->StatusCode >= 100 && api->StatusCode <= 599 ? static_cast<int>(api->StatusCode) : 502;
      writeEngineJSONRefusal(res, status, api->RawBody, api->Message);
      return;
    }
    writeJSONProxyError(res, 502, app::kProxyUnavailable);
    return;
  }
  if (auto s = writeJSONReply(res, 200, vexoapi::MarshalJSON(*plan)); !s) {
    recordDiagError("smart_cam:encode_" + action, s.error());
  }
}

void SettingsHandlers::handleParametricGenerate(const HTTPRequest& req, HTTPResponse& res) {
  // The route hands over at most one byte beyond the limit.
  if (req.body.size() > kParametricBodyLimit) {
    base::Error err("parametric request body exceeds 16 MiB limit");
    recordDiagError(std::string(kParametricTag) + " size", err);
    writePlainError(res, 413, err.message());
    return;
  }
  if (!wellFormedJSON(req.body)) {
    recordDiagError(std::string(kParametricTag) + " decode", base::Error("invalid or empty JSON payload"));
    writePlainError(res, 400, "Invalid parametric JSON payload");
    return;
  }

  // The document goes on byte for byte: the engine client refuses what is
  // no JSON object, and the engine judges the rest.
  auto made = engineRequests_.GenerateParametric(caller(req), req.body);
  if (!made) {
    recordDiagError(kParametricTag, made.error());
    const auto* api = base::As<vexoapi::APIError>(made.error());
    if (api != nullptr && api->StatusCode >= 400 && api->StatusCode <= 599) {
      writeEngineJSONRefusal(res, static_cast<int>(api->StatusCode), api->Message, api->Message);
      return;
    }
    writePlainError(res, 502, "Parametric generation failed: " + made.error().message());
    return;
  }
  res.status = 200;
  if (!made->ContentDisposition.empty()) {
    res.set_header("Content-Disposition", made->ContentDisposition);
  }
  const std::string type = made->ContentType.empty() ? std::string("application/octet-stream") : made->ContentType;
  setContent(res, std::move(made->Body), type);
}

}  // namespace spindrake::server
