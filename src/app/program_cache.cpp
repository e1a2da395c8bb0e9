/*
 * Keeps programs and archive bytes in one map, told apart by key prefix, behind a single mutex.
 * The map, the recency list and the session index describe the same entries, so keepLocked and
 * eraseLocked change all three together with the byte total. A caller takes a ticket from Begin,
 * fetches, then offers the result with that ticket. Tickets and forget times come from one
 * counter, which lets staleLocked tell whether the session was forgotten after the fetch began.
 */
#include "app/program_cache.h"

#include <utility>

#include "base/sha256.h"

namespace spindrake::app {

namespace {

// Sessions remembered as forgotten; past this the memory is dropped whole
// and every fill begun before is refused instead.
constexpr std::size_t kMostForgottenSessions = 4096;

// The pieces "ab" and "c" feed "2:ab1:c", while "a" and "bc" feed "1:a2:bc", so the digests differ
// although the joined text is the same.
void hashPiece(base::SHA256Stream& h, std::string_view piece) {
  // The length first, so that pieces cannot run into each other.
  h.Update(std::to_string(piece.size()));
  h.Update(":");
  h.Update(piece);
}

}  // namespace

std::shared_ptr<const KeptProgram> KeptProgram::Make(std::string gcodeID, std::string sessionID, std::string gcode,
                                                     std::vector<vexoapi::GCodeFileDetail> files) {
  auto p = std::make_shared<KeptProgram>();
  base::SHA256Stream h;
  // Hashing comes before the moves below, which empty the arguments. The ids are left out, so
  // equal content gives an equal tag under different ids.
  hashPiece(h, gcode);
  for (const vexoapi::GCodeFileDetail& f : files) {
    hashPiece(h, f.Name);
    hashPiece(h, f.GCode);
  }
  p->tag = h.Hex().substr(0, 32);
  p->gcodeID = std::move(gcodeID);
  p->sessionID = std::move(sessionID);
  p->gcode = std::move(gcode);
  p->files = std::move(files);
  return p;
}

std::size_t KeptProgram::byteSize() const {
  std::size_t n = gcode.size() + gcodeID.size() + sessionID.size();
  for (const vexoapi::GCodeFileDetail& f : files) {
    n += f.Name.size() + f.GCode.size();
  }
  return n;
}

ProgramCache::Ticket ProgramCache::Begin() const {
  std::lock_guard lock(mu_);
  // Advancing the counter gives a ticket above every earlier forget. With ticket 5 and a forget at
  // 6 the fill is stale; a ticket of 7 taken afterwards is good.
  return ++clock_;
}

const ProgramCache::Entry* ProgramCache::findLocked(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return nullptr;
  }
  // A hit becomes the most recent even through a const lookup. Splicing moves the node without
  // invalidating the iterator stored in the entry.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return &it->second;
}

bool ProgramCache::staleLocked(std::string_view sessionID, Ticket ticket) const {
  if (ticket <= forgottenFloor_) {
    return true;
  }
  auto it = forgotten_.find(sessionID);
  return it != forgotten_.end() && it->second >= ticket;
}

std::shared_ptr<const KeptProgram> ProgramCache::FindProgram(std::string_view gcodeID) const {
  std::lock_guard lock(mu_);
  const Entry* e = findLocked("program\n" + std::string(gcodeID));
  return e != nullptr ? e->program : nullptr;
}

void ProgramCache::KeepProgram(std::shared_ptr<const KeptProgram> program, Ticket ticket) {
  if (!program || program->sessionID.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  if (staleLocked(program->sessionID, ticket)) {
    return;
  }
  Entry e;
  e.sessionID = program->sessionID;
  e.bytes = program->byteSize();
  // The key, session and size are read before the program is moved into the entry.
  std::string key = "program\n" + program->gcodeID;
  e.program = std::move(program);
  keepLocked(std::move(key), std::move(e));
}

std::shared_ptr<const KeptBytes> ProgramCache::FindBytes(std::string_view key, std::string_view condition) const {
  std::lock_guard lock(mu_);
  const Entry* e = findLocked(key);
  // Another condition is a miss, but the entry stays until it is replaced, evicted or forgotten.
  return e != nullptr && e->condition == condition ? e->kept : nullptr;
}

void ProgramCache::KeepBytes(std::string key, std::string sessionID, std::string condition,
                             std::shared_ptr<const KeptBytes> bytes, Ticket ticket) {
  if (!bytes || !bytes->body || sessionID.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  if (staleLocked(sessionID, ticket)) {
    return;
  }
  Entry e;
  e.sessionID = std::move(sessionID);
  e.condition = std::move(condition);
  e.bytes = bytes->body->size() + key.size();
  e.kept = std::move(bytes);
  keepLocked(std::move(key), std::move(e));
}

// With the default budget of 64 MiB an entry of exactly 16 MiB is kept and one byte more is
// refused.
void ProgramCache::keepLocked(std::string key, Entry entry) {
  // One larger than a quarter of the budget would push out most others.
  if (entry.bytes > budget_ / 4) {
    return;
  }
  // The old entry has to go first: emplace would not overwrite it, and its size and index rows
  // would be counted twice.
  if (auto it = entries_.find(key); it != entries_.end()) {
    eraseLocked(it);
  }
  lru_.push_front(key);
  entry.lru = lru_.begin();
  bytes_ += entry.bytes;
  // Copies the session and key while both are intact; the next line moves them away.
  bySession_.emplace(entry.sessionID, key);
  entries_.emplace(std::move(key), std::move(entry));
  evictLocked();
}

void ProgramCache::evictLocked() {
  while (!lru_.empty() && (bytes_ > budget_ || entries_.size() > maxEntries_)) {
    // Every key in the list has an entry, so the find cannot miss.
    eraseLocked(entries_.find(lru_.back()));
  }
}

// Removes the one index row that matches both session and key, and stops there because erasing
// invalidates that iterator. The map entry goes last, since the steps before it read its fields.
void ProgramCache::eraseLocked(Entries::iterator it) {
  auto [from, to] = bySession_.equal_range(it->second.sessionID);
  for (auto s = from; s != to; ++s) {
    if (s->second == it->first) {
      bySession_.erase(s);
      break;
    }
  }
  bytes_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void ProgramCache::ForgetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  const Ticket now = ++clock_;
  // A session already remembered only gets a new time, so it never triggers the clearing.
  if (forgotten_.size() >= kMostForgottenSessions && !forgotten_.contains(sessionID)) {
    forgotten_.clear();
    forgottenFloor_ = now;
  }
  forgotten_.insert_or_assign(std::string(sessionID), now);
  auto [from, to] = bySession_.equal_range(sessionID);
  // The keys are copied out first because eraseLocked removes rows from the very range being
  // walked.
  std::vector<std::string> keys;
  for (auto s = from; s != to; ++s) {
    keys.push_back(s->second);
  }
  for (const std::string& k : keys) {
    if (auto it = entries_.find(k); it != entries_.end()) {
      eraseLocked(it);
    }
  }
}

std::size_t ProgramCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ProgramCache::byteSize() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void ProgramCache::SetLimitsForTest(std::size_t maxEntries, std::size_t byteBudget) {
  std::lock_guard lock(mu_);
  maxEntries_ = maxEntries;
  budget_ = byteBudget;
  evictLocked();
}

}  // namespace spindrake::app
