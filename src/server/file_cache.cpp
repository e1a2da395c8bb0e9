/*
 * Keeps facts and CAD bytes in one map behind one mutex, an entry holding either a value or a
 * shared byte string with a place in the recency list. Storing erases any old entry first, so map,
 * list and byte total stay in step. Loading bytes moves their key to the front, and eviction takes
 * keys from the back until the total fits the budget.
 */
#include "server/file_cache.h"

#include <array>
#include <typeinfo>
#include <utility>

namespace spindrake::server {

bool FileCache::IsFactKey(std::string_view key) {
  static constexpr std::array<std::string_view, 3> kFactPrefixes = {"filename:", "2d_vector:",
                                                                    "sample_sheet_size:"};
  for (std::string_view p : kFactPrefixes) {
    if (key.starts_with(p)) {
      return true;
    }
  }
  return false;
}

void FileCache::Store(const std::string& key, std::any value) {
  // The type test is exact, so a char pointer stays a fact even under a bare id. StoreBytes locks
  // the mutex itself, and std::mutex is not recursive, so this branch must return before the lock
  // below.
  if (!IsFactKey(key) && value.type() == typeid(std::string)) {
    StoreBytes(key, std::any_cast<std::string>(std::move(value)));
    return;
  }
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) {
    eraseLocked(it);
  }
  values_.emplace(key, Entry{.value = std::move(value), .bytes = nullptr, .lru = {}});
}

void FileCache::StoreBytes(const std::string& key, std::string bytes) {
  StoreBytes(key, std::make_shared<const std::string>(std::move(bytes)));
}

void FileCache::StoreBytes(const std::string& key, std::shared_ptr<const std::string> shared) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) {
    eraseLocked(it);
  }
  if (shared->size() > budget_) {
    return;
  }
  // The entry needs its list node's iterator, so the key is listed first. The size is read before
  // the pointer is moved away.
  lru_.push_front(key);
  bytes_ += shared->size();
  values_.emplace(key, Entry{.value = {}, .bytes = std::move(shared), .lru = lru_.begin()});
  // With a budget of 100, 80 held and 30 added, 110 is too much and the oldest keys go. The new
  // key is in front and fits alone, so it stays.
  evictLocked();
}

std::optional<std::any> FileCache::Load(const std::string& key) const {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) {
      return std::nullopt;
    }
    if (!it->second.bytes) {
      return it->second.value;
    }
    // splice relinks the node without invalidating the iterator the entry keeps.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    bytes = it->second.bytes;
  }
  // The copy of a large model is made outside the lock.
  return std::any(std::string(*bytes));
}

std::shared_ptr<const std::string> FileCache::LoadBytes(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.bytes) {
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.bytes;
}

bool FileCache::LoadFlag(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return false;
  }
  // The pointer form of any_cast gives null for another type instead of throwing.
  const bool* flag = std::any_cast<bool>(&it->second.value);
  return flag != nullptr && *flag;
}

std::optional<std::any> FileCache::LoadAndDelete(const std::string& key) {
  std::shared_ptr<const std::string> bytes;
  std::any value;
  {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) {
      return std::nullopt;
    }
    // The pointer is copied, not moved, because eraseLocked still reads its size to lower the
    // total.
    bytes = it->second.bytes;
    value = std::move(it->second.value);
    eraseLocked(it);
  }
  if (bytes) {
    return std::any(std::string(*bytes));
  }
  return value;
}

void FileCache::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) {
    eraseLocked(it);
  }
}

std::size_t FileCache::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

std::size_t FileCache::byteSize() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void FileCache::SetByteBudgetForTest(std::size_t budget) {
  std::lock_guard lock(mu_);
  budget_ = budget;
  evictLocked();
}

void FileCache::eraseLocked(std::map<std::string, Entry, std::less<>>::iterator it) {
  if (it->second.bytes) {
    bytes_ -= it->second.bytes->size();
    lru_.erase(it->second.lru);
  }
  values_.erase(it);
}

void FileCache::evictLocked() {
  while (bytes_ > budget_ && !lru_.empty()) {
    auto it = values_.find(lru_.back());
    if (it == values_.end()) {
      lru_.pop_back();  // cannot happen: every listed key has its entry
      continue;
    }
    eraseLocked(it);
  }
}

}  // namespace spindrake::server
