#pragma once

// The stand-in's PackService over gRPC, answering through the HTTP routes
// so that both protocols share one in-memory state.

#include <grpcpp/grpcpp.h>

#include <memory>

namespace spindrake::standin {

struct EngineState;

std::unique_ptr<grpc::Service> NewPackService(EngineState& st);

}  // namespace spindrake::standin
