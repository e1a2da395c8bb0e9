#pragma once

// Starts the engine as a child process, waits for its ready line, dials it
// over loopback gRPC and hands back the running engine; Close stops it.
// No grpcpp here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "platform/env.h"
#include "platform/process.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/engine_options.h"
#include "vexoapi/grpc_backend.h"

namespace spindrake::vexoapi {

class boundedTailBuffer;

inline constexpr std::string_view kEngineReadyMarker = "SPINDRAKE_ENGINE_READY";

// A running engine. Owned by the caller of EnsureEngine; every field is
// written before the handle is returned and only read afterwards.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  std::unique_ptr<platform::Process> Cmd;
  bool Reused = false;  // never set by the supervised launch
  bool Ready = false;
  std::string APIURL;   // "http://" + GRPCAddr
  bool VersionMismatch = false;  // never set by the supervised launch
  std::optional<EngineHealth> Health;
  std::string AuthToken;  // secret: never log it
  std::string GRPCAddr;   // "127.0.0.1:<port>"
  std::string Protocol;
  std::unique_ptr<vexoapi::GRPCBackend> GRPCBackend;
  // Write end of the engine's standard input (owned by Cmd); null when detached.
  platform::PipeEnd* StdinLifeline = nullptr;

  // Closes the gRPC connection, then the lifeline; waits up to 3 s for the
  // exit, then kills and waits. Runs once: a concurrent caller waits for the
  // first to finish, and later calls return no error.
  base::Status Close();

  // Kept alive as long as the engine may write its standard error.
  std::shared_ptr<boundedTailBuffer> stderrTail;

 private:
  base::Status closeBody();
  std::once_flag closeOnce_;
};

// Close on a handle that may be absent (no error then).
base::Status CloseEngineHandle(EngineHandle* handle);

// Warns about the deprecated EngineMode "legacy", then EnsureSupervisedEngine.
base::Result<std::unique_ptr<EngineHandle>> EnsureEngine(const base::Ctx& ctx, const EngineOptions& options);
base::Result<std::unique_ptr<EngineHandle>> EnsureSupervisedEngine(const base::Ctx& ctx,
                                                                   const EngineOptions& options);

// Warns about SPINDRAKE_ENGINE=legacy; always "supervised". An empty lookup
// reads the process environment.
std::string ResolveEngineMode(const platform::EnvLookup& lookup);

struct ReadyLine {
  std::int64_t port = 0;
  std::string protocol;
};
// The ready line "SPINDRAKE_ENGINE_READY {"port":N,"protocol":"..."}", or
// nothing when `line` is any other output.
std::optional<ReadyLine> parseEngineReadyLine(std::string_view line);

// The engine's command-line arguments: "--port" N, plus "--no-stdin-lifeline"
// when detached.
std::vector<std::string> engineLaunchArgs(const EngineOptions& options);

}  // namespace spindrake::vexoapi
