#pragma once

// What every gRPC service of the stand-in does around a call: record it,
// check the bearer token, obey the faults of the controls; and the engine's
// way of failing (a status with an EngineErrorDetail packed in its details).
// A new call starts with
//
//   if (auto st = gate_.Enter(ctx, "/spindrake.v1.FooService/Bar", *req, reply)) {
//     return *st;
//   }

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <string_view>

#include "spindrake/v1/common.pb.h"

namespace spindrake::standin {

struct EngineState;

inline constexpr const char* kGRPCMethod = "POST";

// ASCII blanks trimmed, as the engine trims ids.
std::string TrimBlanks(std::string_view s);

// A failed status; with a detail, the detail travels packed in a
// google.rpc.Status, as the engine sends it.
grpc::Status ErrorStatus(grpc::StatusCode code, const std::string& message,
                         const spindrake::v1::EngineErrorDetail* detail = nullptr);
grpc::Status EngineError(grpc::StatusCode code, spindrake::v1::EngineErrorCode engine_code,
                         const std::string& message, const std::string& session_id = {});

// Recording, authentication and faults, in that order, for every call.
class Gate {
 public:
  explicit Gate(EngineState& st) : st_(st) {}

  // Empty: serve the call. A status: answer with it (a faulted reply is
  // already in `reply` when the status is OK).
  std::optional<grpc::Status> Enter(grpc::ServerContext* ctx, const std::string& path,
                                    const google::protobuf::Message& req, google::protobuf::Message* reply);

 private:
  EngineState& st_;
};

}  // namespace spindrake::standin
