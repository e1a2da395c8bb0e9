#include "app/engine_clients.h"

#include "vexoapi/client.h"

namespace spindrake::app {

// Holds the engine client that the application shares and derives a copy for each caller from it
// through WithAuth. Without a shared client, clientFor fails with an error, while the time-out and
// address fall back to a default and an empty string.
EngineClients::EngineClients(std::shared_ptr<vexoapi::VexoClient> shared, const std::string& buildDate)
    : shared_(std::move(shared)) {
  // The date is written into the shared object itself, so its other holders see it too; a date
  // already set is kept.
  if (shared_ && shared_->BuildDate.empty()) {
    shared_->BuildDate = buildDate;
  }
}

EngineClients::~EngineClients() = default;

base::Result<vexoapi::VexoClient> EngineClients::clientFor(const CallerIdentity& identity) const {
  if (!shared_) {
    return base::Fail(base::Error(ErrEngineClientNotConfigured));
  }
  return shared_->WithAuth(identity.sessionToken, identity.guestSessionID, identity.clientIP);
}

base::Result<vexoapi::VexoClient> EngineClients::clientFor(const Caller& caller) const {
  return clientFor(caller.identity);
}

std::chrono::milliseconds EngineClients::callTimeout() const {
  return shared_ ? shared_->CallTimeout() : std::chrono::milliseconds(vexoapi::kEngineHTTPTimeout);
}

std::string EngineClients::baseURL() const { return shared_ ? shared_->BaseURL : std::string(); }

}  // namespace spindrake::app
