#include "engine_standin/grpc_services.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_engine_calls.h"
#include "engine_standin/grpc_feature_calls.h"
#include "engine_standin/grpc_gcode_calls.h"
#include "engine_standin/grpc_geometry_calls.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_pack_calls.h"
#include "engine_standin/grpc_parametric_calls.h"
#include "engine_standin/grpc_session_calls.h"
#include "engine_standin/grpc_smartcam_calls.h"
#include "engine_standin/standin.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "spindrake/v1/common.pb.h"
#include "spindrake/v1/engine.grpc.pb.h"
#include "spindrake/v1/session.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
using HealthReply = grpc::health::v1::HealthCheckResponse;

// 67,108,864 bytes, used for both directions. gRPC's own default for received messages is 4 MB,
// which would refuse larger requests.
constexpr int kMaxMessageBytes = 64 * 1024 * 1024;

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  explicit HealthService(EngineState& st) : gate_(st) {}

  Status Check(ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req, HealthReply* reply) override {
    if (auto st = gate_.Enter(ctx, "/grpc.health.v1.Health/Check", *req, reply)) {
      return *st;
    }
    const std::string& svc = req->service();
    // An empty name asks about the server as a whole. For names under "spindrake.v1." only the
    // prefix is compared, so "spindrake.v1.Foo" is answered with SERVING as well.
    if (!svc.empty() && svc != "grpc.health.v1.Health" && !svc.starts_with("spindrake.v1.")) {
      return Status(StatusCode::NOT_FOUND, "unknown service");
    }
    reply->set_status(HealthReply::SERVING);
    return Status::OK;
  }

 private:
  Gate gate_;
};

// Answers for the engine as a whole, so no call here looks up a session first. GetEngineInfo is
// built on the spot; the other calls hand over to their Serve functions once the gate lets them
// through.
class EngineService final : public pb::EngineService::Service {
 public:
  // The uptime counts from here, which is when Start creates the service. The steady clock keeps
  // it from jumping when the system time is changed.
  explicit EngineService(EngineState& st) : st_(st), gate_(st), started_(std::chrono::steady_clock::now()) {}

  Status GetEngineInfo(ServerContext* ctx, const pb::GetEngineInfoRequest* req,
                       pb::GetEngineInfoResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.EngineService/GetEngineInfo", *req, reply)) {
      return *st;
    }
    reply->set_engine(kStandinEngineName);
    reply->set_version(kStandinVersion);
    reply->set_api_version("v1");
    reply->add_capabilities("grpc");
    reply->add_capabilities("http");
    // The cast drops the fraction, so 59.9 seconds are reported as 59.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    reply->set_uptime_secs(static_cast<uint64_t>(up.count()));
    // No short commit: the client derives it.
    reply->set_info_json(base::DumpJSON(Json{{"commit", kStandinCommit}, {"build_date", kStandinBuildDate}}));
    return Status::OK;
  }

  Status ReportUiErrors(ServerContext* ctx, const pb::ReportUiErrorsRequest* req,
                        pb::ReportUiErrorsResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.EngineService/ReportUiErrors", *req, reply)) {
      return *st;
    }
    return ServeReportUiErrors(st_, *req, reply);
  }

  Status GetDiagnosticLogs(ServerContext* ctx, const pb::GetDiagnosticLogsRequest* req,
                           pb::GetDiagnosticLogsResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.EngineService/GetDiagnosticLogs", *req, reply)) {
      return *st;
    }
    return ServeGetDiagnosticLogs(st_, *req, reply);
  }

  Status GetMetrics(ServerContext* ctx, const pb::GetMetricsRequest* req, pb::GetMetricsResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.EngineService/GetMetrics", *req, reply)) {
      return *st;
    }
    return ServeGetMetrics(st_, *req, reply);
  }

 private:
  EngineState& st_;
  Gate gate_;
  std::chrono::steady_clock::time_point started_;
};

// Calls that need a live session pass the gate, then LiveSession, and go on with the trimmed id it
// returns. CreateSession, HydrateSession and CancelJob skip that second step; a hydrated session,
// for one, need not exist yet.
class SessionService final : public pb::SessionService::Service {
 public:
  explicit SessionService(EngineState& st) : st_(st), gate_(st) {}

  Status GetSessionStatus(ServerContext* ctx, const pb::GetSessionStatusRequest* req,
                          pb::GetSessionStatusResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/GetSessionStatus", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    return ServeGetSessionStatus(st_, id, reply);
  }

  Status CreateSession(ServerContext* ctx, const pb::CreateSessionRequest* req,
                       pb::CreateSessionResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/CreateSession", *req, reply)) {
      return *st;
    }
    return ServeCreateSession(st_, *req, reply);
  }

  Status StreamSessionEvents(ServerContext* ctx, const pb::StreamSessionEventsRequest* req,
                             grpc::ServerWriter<pb::StreamSessionEventsResponse>* writer) override {
    // The gate wants a reply message, but a streaming call has only a writer. This one fills the
    // place and is dropped afterwards.
    pb::StreamSessionEventsResponse unused;
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/StreamSessionEvents", *req, &unused)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    return ServeStreamSessionEvents(st_, ctx, id, writer);
  }

  Status GetSessionCadBytes(ServerContext* ctx, const pb::GetSessionCadBytesRequest* req,
                            pb::GetSessionCadBytesResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/GetSessionCadBytes", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    return ServeGetSessionCadBytes(st_, id, reply);
  }

  Status UpdateSessionSettings(ServerContext* ctx, const pb::UpdateSessionSettingsRequest* req,
                               pb::UpdateSessionSettingsResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/UpdateSessionSettings", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    return ServeUpdateSessionSettings(st_, id, *req, reply);
  }

  Status SetSessionMachine(ServerContext* ctx, const pb::SetSessionMachineRequest* req,
                           pb::SetSessionMachineResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/SetSessionMachine", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    return ServeSetSessionMachine(st_, id, *req, reply);
  }

  Status CancelJob(ServerContext* ctx, const pb::CancelJobRequest* req, pb::CancelJobResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/CancelJob", *req, reply)) {
      return *st;
    }
    return ServeCancelJob(st_, *req, reply);
  }

  Status GetSessionDetail(ServerContext* ctx, const pb::GetSessionDetailRequest* req,
                          pb::GetSessionDetailResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/GetSessionDetail", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    // The check in LiveSession and this read are separate steps, so another call can remove the
    // session in between. The result is therefore tested again.
    auto text = st_.sessions.DetailText(id, req->include_preview());
    if (!text) {
      return NotLive(id);  // evicted meanwhile
    }
    reply->set_detail_json(*text);
    return Status::OK;
  }

  Status GetSessionSnapshot(ServerContext* ctx, const pb::GetSessionSnapshotRequest* req,
                            pb::GetSessionSnapshotResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/GetSessionSnapshot", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    // The same gap as in GetSessionDetail exists here, hence the second test.
    auto snap = st_.Snapshot(id);
    if (!snap) {
      return NotLive(id);
    }
    (*snap)["session_id"] = id;
    reply->set_snapshot_json(base::DumpJSON(*snap));
    return Status::OK;
  }

  Status HydrateSession(ServerContext* ctx, const pb::HydrateSessionRequest* req,
                        pb::HydrateSessionResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/HydrateSession", *req, reply)) {
      return *st;
    }
    auto snap = base::ParseJSON(req->snapshot_json());
    if (!snap || !snap->is_object()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "snapshot_json must be a JSON object");
    }
    // An id in the request replaces the process_id inside the snapshot, and must do so before
    // Hydrate reads it. A blank one leaves the snapshot's own id in force.
    std::string id = TrimBlanks(req->session_id());
    if (!id.empty()) {
      (*snap)["process_id"] = id;
    }
    auto detail = st_.Hydrate(*snap);
    if (!detail) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         detail.error().message());
    }
    // The id comes from the hydrated detail, because the local one is empty when the caller sent
    // none. The local id serves only as the fallback.
    reply->set_session_id(detail->value("process_id", id));
    reply->set_status("ready");
    return Status::OK;
  }

  Status EvictSession(ServerContext* ctx, const pb::EvictSessionRequest* req,
                      pb::EvictSessionResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.SessionService/EvictSession", *req, reply)) {
      return *st;
    }
    std::string id;
    if (auto st = LiveSession(req->session_id(), &id)) {
      return *st;
    }
    // Passes on what Evict reports instead of a fixed true, as the session may have gone since the
    // check above.
    reply->set_evicted(st_.Evict(id));
    return Status::OK;
  }

 private:
  // Empty when the session is live (its trimmed id in `id`), else the answer.
  std::optional<Status> LiveSession(const std::string& raw_id, std::string* id) {
    *id = TrimBlanks(raw_id);
    if (id->empty()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "session_id is required");
    }
    if (st_.sessions.State(*id) == SessionState::kLive) {
      return std::nullopt;
    }
    return NotLive(*id);
  }

  // Tells a session that was evicted from one that is not known. The pairs of codes are the ones
  // RowOf gives for HTTP 410 and 404, so clients see the same failure whether a call goes through
  // a route or not.
  Status NotLive(const std::string& id) {
    if (st_.sessions.State(id) == SessionState::kEvicted) {
      return EngineError(StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED,
                         "session not cached", id);
    }
    return EngineError(StatusCode::NOT_FOUND, pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND, "session not found", id);
  }

  EngineState& st_;
  Gate gate_;
};

}  // namespace

// The order of the fields matters: members are destroyed from last to first, so the server goes
// before the services. It holds plain pointers to them and must not outlive them.
struct GRPCFrontEnd::Impl {
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  // Atomic because Stop and AddConnection may run on different threads.
  std::atomic<bool> stopped{false};
};

GRPCFrontEnd::GRPCFrontEnd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GRPCFrontEnd::~GRPCFrontEnd() { Stop(); }

// Builds everything in a local Impl and hands it over only when the server runs. The services must
// all be in the list before the loop that registers them, since a service added after
// BuildAndStart would not be served.
base::Result<std::unique_ptr<GRPCFrontEnd>> GRPCFrontEnd::Start(EngineState& state) {
  auto impl = std::make_unique<Impl>();
  impl->services.push_back(std::make_unique<HealthService>(state));
  impl->services.push_back(std::make_unique<EngineService>(state));
  impl->services.push_back(std::make_unique<SessionService>(state));
  impl->services.push_back(NewFeatureService(state));
  impl->services.push_back(NewGCodeService(state));
  impl->services.push_back(NewGeometryService(state));
  impl->services.push_back(NewPackService(state));
  impl->services.push_back(NewSmartCamService(state));
  impl->services.push_back(NewParametricService(state));
  // The distribution's mutex library checks lock order on every lock; a
  // debugging aid that costs every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  for (auto& svc : impl->services) {
    // The builder gets a plain pointer; ownership stays with the list in Impl.
    builder.RegisterService(svc.get());
  }
  // No listening port: connections arrive from the port multiplexer.
  impl->server = builder.BuildAndStart();
  if (!impl->server) {
    // On this path the local Impl is freed on return, together with the services, and no front end
    // is created.
    return base::Fail("stand-in engine: could not start the gRPC server");
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<GRPCFrontEnd>(new GRPCFrontEnd(std::move(impl)));
}

// Since the caller has given up the descriptor, a connection that comes in after Stop must be
// closed here, or it would leak.
void GRPCFrontEnd::AddConnection(int fd) {
  if (impl_->stopped) {
    ::close(fd);
    return;
  }
  grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

void GRPCFrontEnd::Stop() {
  // exchange returns the old value, so only the first caller sees false and shuts down. A later
  // one, such as the destructor after an explicit Stop, returns at once.
  if (!impl_ || impl_->stopped.exchange(true)) {
    return;
  }
  // Running calls get two seconds to finish; those still open at the deadline are cancelled. Wait
  // then blocks until the server has shut down, so the services are still there while their
  // handlers run.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

}  // namespace spindrake::standin
