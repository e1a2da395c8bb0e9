#pragma once

// The feature, G-code, geometry and pack services of the stand-in answer
// through its HTTP routes, so that both protocols work on one in-memory
// state with one set of rules: a gRPC call becomes the route's request, and
// the route's failure becomes the engine's gRPC failure.

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace spindrake::standin {

struct EngineState;

struct RouteReply {
  int status = 0;
  std::string body;
  std::optional<base::Json> json;  // the body when it is JSON
};

// `path` is unescaped segments joined by "/" after "/v1/"; each segment is
// escaped here.
RouteReply CallRoute(EngineState& st, const std::string& method, const std::vector<std::string>& segments,
                     const std::map<std::string, std::string>& query = {}, const std::string& body = {});

// OK for a 2xx reply; otherwise the engine's status with its detail (410
// not-cached, 404 not found, 409 keep-out with its collisions, ...).
grpc::Status StatusOfRoute(const RouteReply& r, const std::string& session_id = {});

// The session detail the engine now holds, as JSON bytes; not-live answers
// as a failed status.
grpc::Status DetailBytes(EngineState& st, const std::string& session_id, std::string* out);

// A protocol message as JSON with its original field names.
base::Json MessageJSON(const google::protobuf::Message& m);

}  // namespace spindrake::standin
