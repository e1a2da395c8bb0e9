#pragma once

// The stand-in's ParametricService (see parametric_export.h for what it
// does with a request). A session reply leaves response_json empty, as the
// engine does, so the client writes the session JSON itself.

#include <memory>

namespace grpc {
class Service;
}

namespace spindrake::standin {

struct EngineState;

std::unique_ptr<grpc::Service> NewParametricService(EngineState& st);

}  // namespace spindrake::standin
