#pragma once

// What a gRPC wrapper needs to make one call: the service clients of the
// backend, a per-attempt client context built from a base::Ctx with the
// bearer token, and the conversion of a finished call's status. Include only
// from files that make gRPC calls (grpcpp is heavy).
//
// A typical wrapper about an existing session:
//
//   auto stubs = backend->stubs();  // null after Close
//   pb::GetSessionDetailRequest req; ...
//   auto reply = callWithHydrateRetry(ctx, this, id, [&](const base::Ctx& c) {
//     return grpcUnary<pb::GetSessionDetailResponse>(c, backend->AuthToken(),
//         [&](grpc::ClientContext* cc, pb::GetSessionDetailResponse* out) {
//           return stubs->Session->GetSessionDetail(cc, req, out);
//         });
//   });

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "spindrake/v1/engine.grpc.pb.h"
#include "spindrake/v1/feature.grpc.pb.h"
#include "spindrake/v1/gcode.grpc.pb.h"
#include "spindrake/v1/pack.grpc.pb.h"
#include "spindrake/v1/parametric.grpc.pb.h"
#include "spindrake/v1/session.grpc.pb.h"
#include "spindrake/v1/smart_cam.grpc.pb.h"
#include "spindrake/v1/telemetry.grpc.pb.h"
#include "vexoapi/grpc_backend.h"
#include "vexoapi/engine_budget.h"
#include "vexoapi/grpc_errors.h"

namespace spindrake::vexoapi {

struct GRPCBackend::Stubs {
  std::shared_ptr<grpc::Channel> Conn;
  std::unique_ptr<spindrake::v1::EngineService::Stub> Engine;
  std::unique_ptr<spindrake::v1::SessionService::Stub> Session;
  std::unique_ptr<spindrake::v1::FeatureService::Stub> Feature;
  std::unique_ptr<spindrake::v1::PackService::Stub> Pack;
  std::unique_ptr<spindrake::v1::SmartCamService::Stub> SmartCAM;
  std::unique_ptr<spindrake::v1::GCodeService::Stub> GCode;
  std::unique_ptr<spindrake::v1::GeometryService::Stub> Geometry;
  std::unique_ptr<spindrake::v1::ParametricService::Stub> Parametric;
  std::unique_ptr<grpc::health::v1::Health::Stub> Health;
};

// The client context of one attempt: the deadline of the base::Ctx, the
// bearer metadata, and cancellation when the base::Ctx ends. A
// grpc::ClientContext serves one call only, so every attempt needs its own.
// For a server stream, keep it alive as long as the reader.
class GRPCCallContext {
 public:
  GRPCCallContext(const base::Ctx& ctx, std::string_view token);
  ~GRPCCallContext();
  GRPCCallContext(const GRPCCallContext&) = delete;
  GRPCCallContext& operator=(const GRPCCallContext&) = delete;

  grpc::ClientContext* get() { return &client_; }
  const base::Ctx& ctx() const { return ctx_; }

  // Ties cancellation of the base::Ctx to the call; call once the call has
  // been started (or just before a blocking unary call).
  void WatchCancel();

  // The finished call's status as an error (empty for OK). When the base::Ctx
  // ended, the message is the context's own text ("context canceled").
  base::Error StatusToError(const grpc::Status& st) const;

 private:
  // A done-callback may still be running when its registration goes away,
  // so it reaches the client context only through this guarded pointer.
  struct CancelTarget {
    std::mutex mu;
    grpc::ClientContext* client = nullptr;  // guarded by mu; null once the call is over
  };

  base::Ctx ctx_;
  grpc::ClientContext client_;
  std::shared_ptr<CancelTarget> target_;
  base::CtxRegistration cancel_;
};

// The bearer metadata of a call: "authorization" = "Bearer " + trimmed token,
// nothing for a blank token.
std::unique_ptr<GRPCCallContext> authCtx(const base::Ctx& ctx, std::string_view token);

GRPCStatusError FromGRPCStatus(const grpc::Status& st);

// When ctx has no deadline, `timeout` (the engine client's time-out) bounds
// the call; the error then says that the engine did not answer in time.
// Returns the context to call with; `ours` tells whether the bound is ours.
base::Ctx boundedCallCtx(const base::Ctx& ctx, std::chrono::milliseconds timeout, base::CancelFunc& release,
                         bool& ours);
// The error of a call whose own bound (not the caller's) ended it, if so.
std::optional<base::Error> ownTimeoutError(const base::Ctx& caller, const base::Ctx& bounded, bool ours,
                                           std::chrono::milliseconds timeout, const grpc::Status& st);

// One unary attempt: fails at once with the context's error when ctx has
// already ended; otherwise `invoke(client_context, &reply)` runs the stub,
// within `timeout` when ctx has no deadline of its own, so that a stalled
// engine never holds a request for ever. The error is not mapped
// (callWithHydrateRetry or mapGRPCError does that).
template <class Resp, class F>
base::Result<Resp> grpcUnary(const base::Ctx& ctx, std::string_view token, std::chrono::milliseconds timeout,
                             F&& invoke) {
  if (auto err = ctx.Err()) {
    if (auto spent = EngineBudgetSpent(ctx, err->message())) {
      return base::Fail(std::move(*spent));
    }
    return base::Fail(*err);
  }
  base::CancelFunc release;
  bool ours = false;
  const base::Ctx bounded = boundedCallCtx(ctx, timeout, release, ours);
  auto cc = authCtx(bounded, token);
  cc->WatchCancel();
  Resp reply;
  grpc::Status st = invoke(cc->get(), &reply);
  auto own = ownTimeoutError(ctx, bounded, ours, timeout, st);
  base::Error err = own ? std::move(*own) : cc->StatusToError(st);
  // The call is over: unhook it before the bound ends, or ending the bound
  // would cancel a finished call (which grpc does at some cost).
  cc.reset();
  release();
  if (!err.empty()) {
    return base::Fail(std::move(err));
  }
  return reply;
}

// The same within the engine client's default time-out.
template <class Resp, class F>
base::Result<Resp> grpcUnary(const base::Ctx& ctx, std::string_view token, F&& invoke) {
  return grpcUnary<Resp>(ctx, token, std::chrono::milliseconds(kEngineHTTPTimeout), std::forward<F>(invoke));
}

}  // namespace spindrake::vexoapi
