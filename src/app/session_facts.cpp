/*
 * Keeps per-session facts in shared records that a map finds by id and a list orders by use, both
 * guarded by one mutex. Public methods take the mutex and work through the Locked helpers, which
 * must not take it again. Lookups through findLocked move the record to the front, so even const
 * readers change the order. Changes that can add a record or bytes end in evictLocked, which first
 * clears viewer bytes from the back and then drops whole records. Cancel functions are called with
 * the mutex released.
 */
#include "app/session_facts.h"

#include <algorithm>

namespace spindrake::app {

SessionFactsCache::RecordPtr SessionFactsCache::findLocked(std::string_view id) const {
  auto it = byID_.find(id);
  if (it == byID_.end()) {
    return nullptr;
  }
  // Splicing moves the node without invalidating iterators, so the record's own lru iterator still
  // points at it.
  lru_.splice(lru_.begin(), lru_, it->second->lru);
  return it->second;
}

SessionFactsCache::RecordPtr SessionFactsCache::findOrMakeLocked(std::string_view id) {
  if (RecordPtr r = findLocked(id)) {
    return r;
  }
  auto r = std::make_shared<Record>();
  r->ids.emplace_back(id);
  lru_.push_front(r);
  r->lru = lru_.begin();
  byID_.emplace(std::string(id), r);
  return r;
}

void SessionFactsCache::dropLocked(const RecordPtr& r) {
  // Held here: erasing the last map entry would otherwise free the record
  // under our feet.
  RecordPtr keep = r;
  setBytesLocked(*keep, nullptr);
  for (const std::string& id : keep->ids) {
    byID_.erase(id);
  }
  lru_.erase(keep->lru);
}

void SessionFactsCache::setBytesLocked(Record& r, std::shared_ptr<const std::string> bytes) {
  // The old size comes off before the new one is added, so bytes_ stays the sum of the held
  // buffers: replacing 10 bytes with 4 when bytes_ is 30 gives 24.
  if (r.facts.viewerBytes) {
    bytes_ -= r.facts.viewerBytes->size();
  }
  if (bytes && bytes->size() > budget_) {
    bytes = nullptr;
  }
  if (bytes) {
    bytes_ += bytes->size();
  }
  r.facts.viewerBytes = std::move(bytes);
}

void SessionFactsCache::evictLocked() {
  // Only the bytes go here; the records stay with their other facts. With a budget of 100 and
  // buffers of 60, 30 and 40 from newest to oldest, clearing the 40 leaves 90 and the walk stops.
  for (auto it = lru_.rbegin(); bytes_ > budget_ && it != lru_.rend(); ++it) {
    setBytesLocked(**it, nullptr);
  }
  // A record whose program is being generated keeps its place: its cancel
  // function is what lets the next run stop it.
  auto it = lru_.end();
  while (lru_.size() > maxRecords_ && it != lru_.begin()) {
    --it;
    if ((*it)->generation != 0) {
      continue;
    }
    RecordPtr victim = *it;
    // Stepping past the victim first keeps the iterator valid when dropLocked erases its node; the
    // next pass steps back to the record before it.
    it = std::next(it);
    dropLocked(victim);
  }
}

void SessionFactsCache::Remember(const std::vector<std::string>& ids, SessionFacts facts) {
  if (ids.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (auto it = byID_.find(id); it != byID_.end()) {
      dropLocked(it->second);
    }
  }
  auto r = std::make_shared<Record>();
  r->ids = ids;
  // Taken out before the facts move in, so setBytesLocked sees a record without bytes and does not
  // subtract a size that was never added.
  std::shared_ptr<const std::string> bytes = std::move(facts.viewerBytes);
  r->facts = std::move(facts);
  lru_.push_front(r);
  r->lru = lru_.begin();
  for (const std::string& id : ids) {
    byID_.emplace(id, r);
  }
  setBytesLocked(*r, std::move(bytes));
  evictLocked();
}

std::optional<SessionFacts> SessionFactsCache::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  RecordPtr r = findLocked(id);
  if (!r) {
    return std::nullopt;
  }
  return r->facts;
}

std::shared_ptr<const std::string> SessionFactsCache::ViewerBytes(std::string_view id) const {
  std::lock_guard lock(mu_);
  RecordPtr r = findLocked(id);
  // The caller's share keeps the bytes alive if they are evicted later.
  return r ? r->facts.viewerBytes : nullptr;
}

bool SessionFactsCache::Is2DVector(std::string_view id) const {
  std::lock_guard lock(mu_);
  RecordPtr r = findLocked(id);
  return r && r->facts.is2DVector;
}

std::string SessionFactsCache::UploadName(std::string_view id) const {
  std::lock_guard lock(mu_);
  RecordPtr r = findLocked(id);
  return r ? r->facts.uploadName : std::string();
}

void SessionFactsCache::MarkVector(std::string_view id) {
  std::lock_guard lock(mu_);
  findOrMakeLocked(id)->facts.is2DVector = true;
  evictLocked();
}

void SessionFactsCache::KeepViewerBytes(std::string_view id, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mu_);
  setBytesLocked(*findOrMakeLocked(id), std::move(bytes));
  evictLocked();
}

void SessionFactsCache::SetSampleSheetSize(std::string_view id, SheetSize size) {
  std::lock_guard lock(mu_);
  findOrMakeLocked(id)->facts.sampleSheetSize = size;
  evictLocked();
}

std::optional<SheetSize> SessionFactsCache::TakeSampleSheetSize(std::string_view id) {
  std::lock_guard lock(mu_);
  RecordPtr r = findLocked(id);
  if (!r) {
    return std::nullopt;
  }
  return std::exchange(r->facts.sampleSheetSize, std::nullopt);
}

void SessionFactsCache::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) {
    dropLocked(it->second);
  }
}

std::pair<base::Ctx, base::CancelFunc> SessionFactsCache::BeginGeneration(const base::Ctx& parent,
                                                                         std::string_view id) {
  auto [ctx, cancel] = base::Ctx::WithCancel(parent);
  base::CancelFunc previous;
  std::uint64_t generation = 0;
  {
    // The previous run is taken out and this one put in under one lock, so
    // the run kept last is the one found next.
    std::lock_guard lock(mu_);
    RecordPtr r = findOrMakeLocked(id);
    // Numbering starts at 1, which leaves 0 to mean no run. The number is set on the record before
    // evictLocked runs, since a record just made could otherwise be dropped there.
    generation = ++generations_;
    previous = std::exchange(r->cancel, cancel);
    r->generation = generation;
    evictLocked();
  }
  if (previous) {
    previous();
  }
  // The function holds this, so the cache must outlive it. If run 5 was replaced by run 6, the end
  // of run 5 finds 6 on the record and leaves its cancel function alone.
  base::CancelFunc done = [this, id = std::string(id), generation, cancel]() {
    cancel();
    std::lock_guard lock(mu_);
    auto it = byID_.find(id);
    if (it != byID_.end() && it->second->generation == generation) {
      it->second->generation = 0;
      it->second->cancel = nullptr;
    }
  };
  return {ctx, done};
}

void SessionFactsCache::CancelGeneration(std::string_view id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) {
      return;
    }
    cancel = std::exchange(it->second->cancel, nullptr);
    it->second->generation = 0;
  }
  if (cancel) {
    cancel();
  }
}

std::size_t SessionFactsCache::PendingGenerationsForTest() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(lru_.begin(), lru_.end(), [](const RecordPtr& r) { return r->generation != 0; }));
}

std::size_t SessionFactsCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t SessionFactsCache::byteSize() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void SessionFactsCache::SetByteBudgetForTest(std::size_t budget) {
  std::lock_guard lock(mu_);
  budget_ = budget;
  evictLocked();
}

void SessionFactsCache::SetMaxRecordsForTest(std::size_t max) {
  std::lock_guard lock(mu_);
  maxRecords_ = max;
  evictLocked();
}

}  // namespace spindrake::app
