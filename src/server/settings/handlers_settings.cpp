// Session settings and machine endpoints: the settings update completed
// with the machine profile and its cut presets, and the machine switch.
// Both answer JSON or a one-line script that the page's HTMX swap runs.

#include <httplib.h>

#include <string>
#include <string_view>

#include "app/services.h"
#include "app/session_workflows.h"
#include "server/settings/settings_patch.h"
#include "base/form.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/settings/settings_handlers.h"
#include "vexoapi/client.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_session.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

using base::Json;

// The trimmed text of the first of `keys` holding a string that is not
// blank; empty when none does.
std::string machineIDOf(const Json& patch) {
  for (const char* key : {"machine_id", "machineId"}) {
    auto it = patch.find(key);
    if (it == patch.end() || !it->is_string()) {
      continue;
    }
    std::string_view v = base::TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) {
      return std::string(v);
    }
  }
  return {};
}

// JSON text made safe inside a <script> element. Text that is no JSON at
// all is never placed there; the page then gets an empty object.
std::string scriptJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || !base::ParseJSON(t)) {
    return "{}";
  }
  return base::EscapeJSONForHTML(t);
}

// The engine's settings reply with the session's solids merged in, when
// the detail has any and the reply is a JSON object; else the reply as is.
std::string withSolids(const base::Ctx& ctx, std::string reply, const vexoapi::VexoClient& client,
                       const std::string& id) {
  auto detail = client.GetProcessDetail(ctx, id);
  if (!detail || !detail->Solids || detail->Solids->empty()) {
    return reply;
  }
  auto obj = base::ParseJSON(reply);
  if (!obj || !obj->is_object()) {
    return reply;
  }
  auto solids = vexoapi::ToJSONValue(detail->Solids);
  if (!solids) {
    return reply;
  }
  (*obj)["solids"] = std::move(*solids);
  return base::DumpJSON(*obj);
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
  const base::Ctx ctx = requestCtx(req);
  const std::string id = pathBetween(req.path, "/process/", "/settings");
  sessions_.CancelPendingProgram(id);
  if (refusedJSONBody(req, res)) {
    return;
  }

  Json patch = buildSettingsPatch(formValues(req), req.get_header_value("Content-Type"), req.body,
                                       [this](std::string_view tag, const base::Error& err) { recordDiagError(tag, err); });
  vexoapi::SettingsMap settings;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    settings.emplace(it.key(), it.value());
  }
  if (std::string machineID = machineIDOf(patch); !machineID.empty()) {
    settings["machine_id"] = Json(machineID);
    if (!settings.contains("machine_config")) {
      if (auto cfg = services_.ResolveMachineSnapshot(machineID)) {
        settings["machine_config"] = std::move(*cfg);
      } else {
        recordDiagError("settings:resolve_machine_snapshot", cfg.error());
      }
    }
  }
  services_.EnrichSettingsCutPresets(&settings);

  const vexoapi::VexoClient client = clientFor(req);
  auto reply = client.UpdateSettings(ctx, id, settings);
  if (!reply) {
    writeEngineFailure(res, reply.error());
    return;
  }
  sessions_.SaveSnapshot(requestCtx(req), &client, id);
  std::string body = withSolids(ctx, std::move(*reply), client, id);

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
  const base::Ctx ctx = requestCtx(req);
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

  std::optional<vexoapi::MachineConfig> profile;
  if (auto cfg = services_.ResolveMachineSnapshot(machineID)) {
    profile = std::move(*cfg);
  } else {
    recordDiagError("session_machine:resolve_machine_snapshot", cfg.error());
  }

  const vexoapi::VexoClient client = clientFor(req);
  auto detail = client.SetSessionMachine(ctx, id, machineID, profile ? &*profile : nullptr);
  if (!detail) {
    writeEngineFailure(res, detail.error());
    return;
  }
  sessions_.SaveSnapshot(requestCtx(req), &client, id);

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
