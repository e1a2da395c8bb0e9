#pragma once

// The loopback gRPC connection to the engine. This header stays free of
// grpcpp; wrappers that make calls include vexoapi/grpc_call.h for the stubs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "vexoapi/engine_health.h"

namespace spindrake::vexoapi {

inline constexpr int kGRPCStreamWindowBytes = 8 * 1024 * 1024;
inline constexpr int kGRPCConnectionWindowBytes = 16 * 1024 * 1024;
inline constexpr int kGRPCMaxMessageBytes = 64 * 1024 * 1024;
// Connections to the engine. One connection's frames are read and handled
// one call at a time, so under many concurrent calls (a page viewed by many
// at once, each bringing a large detail) a few connections answer sooner.
inline constexpr int kEngineConnections = 4;

// A few connections (plaintext HTTP/2, loopback only), each with one client
// per engine service, and the bearer token every call carries. Built once
// per engine launch, then only read: safe for concurrent calls from any
// thread.
class GRPCBackend {
 public:
  struct Stubs;  // vexoapi/grpc_call.h

  ~GRPCBackend();
  GRPCBackend(const GRPCBackend&) = delete;
  GRPCBackend& operator=(const GRPCBackend&) = delete;

  // The validated "host:port" target.
  const std::string& TargetAddr() const { return target_; }
  // The trimmed bearer token; empty means calls carry no authorization.
  const std::string& AuthToken() const { return token_; }

  // Closes the connections; later calls fail as uninitialised. Safe to call
  // more than once.
  base::Status Close();

  // The standard health Check (empty `service` for the whole server); 5 s
  // when ctx has no deadline. Anything but SERVING is an error.
  base::Status CheckHealth(const base::Ctx& ctx, std::string_view service) const;

  // The engine's identity from EngineService.GetEngineInfo; 5 s when ctx has
  // no deadline.
  base::Result<EngineHealth> GetEngineHealth(const base::Ctx& ctx) const;

  // The service clients of the next connection in turn, shared with the
  // caller for the length of a call; null after Close.
  std::shared_ptr<const Stubs> stubs() const;

 private:
  friend base::Result<std::unique_ptr<GRPCBackend>> DialGRPCBackend(const base::Ctx&, std::string_view,
                                                                    std::string_view);
  GRPCBackend(std::string target, std::string token, std::shared_ptr<const Stubs> stubs);

  const std::string target_;
  const std::string token_;
  mutable std::mutex mu_;
  std::shared_ptr<const Stubs> stubs_;  // guarded by mu_
  std::vector<std::shared_ptr<const Stubs>> extra_;  // guarded by mu_; the other connections
  mutable std::size_t next_ = 0;                      // guarded by mu_
};

// The normalised "host:port" of a loopback address ("localhost" becomes
// 127.0.0.1, IPv6 in brackets), or why it is refused.
base::Result<std::string> validateLoopbackGRPCAddr(std::string_view address);

// Sets up the gRPC library (its threads and plugins, some 20 ms), so that a
// later dial does not pay for it. Safe from any thread, and more than once.
void PrepareGRPC();

// Connects to a loopback engine and proves the connection with a health
// check. A backend that fails the check is closed, never returned.
base::Result<std::unique_ptr<GRPCBackend>> DialGRPCBackend(const base::Ctx& ctx, std::string_view address,
                                                           std::string_view token);

}  // namespace spindrake::vexoapi
