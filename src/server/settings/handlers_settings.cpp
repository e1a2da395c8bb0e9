// Session settings and machine endpoints: the settings update completed
// with the machine profile and its cut presets, and the machine switch.
// Both answer JSON or a one-line script that the page's HTMX swap runs.

#include <httplib.h>

#include <string>
#include <string_view>

#include "app/session_edits.h"
#include "server/settings/settings_patch.h"
#include "base/form.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/settings/settings_handlers.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_session.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

using base::Json;

// JSON text made safe inside a <script> element. Text that is no JSON at
// all is never placed there; the page then gets an empty object.
std::string scriptJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || !base::ParseJSON(t)) {
    return "{}";
  }
  return base::EscapeJSONForHTML(t);
}

// A JSON body that does not decode is refused: saving the form fields
// alone would report a change that was never made.
bool refusedJSONBody(const httplib::Request& req, httplib::Response& res) {
  if (!isJSONRequest(req) || base::TrimSpace(req.body).empty()) {
    return false;
  }
  if (auto doc = vexoapi::codec::ParseDocument(req.body, true); doc) {
    return false;
  }
  writePlainError(res, 400, "Invalid JSON payload");
  return true;
}

}  // namespace

void SettingsHandlers::handleUpdateSettings(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/settings");
  if (refusedJSONBody(req, res)) {
    edits_.Refused(id);
    return;
  }

  Json patch = buildSettingsPatch(formValues(req), req.get_header_value("Content-Type"), req.body,
                                       [this](std::string_view tag, const base::Error& err) { recordDiagError(tag, err); });
  vexoapi::SettingsMap settings;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    settings.emplace(it.key(), it.value());
  }
  auto reply = edits_.UpdateSettings(caller(req), id, std::move(settings));
  if (!reply) {
    writeEngineFailure(res, reply.error());
    return;
  }
  std::string body = std::move(*reply);

  res.status = 200;
  if (acceptsJSON(req)) {
    res.set_content(body.empty() ? std::string("{}") : std::move(body), "application/json");
    return;
  }
  res.set_content("<script>if (window.showSavedToast) { window.showSavedToast('Settings saved'); } "
                  "if (window.onSessionSettingsUpdated) { window.onSessionSettingsUpdated(" +
                      scriptJSON(body) + "); }</script>",
                  "text/html");
}

void SettingsHandlers::handleSetSessionMachine(const HTTPRequest& req, HTTPResponse& res) {
  // A machine switch leaves a running G-code generation alone.
  const std::string id = pathBetween(req.path, "/process/", "/machine");
  if (refusedJSONBody(req, res)) {
    return;
  }

  std::string machineID = base::FormValue(formValues(req), "machine_id");
  if (machineID.empty()) {
    // Only an object of text members names a machine; anything else leaves
    // the id empty, so the shop's default machine is taken.
    auto doc = vexoapi::codec::ParseDocument(req.body, true);
    if (doc && doc->is_object()) {
      bool allText = true;
      for (const auto& [k, v] : doc->items()) {
        allText = allText && v.is_string();
      }
      if (allText && doc->contains("machine_id")) {
        machineID = (*doc)["machine_id"].get<std::string>();
      }
    }
  }

  auto detail = edits_.SetSessionMachine(caller(req), id, machineID);
  if (!detail) {
    writeEngineFailure(res, detail.error());
    return;
  }

  auto encoded = vexoapi::MarshalJSON(*detail);
  if (!encoded) {
    writePlainError(res, 500, encoded.error().message());
    return;
  }
  res.status = 200;
  const bool htmx = req.get_header_value("HX-Request") == "true";
  if (acceptsJSON(req) || !htmx || templates().Names().empty()) {
    res.set_content(base::EscapeJSONForHTML(*encoded) + "\n", "application/json");
    return;
  }
  res.set_content("<script>(function(){ if (window.showSavedToast) { window.showSavedToast('Machine active'); } "
                  "const detail = " +
                      base::EscapeJSONForHTML(*encoded) +
                      "; if (window.onSessionMachineUpdated) { window.onSessionMachineUpdated(detail); } })();</script>",
                  "text/html; charset=utf-8");
}

}  // namespace spindrake::server
