/*
 * Ties a context's end to httplib's stop() through a small shared hook: callback and destructor
 * take the same mutex, so a stop under way finishes before the guard lets the client go.
 */
#include "vexoapi/http_stop.h"

#include <httplib.h>

#include <mutex>

namespace spindrake::vexoapi {

struct StopClientOnDone::Hook {
  std::mutex mu;
  httplib::Client* client = nullptr;  // guarded by mu; null once the guard let go
};

StopClientOnDone::StopClientOnDone(const base::Ctx& ctx, httplib::Client& client)
    : hook_(std::make_shared<Hook>()) {
  hook_->client = &client;
  // The client is stored before registering, so a callback that runs at once finds it.
  reg_ = ctx.OnDone([hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->client != nullptr) {
      hook->client->stop();
    }
  });
}

StopClientOnDone::~StopClientOnDone() {
  {
    std::lock_guard lock(hook_->mu);
    hook_->client = nullptr;
  }
  reg_ = base::CtxRegistration();
}

}  // namespace spindrake::vexoapi
