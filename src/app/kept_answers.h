#pragma once

// Answers a page shows again and again, kept as shared objects so that an
// unchanged answer is the very same object (and a page rendered from it can
// be reused). Two kinds: what only this application changes, kept until it
// says so; and what carries no version of its own, asked again after a short
// while and kept as the same object when it came back equal.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace spindrake::app {

// Values read for a session, kept until that session is dropped. A reader
// takes a ticket before it reads and keeps what it read only when no drop of
// the session came in between, so that a read racing a write never keeps
// what was there before the write.
template <class T>
class KeptUntilDropped {
 public:
  using Ticket = std::uint64_t;

  Ticket ticket() const {
    std::lock_guard lock(mu_);
    return seq_;
  }

  std::shared_ptr<const T> find(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.value;
  }

  void keep(std::string_view id, Ticket read, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (read < floor_) {
      return;
    }
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.dropped > read) {
      return;
    }
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxEntries) {
        // What a forgotten entry's drop said is forgotten with it: reads
        // that started before now keep nothing.
        entries_.clear();
        floor_ = seq_ + 1;
        if (read < floor_) {
          return;
        }
      }
      it = entries_.emplace(std::string(id), Entry{}).first;
    }
    it->second.value = std::move(value);
  }

  void drop(std::string_view id) {
    std::lock_guard lock(mu_);
    ++seq_;
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(id), Entry{}).first;
    }
    it->second.value = nullptr;
    it->second.dropped = seq_;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    std::shared_ptr<const T> value;
    Ticket dropped = 0;
  };
  mutable std::mutex mu_;
  Ticket seq_ = 0;    // guarded by mu_; raised by every drop
  Ticket floor_ = 0;  // guarded by mu_; reads older than this keep nothing
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// Answers without a version, by key: the kept one while younger than `maxAge`,
// else asked again; an answer equal to the kept one keeps its object.
template <class T>
class KeptAWhile {
 public:
  explicit KeptAWhile(std::chrono::steady_clock::duration maxAge) : maxAge_(maxAge) {}

  // `ask` gives the fresh answer, or null when there is none (nothing kept).
  std::shared_ptr<const T> get(std::string_view key, const std::function<std::shared_ptr<const T>()>& ask) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end() && now - it->second.at < maxAge_) {
        return it->second.value;
      }
    }
    std::shared_ptr<const T> fresh = ask();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (!fresh) {
      if (it != entries_.end()) {
        entries_.erase(it);
      }
      return nullptr;
    }
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxEntries) {
        entries_.clear();
      }
      it = entries_.emplace(std::string(key), Entry{}).first;
    } else if constexpr (std::equality_comparable<T>) {
      if (it->second.value && *it->second.value == *fresh) {
        fresh = it->second.value;
      }
    }
    it->second = Entry{.value = fresh, .at = now};
    return fresh;
  }

  void forget(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      entries_.erase(it);
    }
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    std::shared_ptr<const T> value;
    std::chrono::steady_clock::time_point at;
  };
  const std::chrono::steady_clock::duration maxAge_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace spindrake::app
