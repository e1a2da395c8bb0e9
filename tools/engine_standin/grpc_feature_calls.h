#pragma once

// The stand-in's FeatureService over gRPC, answering through the HTTP routes
// so that both protocols share one in-memory state.

#include <grpcpp/grpcpp.h>

#include <memory>

namespace spindrake::standin {

struct EngineState;

std::unique_ptr<grpc::Service> NewFeatureService(EngineState& st);

}  // namespace spindrake::standin
