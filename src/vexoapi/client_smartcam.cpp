// Smart CAM over HTTP: the plan of a session for a scope, settings patches
// and per-feature overrides. Each goes over gRPC instead whenever a backend
// is attached (grpc_smartcam.cpp). The paths name the session, so an evicted
// one is re-hydrated and the request replayed once.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::vexoapi {

namespace {

base::Result<std::string> RequiredID(const std::string& process_id) {
  std::string_view id = base::TrimSpace(process_id);
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  return std::string(id);
}

base::Result<SmartCAMPlan> PlanReply(const HTTPResponse& resp) {
  if (resp.status != 200) {
    return base::Fail(parseAPIError(resp));
  }
  auto body = resp.ReadBody();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to read smart-cam response body: {}"));
  }
  return decodeSmartCAMJSONMap(*body);
}

}  // namespace

base::Result<SmartCAMPlan> VexoClient::GetSmartCAMPlan(const std::string& process_id,
                                                      const SmartCAMScopeQuery& query) const {
  if (IsGRPC()) {
    return grpcGetSmartCamPlan(base::Ctx::Background(), process_id, query.StickIndex, query.PartIndex,
                               query.SolidID, query.Mode);
  }
  auto id = RequiredID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  base::FormValues params;
  if (query.StickIndex) {
    params["stickIndex"].push_back(std::to_string(*query.StickIndex));
  }
  if (query.PartIndex) {
    params["partIndex"].push_back(std::to_string(*query.PartIndex));
  }
  if (auto v = base::TrimSpace(query.SolidID); !v.empty()) {
    params["solidID"].emplace_back(v);
  }
  if (auto v = base::TrimSpace(query.Mode); !v.empty()) {
    params["mode"].emplace_back(v);
  }
  std::string url = fmt::format("{}/v1/process/{}/smart-cam", BaseURL, base::PathEscape(*id));
  if (!params.empty()) {
    url += "?" + base::EncodeForm(params);
  }
  auto req = NewRequest(base::Ctx::Background(), "GET", std::move(url));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build smart-cam plan request: {}"));
  }
  req->headers.Set("Accept", "application/json");
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get smart-cam plan: {}"));
  }
  return PlanReply(*resp);
}

base::Result<SmartCAMPlan> VexoClient::PatchSmartCAMSettings(const std::string& process_id,
                                                            const NullableMap<base::Json>& patch) const {
  if (IsGRPC()) {
    return grpcPatchSmartCamSettings(base::Ctx::Background(), process_id, patch);
  }
  return postSmartCAMAction(process_id, "settings", patch);
}

base::Result<SmartCAMPlan> VexoClient::ApplySmartCAMOverride(const std::string& process_id,
                                                            const NullableMap<base::Json>& override_map) const {
  if (IsGRPC()) {
    return grpcApplySmartCamOverride(base::Ctx::Background(), process_id, override_map);
  }
  return postSmartCAMAction(process_id, "override", override_map);
}

base::Result<SmartCAMPlan> VexoClient::PostSmartCAMOverride(const std::string& process_id,
                                                           const NullableMap<base::Json>& override_map) const {
  return ApplySmartCAMOverride(process_id, override_map);
}

base::Result<SmartCAMPlan> VexoClient::postSmartCAMAction(const std::string& process_id, const std::string& action,
                                                         const NullableMap<base::Json>& payload) const {
  auto id = RequiredID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  auto body = MarshalJSON(payload.value_or(std::map<std::string, base::Json>{}));
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal smart-cam {} payload: {}", action));
  }
  auto req = NewRequest(base::Ctx::Background(), "POST",
                        fmt::format("{}/v1/process/{}/smart-cam/{}", BaseURL, base::PathEscape(*id), action),
                        std::move(*body));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build smart-cam {} request: {}", action));
  }
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json");
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to post smart-cam {}: {}", action));
  }
  return PlanReply(*resp);
}

}  // namespace spindrake::vexoapi
