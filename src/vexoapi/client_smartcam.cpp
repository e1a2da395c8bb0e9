// Smart CAM over HTTP: the plan of a session for a scope, settings patches
// and per-feature overrides (their gRPC forms: grpc_smartcam.cpp). The paths
// name the session, so an evicted one is re-hydrated and the request
// replayed once.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::vexoapi {

namespace {

// Trims the id and refuses a blank one before a request is built, because the id becomes a path
// segment: without the check an empty id would ask for "/v1/process//smart-cam". The result is a
// copy, so it does not depend on the caller's string.
base::Result<std::string> RequiredID(const std::string& process_id) {
  std::string_view id = base::TrimSpace(process_id);
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  return std::string(id);
}

// Turns the final reply of the GET and of both POSTs into a plan. Only 200 counts as success;
// another 2xx status also takes the error path.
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

// Settings and overrides differ only in the last path segment and in the word put into the error
// texts, so both go through here and both return the plan decoded from the reply.
base::Result<SmartCAMPlan> PostSmartCAMAction(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                              const std::string& action, const NullableMap<base::Json>& payload) {
  auto id = RequiredID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  // A null map is sent as an empty object, so the body is a JSON object in either case.
  auto body = MarshalJSON(payload.value_or(std::map<std::string, base::Json>{}));
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal smart-cam {} payload: {}", action));
  }
  // The id is escaped because it comes from the caller; the action is not, since the callers below
  // pass the fixed words "settings" and "override".
  auto req =
      NewRequest(ctx, "POST", fmt::format("{}/v1/process/{}/smart-cam/{}", c.BaseURL, base::PathEscape(*id), action),
                 std::move(*body));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build smart-cam {} request: {}", action));
  }
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json");
  auto resp = c.doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to post smart-cam {}: {}", action));
  }
  return PlanReply(*resp);
}

}  // namespace

// Reads the plan for the scope in the query. Scope parts that are not set are left out of the URL
// instead of being sent empty.
base::Result<SmartCAMPlan> HTTPEngineTransport::GetSmartCAMPlan(const VexoClient& c, const base::Ctx& ctx,
                                                                const std::string& process_id,
                                                                const SmartCAMScopeQuery& query) const {
  auto id = RequiredID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  base::FormValues params;
  // Presence decides here, not the value: an index of 0 is sent as stickIndex=0, while an unset
  // one adds no parameter. The text fields below count as unset when blank after trimming.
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
  std::string url = fmt::format("{}/v1/process/{}/smart-cam", c.BaseURL, base::PathEscape(*id));
  // With no scope at all the URL ends at "/smart-cam", without a bare question mark.
  if (!params.empty()) {
    url += "?" + base::EncodeForm(params);
  }
  auto req = NewRequest(ctx, "GET", std::move(url));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build smart-cam plan request: {}"));
  }
  req->headers.Set("Accept", "application/json");
  auto resp = c.doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get smart-cam plan: {}"));
  }
  return PlanReply(*resp);
}

base::Result<SmartCAMPlan> HTTPEngineTransport::PatchSmartCAMSettings(const VexoClient& c, const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const NullableMap<base::Json>& patch) const {
  return PostSmartCAMAction(c, ctx, process_id, "settings", patch);
}

base::Result<SmartCAMPlan> HTTPEngineTransport::ApplySmartCAMOverride(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const NullableMap<base::Json>& override_map) const {
  return PostSmartCAMAction(c, ctx, process_id, "override", override_map);
}

}  // namespace spindrake::vexoapi
