/*
 * Serves the three SmartCam calls through one shared template, Serve, which does the gate check,
 * the session check and the reply. Each method hands it a small function that makes the call's
 * change, if there is one, and returns the scope for the plan. The request is turned into JSON
 * once, and that JSON feeds the function and is then moved into the plan. The plan is built after
 * the change, so a patch or override is in the store by the time its own reply is made.
 */
#include "engine_standin/grpc_smartcam_calls.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/smartcam_plan.h"
#include "spindrake/v1/smart_cam.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The conversion status is dropped on purpose of the fallback: text that does not parse, such as
// an empty string, gives an empty object, so callers can read keys without checking.
base::Json Echo(const google::protobuf::Message& req) {
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(req, &text);
  return base::ParseJSON(text).value_or(base::Json::object());
}

// Holds no session data itself; whatever a call changes lives in the shared EngineState.
class SmartCamService final : public pb::SmartCamService::Service {
 public:
  explicit SmartCamService(EngineState& st) : st_(st), gate_(st) {}

  Status GetSmartCamPlan(ServerContext* ctx, const pb::GetSmartCamPlanRequest* req,
                         pb::GetSmartCamPlanResponse* reply) override {
    return Serve(ctx, "/spindrake.v1.SmartCamService/GetSmartCamPlan", *req, req->session_id(), reply,
                 [](const std::string&, const base::Json& r) { return SmartCamScopeFromJSON(r.value("scope", base::Json())); });
  }

  Status PatchSmartCamSettings(ServerContext* ctx, const pb::PatchSmartCamSettingsRequest* req,
                               pb::PatchSmartCamSettingsResponse* reply) override {
    return Serve(ctx, "/spindrake.v1.SmartCamService/PatchSmartCamSettings", *req, req->session_id(), reply,
                 [this](const std::string& id, const base::Json& r) {
                   // The scope comes from the request alone, so it does not depend on the patch
                   // made next. A request without a scope passes a null JSON on.
                   const SmartCamScope scope = SmartCamScopeFromJSON(r.value("scope", base::Json()));
                   st_.smartcam.PatchSettings(id, SmartCamSettingsChangeFromGRPC(r));
                   return scope;
                 });
  }

  Status ApplySmartCamOverride(ServerContext* ctx, const pb::ApplySmartCamOverrideRequest* req,
                               pb::ApplySmartCamOverrideResponse* reply) override {
    return Serve(ctx, "/spindrake.v1.SmartCamService/ApplySmartCamOverride", *req, req->session_id(), reply,
                 [this](const std::string& id, const base::Json& r) {
                   // The override is reshaped first because both the scope and the stored change
                   // are read from this form, not from the raw request.
                   const base::Json change = SmartCamOverrideChangeFromGRPC(r);
                   const SmartCamScope scope = SmartCamScopeFromJSON(change);
                   st_.smartcam.ApplyOverride(id, change, SmartCamDefaultSolid(st_, id));
                   return scope;
                 });
  }

 private:
  // `apply` makes the call's change, if any, and names the plan's scope.
  template <class Reply, class Apply>
  Status Serve(ServerContext* ctx, const std::string& path, const google::protobuf::Message& req,
               const std::string& raw_id, Reply* reply, Apply apply) {
    // A value here means the gate has already decided the call, so its status is returned and no
    // session is touched.
    if (auto st = gate_.Enter(ctx, path, req, reply)) {
      return *st;
    }
    const std::string id = TrimBlanks(raw_id);
    if (id.empty()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "session_id is required");
    }
    // An evicted session and an unknown one get different codes, so a client can tell a session
    // that has to be loaded again from an id that does not exist.
    switch (st_.sessions.State(id)) {
      case SessionState::kLive:
        break;
      case SessionState::kEvicted:
        return EngineError(StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED,
                           "session not cached", id);
      case SessionState::kUnknown:
        return EngineError(StatusCode::NOT_FOUND, pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND, "session not found", id);
    }
    base::Json received = Echo(req);
    // Must run before the plan is built and before received is moved away, since it reads the
    // request from there.
    const SmartCamScope scope = apply(id, received);
    reply->set_plan_json(base::DumpJSON(SmartCamPlanOf(st_, id, scope, std::move(received))));
    return Status::OK;
  }

  // Kept by reference, so the state has to outlive the service that NewSmartCamService returns.
  EngineState& st_;
  Gate gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewSmartCamService(EngineState& st) { return std::make_unique<SmartCamService>(st); }

}  // namespace spindrake::standin
