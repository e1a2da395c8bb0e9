#pragma once

// A store made on first use. Making one reads files, so it happens outside
// the lock: the first caller makes it while callers arriving meanwhile wait
// for, and share, that one result; nobody else waits at all. A failure is
// not kept, so a later caller tries again.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace spindrake::app {

template <class T>
class LazyShared {
 public:
  using Opened = base::Result<std::shared_ptr<T>>;

  explicit LazyShared(std::shared_ptr<T> prebuilt = nullptr) : value_(std::move(prebuilt)) {}

  // The kept value, or the result of `open` (one opening at a time). After
  // Close it fails with `closed`; a value made while Close ran is not kept
  // but handed to `discard`.
  Opened Get(const std::function<Opened()>& open, const base::Error& closed,
             const std::function<void(T&)>& discard = {}) {
    std::unique_lock lock(mu_);
    if (value_) {
      return value_;
    }
    if (closed_) {
      return base::Fail(closed);
    }
    if (flight_) {
      auto flight = flight_;
      cv_.wait(lock, [&] { return flight->done; });
      return flight->result;
    }
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    lock.unlock();
    Opened made = open();
    lock.lock();
    if (made && closed_) {
      std::shared_ptr<T> late = std::move(*made);
      made = base::Fail(closed);
      lock.unlock();
      if (discard) {
        discard(*late);
      }
      lock.lock();
    } else if (made) {
      value_ = *made;
    }
    flight->result = made;
    flight->done = true;
    flight_.reset();
    cv_.notify_all();
    return made;
  }

  // Takes the value out; later calls to Get fail.
  std::shared_ptr<T> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::move(value_);
  }

 private:
  struct Flight {
    bool done = false;
    Opened result = base::Fail("not opened yet");
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<T> value_;        // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::shared_ptr<Flight> flight_;  // the opening under way; guarded by mu_
};

}  // namespace spindrake::app
