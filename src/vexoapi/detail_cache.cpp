/*
 * Looks up a reply by session and form, and decodes it only when its bytes differ from the kept
 * ones. Each map entry holds an iterator to its key in the recency list, so a hit moves to the
 * front without a search. The map, the list and the byte total describe the same entries and must
 * change together under one hold of mu_.
 */
#include "vexoapi/detail_cache.h"

#include <iterator>
#include <utility>

#include "base/text_space.h"

#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

// The trimmed id first, so that every form of a session sorts together.
std::string SessionDetailCache::keyOf(std::string_view id, std::string_view form) {
  std::string key(base::TrimSpace(id));
  // The NUL ends the id, so the prefix for session "a" does not match the keys of session "ab";
  // Forget relies on this.
  key.push_back('\0');
  key.append(form);
  return key;
}

base::Result<SessionDetailCache::Detail> SessionDetailCache::Decode(std::string_view id, std::string_view form,
                                                                    std::string bytes, const Decoder& decode) {
  return DecodeAs<SessionDetailResponse>(id, form, std::move(bytes), decode);
}

base::Result<SessionDetailCache::Any> SessionDetailCache::decodeAny(
    std::string_view id, std::string_view form, std::string bytes,
    const std::function<base::Result<Any>(std::string_view)>& decode) {
  const std::string key = keyOf(id, form);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.bytes == bytes) {
      // Splicing relinks the node without copying it, so the iterator stored in the entry stays
      // valid.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.value;
    }
  }
  // Decoded without the lock: other sessions' pages go on meanwhile.
  auto decoded = decode(bytes);
  // The entry is looked up again because another thread may have added, replaced or dropped it
  // during the decode.
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (!decoded) {
    if (it != entries_.end()) {
      eraseLocked(it);
    }
    return base::Fail(decoded.error());
  }
  Any value = std::move(*decoded);
  // A reply larger than the whole budget would push out every entry, itself included. It is
  // returned unkept, and the outdated entry goes.
  if (bytes.size() > budget_) {
    if (it != entries_.end()) {
      eraseLocked(it);
    }
    return value;
  }
  if (it == entries_.end()) {
    lru_.push_front(key);
    it = entries_.emplace(key, Entry{.bytes = {}, .value = nullptr, .lru = lru_.begin()}).first;
  } else {
    // The old size leaves the total before the new one is added: replacing 100 bytes by 150 adds
    // 50.
    bytes_ -= it->second.bytes.size();
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  bytes_ += bytes.size();
  it->second.bytes = std::move(bytes);
  it->second.value = value;
  evictLocked();
  return value;
}

void SessionDetailCache::Forget(std::string_view id) {
  const std::string prefix = keyOf(id, "");
  std::lock_guard lock(mu_);
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.starts_with(prefix)) {
    auto next = std::next(it);
    eraseLocked(it);
    it = next;
  }
}

void SessionDetailCache::eraseLocked(std::map<std::string, Entry, std::less<>>::iterator it) {
  bytes_ -= it->second.bytes.size();
  // The list node goes first, while the map entry that holds its iterator still exists.
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void SessionDetailCache::evictLocked() {
  while (!lru_.empty() && (entries_.size() > maxEntries_ || bytes_ > budget_)) {
    eraseLocked(entries_.find(lru_.back()));
  }
}

std::size_t SessionDetailCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t SessionDetailCache::byteSize() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void SessionDetailCache::SetLimitsForTest(std::size_t maxEntries, std::size_t byteBudget) {
  std::lock_guard lock(mu_);
  maxEntries_ = maxEntries;
  budget_ = byteBudget;
  evictLocked();
}

}  // namespace spindrake::vexoapi
