// Scaling a part, wrapping a flat drawing onto a tube and the tube overlays.
// Each changes the session's geometry: a session edit (app/session_edits.h).

#include <httplib.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/session_edits.h"
#include "base/form.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/sessions/session_view.h"
#include "server/settings/settings_handlers.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

using base::Json;

constexpr std::string_view kInvalidProcessID = "Invalid process ID";
constexpr std::string_view kInvalidJSONBody = "Invalid JSON request body";

// The route's path without a leading "/api", then "/process/", then the
// trailing `suffix`, each cut only where it stands.
std::string_view routeRest(std::string_view path, std::string_view suffix) {
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  if (path.starts_with("/process/")) {
    path.remove_prefix(std::string_view("/process/").size());
  }
  if (path.ends_with(suffix)) {
    path.remove_suffix(suffix.size());
  }
  return path;
}

// The session id of a wrap or overlay route: what is left of the decoded
// path, when it is one non-empty segment.
std::optional<std::string> extractTubeOverlayProcessID(std::string_view path,
                                                       std::string_view suffix = "/wrap-overlay") {
  std::string_view id = routeRest(path, suffix);
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(id);
}

// The solid id of a clear body {"solid_id": text}; empty when it has none.
base::Result<std::string> decodeClearBody(std::string_view body) {
  vexoapi::NullableMap<Json> obj;
  if (auto s = vexoapi::DecodeFirstJSON(body, obj); !s) {
    return base::Fail(s.error());
  }
  if (!obj) {
    return std::string();
  }
  auto it = obj->find("solid_id");
  if (it == obj->end() || it->second.is_null()) {
    return std::string();
  }
  if (!it->second.is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field solid_id of type string",
                                   it->second.type_name()));
  }
  return it->second.get<std::string>();
}

}  // namespace

void SettingsHandlers::handleTubeOverlayError(HTTPResponse& res, std::string_view tag, const base::Error& err) const {
  recordDiagError(tag, err);
  writeEngineFailure(res, err);
}

void SettingsHandlers::respondTubeOverlayResult(const HTTPRequest& req, HTTPResponse& res,
                                                const vexoapi::SessionDetailResponse& detail,
                                                std::string_view tag) const {
  const bool json = acceptsJSON(req) || req.path.starts_with("/api/");
  if (!json && req.get_header_value("HX-Request") == "true" && !templates().Names().empty()) {
    render(res, "session.html", view_.buildSessionData(caller(req), detail, sessionViewQueryOf(req)));
    return;
  }
  if (auto s = writeJSONReply(res, 200, vexoapi::MarshalJSON(detail)); !s) {
    recordDiagError(std::string(tag) + ".EncodeJSON", s.error());
  }
}

void SettingsHandlers::handleScalePart(const HTTPRequest& req, HTTPResponse& res) {
  // The id goes to the engine as one escaped path segment; the engine
  // judges it.
  const std::string id(routeRest(req.path, "/scale"));
  vexoapi::ScalePartRequest scale;
  if (!vexoapi::DecodeFirstJSON(req.body, scale)) {
    writePlainError(res, 400, kInvalidJSONBody);
    return;
  }
  if (!std::isfinite(scale.ScaleFactor) || scale.ScaleFactor <= 0) {
    writePlainError(res, 400, "scale_factor must be greater than 0");
    return;
  }

  vexoapi::RawEngineReply reply = edits_.ScalePart(caller(req), id, scale.SolidID, scale.ApplyToAll, scale.ScaleFactor);
  if (reply.Err) {
    const auto* api = base::As<vexoapi::APIError>(*reply.Err);
    if (api == nullptr) {
      writePlainError(res, 502, reply.Err->message());
      return;
    }
    // The engine's refusal goes back as it came, so the page can read its
    // validation errors. A refusal without a body (the gRPC road has none)
    // still answers JSON that a page can read.
    res.status = api->StatusCode >= 400 && api->StatusCode <= 599 ? static_cast<int>(api->StatusCode) : 502;
    res.set_content(reply.Body.empty() ? base::DumpJSONForHTML(Json{{"error", api->Message}}) + "\n" : reply.Body,
                    "application/json");
    return;
  }
  res.status = reply.StatusCode > 0 ? reply.StatusCode : 200;
  setContent(res, std::move(reply.Body), "application/json");
}

std::optional<std::string> SettingsHandlers::overlayProcessID(const HTTPRequest& req, HTTPResponse& res,
                                                               std::string_view tag) const {
  auto id = extractTubeOverlayProcessID(req.path);
  if (!id) {
    recordDiagError(std::string(tag) + ".InvalidProcessID",
                    base::Errorf("invalid process ID in path {}", base::Quote(req.path)));
    writePlainError(res, 400, kInvalidProcessID);
  }
  return id;
}

void SettingsHandlers::answerTubeChange(const HTTPRequest& req, HTTPResponse& res, std::string_view tag,
                                        const base::Result<vexoapi::SessionDetailResponse>& detail) {
  if (!detail) {
    handleTubeOverlayError(res, tag, detail.error());
    return;
  }
  respondTubeOverlayResult(req, res, *detail, tag);
}

void SettingsHandlers::handleTubeWrap(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractTubeOverlayProcessID(req.path, "/tube-wrap");
  if (!id) {
    writePlainError(res, 400, kInvalidProcessID);
    return;
  }
  // Any object: its keys are the engine's business.
  vexoapi::NullableMap<Json> wrap;
  if (auto s = vexoapi::DecodeFirstJSON(req.body, wrap); !s) {
    recordDiagError("handleTubeWrap.DecodeJSON", s.error());
    writePlainError(res, 400, kInvalidJSONBody);
    return;
  }
  answerTubeChange(req, res, "handleTubeWrap", edits_.WrapToTube(caller(req), *id, wrap));
}

void SettingsHandlers::handleApplyTubeOverlay(const HTTPRequest& req, HTTPResponse& res) {
  auto id = overlayProcessID(req, res, "handleApplyTubeOverlay");
  if (!id) {
    return;
  }
  // The fields are the engine's to judge; only the shape is checked here.
  vexoapi::TubeOverlayRequest overlay;
  if (auto s = vexoapi::DecodeFirstJSON(req.body, overlay); !s) {
    recordDiagError("handleApplyTubeOverlay.DecodeJSON", s.error());
    writePlainError(res, 400, kInvalidJSONBody);
    return;
  }
  answerTubeChange(req, res, "handleApplyTubeOverlay", edits_.ApplyTubeOverlay(caller(req), *id, overlay));
}

void SettingsHandlers::handleClearTubeOverlay(const HTTPRequest& req, HTTPResponse& res) {
  auto id = overlayProcessID(req, res, "handleClearTubeOverlay");
  if (!id) {
    return;
  }
  // The query names the solid before the body does; neither clears every
  // solid's overlay.
  const std::string fromQuery = base::FormValue(queryValues(req), "solid_id");
  std::string solidID(base::TrimSpace(fromQuery));
  if (!base::TrimSpace(req.body).empty()) {
    auto fromBody = decodeClearBody(req.body);
    if (!fromBody) {
      recordDiagError("handleClearTubeOverlay.DecodeJSON", fromBody.error());
      writePlainError(res, 400, kInvalidJSONBody);
      return;
    }
    if (solidID.empty()) {
      solidID = std::string(base::TrimSpace(*fromBody));
    }
  }
  answerTubeChange(req, res, "handleClearTubeOverlay", edits_.ClearTubeOverlay(caller(req), *id, solidID));
}

}  // namespace spindrake::server
