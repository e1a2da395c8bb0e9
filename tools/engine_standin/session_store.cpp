#include "engine_standin/session_store.h"

#include "engine_standin/fixtures.h"

namespace spindrake::standin {

namespace {

// Blanks as the engine's ids and tokens are trimmed of (ASCII white space).
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

}  // namespace

base::Result<std::string> SessionStore::AddFromFixture(const std::string& fixture, std::string id) {
  const auto& all = EmbeddedFixtures();
  auto it = all.find(fixture);
  if (it == all.end()) {
    return base::Fail(base::Errorf("unknown fixture {}", fixture));
  }
  auto detail = base::ParseJSON(it->second);
  if (!detail || !detail->is_object()) {
    return base::Fail(base::Errorf("fixture {} is not a JSON object", fixture));
  }
  if (id.empty()) {
    id = detail->value("process_id", fixture);
  }
  (*detail)["process_id"] = id;
  Put(id, std::move(*detail));
  return id;
}

void SessionStore::Put(const std::string& id, base::Json detail) {
  std::lock_guard lock(mu_);
  live_[id] = std::move(detail);
  evicted_.erase(id);
}

SessionState SessionStore::State(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (live_.contains(id)) {
    return SessionState::kLive;
  }
  return evicted_.contains(id) ? SessionState::kEvicted : SessionState::kUnknown;
}

std::optional<base::Json> SessionStore::Detail(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool SessionStore::Update(const std::string& id, base::Json detail) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return false;
  }
  it->second = std::move(detail);
  return true;
}

bool SessionStore::Evict(const std::string& id) {
  std::lock_guard lock(mu_);
  if (live_.erase(id) == 0) {
    return false;
  }
  evicted_.insert(id);
  return true;
}

std::optional<base::Json> SessionStore::Snapshot(const std::string& id) const {
  auto detail = Detail(id);
  if (!detail) {
    return std::nullopt;
  }
  return base::Json{{"snapshot_version", 1}, {"process_id", id}, {"detail", std::move(*detail)}};
}

base::Result<base::Json> SessionStore::Hydrate(const base::Json& snapshot) {
  if (!snapshot.is_object()) {
    return base::Fail("snapshot must be a JSON object");
  }
  auto pid = snapshot.find("process_id");
  if (pid == snapshot.end() || !pid->is_string() || TrimBlanks(pid->get<std::string>()).empty()) {
    return base::Fail("snapshot has no process_id");
  }
  std::string id(TrimBlanks(pid->get<std::string>()));
  auto detail = snapshot.find("detail");
  if (detail == snapshot.end() || !detail->is_object()) {
    return base::Fail("snapshot has no session detail");
  }
  base::Json d = *detail;
  d["process_id"] = id;
  Put(id, d);
  return d;
}

}  // namespace spindrake::standin
