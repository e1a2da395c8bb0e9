// Smart CAM over gRPC (SmartCamService). The raw forms hand the engine's
// plan bytes on as they came (the engine pass-through relays them); the map
// forms decode them for the client's own callers.

#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/records_smartcam.h"
#include "vexoapi/smartcam_coerce.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;

// Runs one Smart CAM call about `id` with the one re-hydration, and returns
// the trimmed plan bytes.
template <class Req, class Resp, class Invoke>
base::Result<std::string> PlanCall(const VexoClient& c, const base::Ctx& ctx, const std::string& id,
                                   const Req& req, std::string_view call, Invoke&& invoke) {
  auto stubs = c.GRPCBackend()->stubs();
  if (!stubs || !stubs->SmartCAM) {
    return base::Fail("gRPC backend smart-cam client is not initialized");
  }
  const std::string& token = c.GRPCBackend()->AuthToken();
  auto reply = callWithHydrateRetry(ctx, &c, id, [&](const base::Ctx& cc) {
    return grpcUnary<Resp>(cc, token, c.CallTimeout(), [&](grpc::ClientContext* gc, Resp* out) {
      return invoke(*stubs->SmartCAM, gc, req, out);
    });
  });
  if (!reply) {
    return base::Fail(reply.error());
  }
  std::string_view plan = base::TrimSpace(reply->plan_json());
  if (plan.empty()) {
    return base::Fail(base::Errorf("{} returned empty plan_json payload", call));
  }
  return std::string(plan);
}

base::Result<std::string> RequiredSmartCamID(const std::string& process_id) {
  std::string_view id = base::TrimSpace(process_id);
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  return std::string(id);
}

}  // namespace

base::Result<std::string> GRPCEngineTransport::GetSmartCamPlanJSON(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, std::optional<std::int64_t> stick_index,
    std::optional<std::int64_t> part_index, const std::string& solid_id, const std::string& mode) const {
  auto id = RequiredSmartCamID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  auto scope = smartCAMScopeQueryToProto(stick_index, part_index, solid_id, mode);
  if (!scope) {
    return base::Fail(scope.error());
  }
  pb::GetSmartCamPlanRequest req;
  req.set_session_id(*id);
  if (*scope) {
    *req.mutable_scope() = std::move(**scope);
  }
  return PlanCall<pb::GetSmartCamPlanRequest, pb::GetSmartCamPlanResponse>(
      c, ctx, *id, req, "GetSmartCamPlan",
      [](pb::SmartCamService::Stub& s, grpc::ClientContext* gc, const pb::GetSmartCamPlanRequest& r,
         pb::GetSmartCamPlanResponse* out) { return s.GetSmartCamPlan(gc, r, out); });
}

base::Result<std::string> GRPCEngineTransport::PatchSmartCamSettingsJSON(const VexoClient& c, const base::Ctx& ctx,
                                                                         const std::string& process_id,
                                                                         const NullableMap<base::Json>& patch) const {
  auto id = RequiredSmartCamID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  auto req = buildPatchSmartCamSettingsRequest(*id, patch);
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "build PatchSmartCamSettings request: {}"));
  }
  return PlanCall<pb::PatchSmartCamSettingsRequest, pb::PatchSmartCamSettingsResponse>(
      c, ctx, *id, *req, "PatchSmartCamSettings",
      [](pb::SmartCamService::Stub& s, grpc::ClientContext* gc, const pb::PatchSmartCamSettingsRequest& r,
         pb::PatchSmartCamSettingsResponse* out) { return s.PatchSmartCamSettings(gc, r, out); });
}

base::Result<std::string> GRPCEngineTransport::ApplySmartCamOverrideJSON(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const NullableMap<base::Json>& override_map) const {
  auto id = RequiredSmartCamID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  auto req = buildApplySmartCamOverrideRequest(*id, override_map);
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "build ApplySmartCamOverride request: {}"));
  }
  return PlanCall<pb::ApplySmartCamOverrideRequest, pb::ApplySmartCamOverrideResponse>(
      c, ctx, *id, *req, "ApplySmartCamOverride",
      [](pb::SmartCamService::Stub& s, grpc::ClientContext* gc, const pb::ApplySmartCamOverrideRequest& r,
         pb::ApplySmartCamOverrideResponse* out) { return s.ApplySmartCamOverride(gc, r, out); });
}

base::Result<SmartCAMPlan> GRPCEngineTransport::GetSmartCAMPlan(const VexoClient& c, const base::Ctx& ctx,
                                                                const std::string& process_id,
                                                                const SmartCAMScopeQuery& query) const {
  auto raw = GetSmartCamPlanJSON(c, ctx, process_id, query.StickIndex, query.PartIndex, query.SolidID, query.Mode);
  if (!raw) {
    return base::Fail(raw.error());
  }
  return decodeSmartCAMJSONBytes(*raw, "GetSmartCamPlan");
}

base::Result<SmartCAMPlan> GRPCEngineTransport::PatchSmartCAMSettings(const VexoClient& c, const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const NullableMap<base::Json>& patch) const {
  auto raw = PatchSmartCamSettingsJSON(c, ctx, process_id, patch);
  if (!raw) {
    return base::Fail(raw.error());
  }
  return decodeSmartCAMJSONBytes(*raw, "PatchSmartCamSettings");
}

base::Result<SmartCAMPlan> GRPCEngineTransport::ApplySmartCAMOverride(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const NullableMap<base::Json>& override_map) const {
  auto raw = ApplySmartCamOverrideJSON(c, ctx, process_id, override_map);
  if (!raw) {
    return base::Fail(raw.error());
  }
  return decodeSmartCAMJSONBytes(*raw, "ApplySmartCamOverride");
}

}  // namespace spindrake::vexoapi
