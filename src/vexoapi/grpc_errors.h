#pragma once

// gRPC failures as APIError, the same record the HTTP road gives, and the
// hydrate-and-retry of calls about one session. No grpcpp here: a failed
// call's status travels as a GRPCStatusError payload (grpc_call.h builds it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "spindrake/v1/common.pb.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/executor.h"

namespace spindrake::vexoapi {

// A gRPC status as a value: the standard code number, the message and the
// serialized google.rpc.Status of the "grpc-status-details-bin" trailer.
struct GRPCStatusError {
  int code = 0;
  std::string message;
  std::string details;
};

// An error value carrying `st`; its text reads like Go's status error
// ("rpc error: code = NotFound desc = ...").
base::Error ToError(GRPCStatusError st);

// The standard name of a gRPC code as the Go library spells it
// ("Canceled", "InvalidArgument", "Code(17)").
std::string GRPCCodeName(int code);

// Every gRPC failure as an APIError: an APIError anywhere in the chain comes
// back as itself; a status by its detail or its code; a cancelled or expired
// context as 499/504. Any other error passes unchanged. An empty error, or a
// status OK, gives an empty error.
base::Error mapGRPCError(const base::Error& err);

// The first EngineErrorDetail packed in the status details, if any. A packed
// detail that does not decode is logged and skipped.
std::optional<spindrake::v1::EngineErrorDetail> extractEngineErrorDetail(const GRPCStatusError& st);

APIError apiErrorFromEngineDetail(const GRPCStatusError& st, const spindrake::v1::EngineErrorDetail& detail);
APIError apiErrorFromGRPCStatus(const GRPCStatusError& st);

std::vector<KeepOutCollisionDiagnostic> keepOutCollisionsFromProto(
    const google::protobuf::RepeatedPtrField<spindrake::v1::KeepOutCollisionDiagnostic>& list);

namespace grpc_detail {

struct RetryDecision {
  base::Error mapped;  // the first attempt's error, mapped
  bool retry = false;  // the session was hydrated: run the call once more
};

// After a failed first attempt: maps the error and, when it is the
// not-cached answer and hydration is allowed, hydrates once (shared single
// flight) and asks for a retry. A failed hydration is logged.
RetryDecision AfterFirstFailure(const base::Ctx& ctx, const VexoClient* client, std::string_view session_id,
                                const base::Error& err);

}  // namespace grpc_detail

// Runs `call` (a function of a base::Ctx returning base::Result<T>) and, when
// the engine says the session is not cached, hydrates it once and repeats the
// call once with the skip flag. Failures come back mapped. T may be a unary
// reply or an open server stream.
template <class F>
auto callWithHydrateRetry(const base::Ctx& ctx, const VexoClient* client, std::string_view session_id, F&& call)
    -> std::invoke_result_t<F&, const base::Ctx&> {
  using R = std::invoke_result_t<F&, const base::Ctx&>;
  R first = call(ctx);
  if (first) {
    return first;
  }
  grpc_detail::RetryDecision d = grpc_detail::AfterFirstFailure(ctx, client, session_id, first.error());
  if (!d.retry) {
    return R(std::unexpected(std::move(d.mapped)));
  }
  R second = call(WithSkipAutoHydrate(ctx));
  if (second) {
    return second;
  }
  return R(std::unexpected(mapGRPCError(second.error())));
}

}  // namespace spindrake::vexoapi
