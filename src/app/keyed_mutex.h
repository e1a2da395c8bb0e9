#pragma once

// A mutex per key, made on first use and dropped when its last user leaves,
// so serialising work per session id costs nothing for idle sessions.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace spindrake::app {

class KeyedMutex {
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by KeyedMutex::mu_
  };

 public:
  // Holds the key's mutex until destroyed.
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(&owner), key_(std::move(key)), entry_(std::move(entry)) {
      entry_->mu.lock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      entry_->mu.unlock();
      owner_->release(key_);
    }

   private:
    KeyedMutex* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  Guard Lock(const std::string& key) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[key];
      if (!slot) {
        slot = std::make_shared<Entry>();
      }
      ++slot->users;
      entry = slot;
    }
    return Guard(*this, key, std::move(entry));
  }

  // The holder and waiters of one key.
  int UsersForTest(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second->users;
  }

  // Keys with a holder or a waiter.
  std::size_t SizeForTest() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second->users == 0) {
      entries_.erase(it);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace spindrake::app
