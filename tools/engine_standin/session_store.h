#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::standin {

enum class SessionState { kLive, kEvicted, kUnknown };

// The engine's in-memory sessions. Shared by the HTTP handlers (and later the
// gRPC services); every method is safe to call from any thread.
class SessionStore {
 public:
  // Adds a session from a named fixture under `id` (the fixture's own id when
  // empty) and returns the id.
  base::Result<std::string> AddFromFixture(const std::string& fixture, std::string id = {});
  void Put(const std::string& id, base::Json detail);

  SessionState State(const std::string& id) const;
  // The detail of a live session.
  std::optional<base::Json> Detail(const std::string& id) const;
  // Replaces the detail of a live session; false when it is not live.
  bool Update(const std::string& id, base::Json detail);

  // Drops a live session from memory; later calls for it answer not-cached.
  bool Evict(const std::string& id);

  // The snapshot the engine hands out and takes back on hydrate.
  std::optional<base::Json> Snapshot(const std::string& id) const;
  // Recreates a session from a snapshot; returns its detail.
  base::Result<base::Json> Hydrate(const base::Json& snapshot);

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Json> live_;  // guarded by mu_
  std::set<std::string> evicted_;           // guarded by mu_
};

}  // namespace spindrake::standin
