#pragma once

// The engine client the application shares, and the copy made for each
// caller, which carries the caller's sign-in token, guest id and address.

#include <chrono>
#include <memory>
#include <string>

#include "app/caller.h"
#include "base/error.h"

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::app {

inline const base::ErrorClass ErrEngineClientNotConfigured{"vexoapi client is not configured"};

class EngineClients {
 public:
  // `shared` may be absent (tests of pages and stores alone). A client that
  // tells the engine no build date yet is given `buildDate`.
  explicit EngineClients(std::shared_ptr<vexoapi::VexoClient> shared, const std::string& buildDate = {});
  ~EngineClients();
  EngineClients(const EngineClients&) = delete;
  EngineClients& operator=(const EngineClients&) = delete;

  const std::shared_ptr<vexoapi::VexoClient>& shared() const { return shared_; }
  bool configured() const { return shared_ != nullptr; }

  // The shared client carrying the caller's identity; it shares the shared
  // one's transport, hydrator and caches. Fails with
  // ErrEngineClientNotConfigured without a shared client.
  base::Result<vexoapi::VexoClient> clientFor(const CallerIdentity& identity) const;
  base::Result<vexoapi::VexoClient> clientFor(const Caller& caller) const;

  // The bound on one engine call (the engine client's time-out, also
  // without a client), which a request's one deadline is made of.
  std::chrono::milliseconds callTimeout() const;
  // The engine's address as the pages show it; empty without a client.
  std::string baseURL() const;

 private:
  std::shared_ptr<vexoapi::VexoClient> shared_;
};

}  // namespace spindrake::app
