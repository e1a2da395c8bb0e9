#include "server/task_pool.h"

#include <algorithm>
#include <utility>

namespace spindrake::server {

WorkerPool::WorkerPool(std::size_t base, std::size_t max, std::chrono::milliseconds linger)
    : WorkerPool(base, max, max, linger, std::chrono::milliseconds(0)) {}

WorkerPool::WorkerPool(std::size_t base, std::size_t eager, std::size_t max, std::chrono::milliseconds linger,
                       std::chrono::milliseconds stall)
    : base_(base),
      eager_(std::clamp<std::size_t>(eager, std::max<std::size_t>(1, base), std::max<std::size_t>({1, base, max}))),
      max_(std::max<std::size_t>({1, base, max})),
      linger_(linger),
      stall_(stall) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < base_; ++i) {
    startLocked();
  }
  if (eager_ < max_) {
    watcher_ = std::thread([this] { watch(); });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::watch() {
  std::unique_lock lock(mu_);
  while (!shutdown_) {
    if (!starvedLocked()) {
      // Only this wait is woken: a timed one below looks again by itself,
      // so a queue that stays starved under load costs no wake per job.
      watcherArmed_ = true;
      watchCv_.wait(lock, [this] { return shutdown_ || starvedLocked(); });
      watcherArmed_ = false;
      continue;
    }
    const auto waited = Clock::now() - moved_;
    if (waited >= stall_) {
      startLocked();
      moved_ = stalled_ = Clock::now();
      continue;
    }
    watchCv_.wait_for(lock, stall_ - waited);
  }
}

void WorkerPool::startLocked() {
  // The new thread waits for mu_, held here, so it is listed before it runs.
  std::thread t([this] { work(std::this_thread::get_id()); });
  const std::thread::id id = t.get_id();
  live_.emplace(id, std::move(t));
}

void WorkerPool::retireLocked(std::thread::id self) {
  auto it = live_.find(self);
  ended_.push_back(std::move(it->second));
  live_.erase(it);
}

void WorkerPool::reapLocked() {
  // These threads have left work() and need mu_ no more.
  for (std::thread& t : ended_) {
    t.join();
  }
  ended_.clear();
}

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (shutdown_) {
    return false;
  }
  reapLocked();
  if (jobs_.empty()) {
    moved_ = Clock::now();
  }
  jobs_.push_back(std::move(job));
  // A queued job gets a free thread of its own up to the eager count; the
  // rest waits its turn, and the watcher sees that the queue moves.
  if (idle_ < jobs_.size() && live_.size() < eager_) {
    startLocked();
  }
  cv_.notify_one();
  if (watcherArmed_ && starvedLocked()) {
    watchCv_.notify_one();
  }
  return true;
}

void WorkerPool::work(std::thread::id self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, linger_, [this] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      moved_ = Clock::now();
      // Taking the last idle thread can starve the queue with no Submit to
      // wake the watcher.
      if (watcherArmed_ && starvedLocked()) {
        watchCv_.notify_one();
      }
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
      // A thread the watcher added goes once the queue has moved freely for
      // a while.
      if (live_.size() > eager_ && !shutdown_ && Clock::now() - stalled_ > linger_) {
        retireLocked(self);
        return;
      }
      continue;
    }
    if (shutdown_) {
      return;  // Shutdown joins this thread
    }
    if (!woken && live_.size() > base_) {
      // Idle for a while and not one of the threads the pool keeps.
      retireLocked(self);
      return;
    }
  }
}

void WorkerPool::Shutdown() {
  std::unordered_map<std::thread::id, std::thread> live;
  std::deque<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    live.swap(live_);
    ended.swap(ended_);
  }
  cv_.notify_all();
  watchCv_.notify_all();
  if (watcher_.joinable()) {
    watcher_.join();
  }
  for (auto& [id, t] : live) {
    t.join();
  }
  for (std::thread& t : ended) {
    t.join();
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace spindrake::server
