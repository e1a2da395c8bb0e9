// Session operations over HTTP, and the choice of road: an operation with a
// gRPC twin takes it whenever a backend is attached.

#include <chrono>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

namespace {

using detail::DecodeReply;
using detail::SendJSON;

std::string ProcessURL(const VexoClient& c, const std::string& id) {
  return c.BaseURL + "/v1/process/" + base::PathEscape(id);
}

// The machine id to resolve: the request's, else a text "machine_id" of the
// settings, trimmed.
std::string MachineIDToResolve(const ProcessCreateRequest& req) {
  std::string id(base::TrimSpace(req.MachineID));
  if (id.empty()) {
    auto it = req.Settings.find("machine_id");
    if (it != req.Settings.end()) {
      if (const auto* j = std::get_if<base::Json>(&it->second); j != nullptr && j->is_string()) {
        id = std::string(base::TrimSpace(j->get_ref<const std::string&>()));
      }
    }
  }
  return id;
}

ProcessCreateRequest SimpleCreate(const std::string& file_id, bool generate_gcode, const SettingsMap* settings,
                                  bool async) {
  ProcessCreateRequest req;
  req.FileID = file_id;
  req.GenerateGCode = generate_gcode;
  req.Async = async;
  if (settings != nullptr) {
    req.Settings = *settings;
  }
  return req;
}

std::string BodyText(const HTTPResponse& resp) {
  auto body = resp.ReadBody();
  return body ? *body : resp.body;
}

}  // namespace

base::Result<ProcessResponse> VexoClient::CreateProcessWithRequest(const ProcessCreateRequest& req) const {
  if (IsGRPC()) {
    return grpcCreateProcess(base::Ctx::Background(), req);
  }
  MachineConfig profile;
  std::string machine_id = req.MachineID;
  if (req.MachineConfig) {
    profile = *req.MachineConfig;
  } else {
    auto resolved = DefaultBuiltInMachineConfig(MachineIDToResolve(req));
    if (!resolved) {
      return base::Fail(base::Wrapf(resolved.error(), "resolve default machine_config for process create: {}"));
    }
    profile = std::move(*resolved);
    if (machine_id.empty()) {
      machine_id = profile.ID;
    }
  }
  auto snapshot = MarshalMachineConfigSnapshotProtoJSON(&profile);
  if (!snapshot) {
    return base::Fail(base::Wrapf(snapshot.error(), "encode inline machine_config snapshot: {}"));
  }
  auto body = ProcessCreateBody(req, machine_id, *snapshot);
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = SendJSON(*this, base::Ctx::Background(), "POST", BaseURL + "/v1/process", std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrap(resp.error(), req.Async ? "failed to create async process" : "failed to create process"));
  }
  if (resp->status != 200 && resp->status != 202) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<ProcessResponse>(*resp);
}

base::Result<ProcessResponse> VexoClient::CreateProcess(const std::string& file_id, bool generate_gcode,
                                                        const SettingsMap* settings) const {
  return CreateProcessWithRequest(SimpleCreate(file_id, generate_gcode, settings, false));
}

base::Result<ProcessResponse> VexoClient::CreateProcessAsync(const std::string& file_id, bool generate_gcode,
                                                             const SettingsMap* settings) const {
  return CreateProcessWithRequest(SimpleCreate(file_id, generate_gcode, settings, true));
}

base::Result<ProcessStatusResponse> VexoClient::GetProcessStatus(const std::string& process_id) const {
  if (IsGRPC()) {
    return grpcGetProcessStatus(base::Ctx::Background(), process_id);
  }
  auto resp = get(ProcessURL(*this, process_id) + "/status");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get status: {}"));
  }
  if (resp->status != 200) {
    // The engine's answer rides along, so its status (410 for a session it
    // no longer holds) and words reach the page as on the gRPC road.
    std::string text = fmt::format("status error ({}): {}", resp->status, BodyText(*resp));
    const base::Error parsed = parseAPIError(*resp);
    if (const auto* api = base::As<APIError>(parsed)) {
      return base::Fail(base::Error::FromValue(*api, std::move(text)));
    }
    return base::Fail(std::move(text));
  }
  return DecodeReply<ProcessStatusResponse>(*resp);
}

base::Result<SessionDetailResponse> VexoClient::GetProcessDetail(const std::string& process_id) const {
  return getProcessDetail(process_id, true);
}

base::Result<SessionDetailResponse> VexoClient::GetProcessDetailWithoutPreview(const std::string& process_id) const {
  return getProcessDetail(process_id, false);
}

base::Result<SessionDetailResponse> VexoClient::getProcessDetail(const std::string& process_id,
                                                                 bool include_preview) const {
  if (IsGRPC()) {
    return grpcGetProcessDetail(base::Ctx::Background(), process_id, include_preview);
  }
  std::string url = ProcessURL(*this, process_id);
  if (!include_preview) {
    url += "?include_preview=false";
  }
  auto resp = get(url);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get session detail: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<SessionDetailResponse>(*resp);
}

base::Result<SettingsResponse> VexoClient::GetSettings() const {
  auto resp = get(BaseURL + "/v1/process/settings");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get settings: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(fmt::format("get settings error ({}): {}", resp->status, BodyText(*resp)));
  }
  return DecodeReply<SettingsResponse>(*resp);
}

base::Result<std::string> VexoClient::UpdateSettings(const std::string& process_id,
                                                     const std::optional<SettingsMap>& settings) const {
  if (IsGRPC()) {
    return grpcUpdateSettings(base::Ctx::Background(), process_id, settings);
  }
  std::string body = "null";
  if (auto cloned = cloneSettingsWithProtoMachineConfig(settings)) {
    auto text = MarshalJSON(*cloned);
    if (!text) {
      return base::Fail(base::Wrapf(text.error(), "failed to marshal settings update: {}"));
    }
    body = std::move(*text);
  }
  auto resp = SendJSON(*this, base::Ctx::Background(), "PUT", ProcessURL(*this, process_id) + "/settings",
                       std::move(body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  auto bytes = resp->ReadBody();
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  if (resp->status == 200) {
    return std::move(*bytes);
  }
  APIError e;
  e.StatusCode = resp->status;
  e.Message = *bytes;
  if (auto j = base::ParseJSON(*bytes); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      e.Message = it->get<std::string>();
    }
  }
  return base::Fail(ToError(std::move(e)));
}

base::Result<std::string> VexoClient::UpdateSessionSettings(const base::Ctx& ctx, const std::string& process_id,
                                                            const std::optional<SettingsMap>& settings) const {
  if (IsGRPC()) {
    return grpcUpdateSettings(ctx, process_id, settings);
  }
  return UpdateSettings(process_id, settings);
}

base::Result<std::string> VexoClient::GetProcessCADBytes(const std::string& process_id) const {
  if (IsGRPC()) {
    return grpcGetProcessCADBytes(base::Ctx::Background(), process_id);
  }
  auto resp = get(ProcessURL(*this, process_id) + "/cad");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get CAD bytes: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return resp->ReadBody();
}

base::Result<std::string> VexoClient::GetSessionSnapshot(const base::Ctx& ctx, const std::string& process_id) const {
  if (IsGRPC()) {
    return grpcGetSessionSnapshot(ctx, process_id);
  }
  std::string id(base::TrimSpace(process_id));
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  auto resp = SendJSON(*this, ctx, "GET", ProcessURL(*this, id) + "/snapshot", std::nullopt, "application/json");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "get session snapshot {}: {}", base::Quote(id)));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto body = resp->ReadBody();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "read session snapshot {}: {}", base::Quote(id)));
  }
  std::string trimmed(base::TrimSpace(*body));
  if (trimmed.empty() || !base::ParseJSON(trimmed)) {
    return base::Fail(fmt::format("session snapshot {} returned invalid JSON", base::Quote(id)));
  }
  return trimmed;
}

base::Result<std::string> VexoClient::SnapshotSession(const base::Ctx& ctx, const std::string& process_id) const {
  return GetSessionSnapshot(ctx, process_id);
}

base::Result<SessionDetailResponse> VexoClient::HydrateSession(const base::Ctx& ctx,
                                                               const std::string& snapshot) const {
  if (IsGRPC()) {
    return grpcHydrateSession(ctx, snapshot);
  }
  std::string trimmed(base::TrimSpace(snapshot));
  if (trimmed.empty()) {
    return base::Fail("snapshot_json is required for hydration");
  }
  auto resp = SendJSON(*this, WithSkipAutoHydrate(ctx), "POST", BaseURL + "/v1/process/hydrate", std::move(trimmed),
                       "application/json");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "hydrate session: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto out = DecodeReply<SessionDetailResponse>(*resp);
  if (!out) {
    return base::Fail(base::Wrapf(out.error(), "decode hydrate session response: {}"));
  }
  return out;
}

base::Status VexoClient::DeleteEngineSession(const base::Ctx& ctx, const std::string& process_id) const {
  if (IsGRPC()) {
    auto evicted = EvictSession(ctx, process_id);
    if (!evicted) {
      return base::Fail(evicted.error());
    }
    return {};
  }
  std::string id(base::TrimSpace(process_id));
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  auto resp = SendJSON(*this, WithSkipAutoHydrate(ctx), "DELETE", ProcessURL(*this, id), std::nullopt);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "delete engine session {}: {}", base::Quote(id)));
  }
  if (!detail::StatusIn(resp->status, {200, 204, 404, 410})) {
    return base::Fail(parseAPIError(*resp));
  }
  return {};
}

}  // namespace spindrake::vexoapi
