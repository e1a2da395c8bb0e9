#pragma once

// A hydrator for tests, in place of the application services' one: it keeps
// the snapshots "persisted" by the test and sends them back to the engine with
// the skip flag, as the real one does.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/gofmt.h"
#include "vexoapi/client.h"

namespace spindrake::vexoapi::testing {

class TestHydrator {
 public:
  explicit TestHydrator(const VexoClient* client) : client_(client) {}

  // Stores the engine's current snapshot of `id`, as the session store does.
  base::Status Persist(const std::string& id) {
    auto resp = client_->get(base::Ctx(), client_->BaseURL + "/v1/process/" + base::PathEscape(id) + "/snapshot");
    if (!resp) {
      return base::Fail(resp.error());
    }
    if (resp->status != 200) {
      return base::Fail(parseAPIError(*resp));
    }
    std::lock_guard lock(mu_);
    snapshots_[id] = resp->body;
    return {};
  }

  // Runs before hydrating (to hold the hydration, or count callers).
  std::function<void(const std::string& id)> before;
  // When set, the hydration fails with this text.
  std::string fail_with;
  // When set, report success without sending anything.
  bool pretend = false;

  int calls() const { return calls_.load(); }
  std::string last_id() const {
    std::lock_guard lock(mu_);
    return last_id_;
  }

  HydratorFunc Func() {
    return [this](const base::Ctx& ctx, const std::string& id) -> base::Status { return Hydrate(ctx, id); };
  }

 private:
  base::Status Hydrate(const base::Ctx& ctx, const std::string& id) {
    ++calls_;
    std::string snapshot;
    {
      std::lock_guard lock(mu_);
      last_id_ = id;
      auto it = snapshots_.find(id);
      if (it == snapshots_.end()) {
        return base::Fail(base::Errorf("load persisted snapshot for {}: not found", base::Quote(id)));
      }
      snapshot = it->second;
    }
    if (before) {
      before(id);
    }
    if (!fail_with.empty()) {
      return base::Fail(fail_with);
    }
    if (pretend) {
      return {};
    }
    auto req = NewRequest(WithSkipAutoHydrate(ctx), "POST", client_->BaseURL + "/v1/process/hydrate", snapshot);
    if (!req) {
      return base::Fail(req.error());
    }
    req->headers.Set("Content-Type", "application/json");
    req->headers.Set("Accept", "application/json");
    auto resp = client_->doWithAutoHydrate(std::move(*req));
    if (!resp) {
      return base::Fail(base::Wrapf(resp.error(), "hydrate session: {}"));
    }
    if (resp->status != 200) {
      return base::Fail(parseAPIError(*resp));
    }
    return {};
  }

  const VexoClient* client_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> snapshots_;  // guarded by mu_
  std::string last_id_;                           // guarded by mu_
  std::atomic<int> calls_{0};
};

}  // namespace spindrake::vexoapi::testing
