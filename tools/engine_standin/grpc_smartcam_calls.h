#pragma once

// The stand-in's SmartCamService: the fixed plan for a live session, with
// the request echoed under "received" as protocol JSON that leaves unset
// fields out, so a test sees exactly which fields were on the wire.

#include <memory>

namespace grpc {
class Service;
}

namespace spindrake::standin {

struct EngineState;

std::unique_ptr<grpc::Service> NewSmartCamService(EngineState& st);

}  // namespace spindrake::standin
