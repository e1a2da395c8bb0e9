/*
 * Runs the common steps ahead of a gRPC call and builds failure statuses. The gate records the
 * request, checks the token and then applies a fault if the controls have one for that path. A
 * fault may delay the call, fail it, replace its reply, or combine a delay with either. The
 * helpers trim ids and pack an engine error detail into the status.
 */
#include "engine_standin/grpc_gate.h"

#include <google/protobuf/util/json_util.h>

#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "google/rpc/status.pb.h"

namespace spindrake::standin {

namespace pb = spindrake::v1;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) {
    return {};
  }
  // For "  ab " the first non-blank is at 2 and the last at 3, giving length 2; the last search
  // cannot fail once the first has succeeded.
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

Status ErrorStatus(StatusCode code, const std::string& message, const pb::EngineErrorDetail* detail) {
  if (detail == nullptr) {
    return Status(code, message);
  }
  google::rpc::Status packed;
  packed.set_code(static_cast<int>(code));
  packed.set_message(message);
  // The code and message are repeated inside the packed status, so its bytes are complete when a
  // client decodes them separately.
  packed.add_details()->PackFrom(*detail);
  return Status(code, message, packed.SerializeAsString());
}

Status EngineError(StatusCode code, pb::EngineErrorCode engine_code, const std::string& message,
                   const std::string& session_id) {
  pb::EngineErrorDetail d;
  d.set_code(engine_code);
  d.set_message(message);
  if (!session_id.empty()) {
    d.set_session_id(session_id);
  }
  return ErrorStatus(code, message, &d);
}

std::optional<Status> Gate::Enter(ServerContext* ctx, const std::string& path, const google::protobuf::Message& req,
                                  google::protobuf::Message* reply) {
  // Recording comes before the token check, so refused calls are recorded as well.
  RecordedRequest rec;
  rec.method = kGRPCMethod;
  rec.path = path;
  (void)google::protobuf::util::MessageToJsonString(req, &rec.body);
  std::string authorization;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    // By gRPC convention keys ending in "-bin" hold binary values, which are kept out of the
    // recorded headers.
    if (key.ends_with("-bin")) {
      continue;
    }
    std::string value(v.data(), v.size());
    if (key == "authorization") {
      authorization = value;
    }
    rec.headers.emplace(std::move(key), std::move(value));
  }
  rec.remote_addr = ctx->peer();
  st_.controls.Record(std::move(rec));

  // A refused call returns before a fault is taken for it.
  if (!st_.Authorized(authorization)) {
    return Status(StatusCode::UNAUTHENTICATED, "missing or invalid engine token");
  }
  auto fault = st_.controls.TakeFault(kGRPCMethod, path);
  if (!fault) {
    return std::nullopt;
  }
  if (fault->delay.count() > 0 && !st_.controls.Sleep(fault->delay)) {
    return Status(StatusCode::UNAVAILABLE, "engine shutting down");
  }
  // An error code takes precedence over a canned reply when a fault carries both.
  if (fault->grpc_code) {
    if (!fault->engine_detail) {
      return ErrorStatus(static_cast<StatusCode>(*fault->grpc_code), fault->grpc_message);
    }
    pb::EngineErrorDetail detail;
    if (!google::protobuf::util::JsonStringToMessage(base::DumpJSON(*fault->engine_detail), &detail).ok()) {
      return Status(StatusCode::INTERNAL, "stand-in: engine_detail is not an EngineErrorDetail");
    }
    return ErrorStatus(static_cast<StatusCode>(*fault->grpc_code), fault->grpc_message, &detail);
  }
  if (fault->grpc_reply) {
    reply->Clear();
    if (!google::protobuf::util::JsonStringToMessage(base::DumpJSON(*fault->grpc_reply), reply).ok()) {
      return Status(StatusCode::INTERNAL, "stand-in: grpc_reply does not fit the reply message");
    }
    return Status::OK;
  }
  // The fault held at most a delay, so the call is now served normally.
  return std::nullopt;
}

}  // namespace spindrake::standin
