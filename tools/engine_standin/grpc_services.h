#pragma once

// The stand-in's gRPC front end: the standard health service, EngineService
// and the SessionService calls served so far, over connections the port
// multiplexer hands in. Every call needs the bearer token, is recorded in
// the controls (method "POST", path "/<package>.<Service>/<Method>", body the
// request as protobuf JSON) and obeys their faults (engine_standin/grpc_gate.h).
// A further service is a grpc::Service subclass whose calls start with
// Gate::Enter, added to the list in GRPCFrontEnd::Start.

#include <memory>

#include "base/error.h"

namespace spindrake::standin {

struct EngineState;

inline constexpr const char* kStandinEngineName = "spin-drake-engine";
inline constexpr const char* kStandinCommit = "5f3c2a9e81b04d7c6e2f1a0b9c8d7e6f5a4b3c2d";
inline constexpr const char* kStandinBuildDate = "2024-01-15T00:00:00Z";

class GRPCFrontEnd {
 public:
  static base::Result<std::unique_ptr<GRPCFrontEnd>> Start(EngineState& state);
  ~GRPCFrontEnd();
  GRPCFrontEnd(const GRPCFrontEnd&) = delete;
  GRPCFrontEnd& operator=(const GRPCFrontEnd&) = delete;

  // Serves one accepted HTTP/2 connection; takes ownership of `fd`.
  void AddConnection(int fd);
  // Ends every connection and waits for running calls; safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit GRPCFrontEnd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace spindrake::standin
