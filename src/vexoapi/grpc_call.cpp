/*
 * Builds the client context of one gRPC attempt from a base::Ctx and turns the finished status
 * back into a base::Error. The grpcUnary template drives the order: boundedCallCtx picks the
 * context, a GRPCCallContext is made on it and watched, and after the call ownTimeoutError is
 * asked before StatusToError. The done-callback and the call object share a mutex-guarded target,
 * so a cancel may arrive while the call object is being destroyed.
 */
#include "vexoapi/grpc_call.h"

#include <chrono>

#include "base/text_space.h"
#include "vexoapi/api_error.h"
#include "vexoapi/engine_budget.h"

namespace spindrake::vexoapi {

GRPCCallContext::GRPCCallContext(const base::Ctx& ctx, std::string_view token)
    : ctx_(ctx), target_(std::make_shared<CancelTarget>()) {
  if (auto deadline = ctx.Deadline()) {
    // grpc takes wall-clock deadlines; the remaining time is what counts.
    auto left = *deadline - base::Clock::now();
    // A deadline already past leaves a negative remainder, so the wall-clock deadline lies before
    // now and the call ends as DEADLINE_EXCEEDED.
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  std::string_view t = base::TrimSpace(token);
  if (!t.empty()) {
    client_.AddMetadata("authorization", "Bearer " + std::string(t));
  }
  target_->client = &client_;
}

GRPCCallContext::~GRPCCallContext() {
  // Waits for a cancel that is running right now; later ones find nothing.
  std::lock_guard lock(target_->mu);
  target_->client = nullptr;
}

void GRPCCallContext::WatchCancel() {
  // The callback keeps its own reference to the target, so the mutex and pointer still exist if it
  // runs after this object is gone.
  std::shared_ptr<CancelTarget> target = target_;
  cancel_ = ctx_.OnDone([target] {
    std::lock_guard lock(target->mu);
    if (target->client != nullptr) {
      target->client->TryCancel();
    }
  });
}

base::Error GRPCCallContext::StatusToError(const grpc::Status& st) const {
  if (st.ok()) {
    return {};
  }
  GRPCStatusError e = FromGRPCStatus(st);
  if (auto err = ctx_.Err();
      err && (st.error_code() == grpc::StatusCode::CANCELLED || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    // Our own context ended the call: say so in the context's words, as a
    // status of the matching code.
    e.code = base::Is(*err, base::ErrDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                       : grpc::StatusCode::CANCELLED;
    e.message = err->message();
  }
  return ToError(std::move(e));
}

base::Ctx boundedCallCtx(const base::Ctx& ctx, std::chrono::milliseconds timeout, base::CancelFunc& release,
                         bool& ours) {
  // A caller's own deadline wins even when it is later than the timeout, and a timeout of zero or
  // less sets no bound.
  ours = !ctx.Deadline().has_value() && timeout.count() > 0;
  if (!ours) {
    // grpcUnary calls release on both paths, so it needs a callable here too.
    release = [] {};
    return ctx;
  }
  auto [bounded, cancel] = base::Ctx::WithTimeout(ctx, timeout);
  release = std::move(cancel);
  return bounded;
}

std::optional<base::Error> ownTimeoutError(const base::Ctx& caller, const base::Ctx& bounded, bool ours,
                                           std::chrono::milliseconds timeout, const grpc::Status& st) {
  if (st.ok() ||
      (st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED && st.error_code() != grpc::StatusCode::CANCELLED)) {
    return std::nullopt;
  }
  // The request's one engine deadline, spent by this call or before it.
  if (auto spent = EngineBudgetSpent(caller, st.error_message())) {
    return spent;
  }
  // Only a bound set here that has ended while the caller's context is still live counts as our
  // time-out. If the caller has ended as well, or the engine sent the code by itself,
  // StatusToError words the error instead.
  if (!ours || caller.Err() || !bounded.Err()) {
    return std::nullopt;
  }
  return ToError(GRPCStatusError{static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED),
                                 EngineTimeoutMessage(timeout), {}});
}

std::unique_ptr<GRPCCallContext> authCtx(const base::Ctx& ctx, std::string_view token) {
  return std::make_unique<GRPCCallContext>(ctx, token);
}

GRPCStatusError FromGRPCStatus(const grpc::Status& st) {
  return GRPCStatusError{static_cast<int>(st.error_code()), st.error_message(), st.error_details()};
}

}  // namespace spindrake::vexoapi
