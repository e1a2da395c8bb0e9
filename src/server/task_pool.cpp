#include "server/task_pool.h"

#include <algorithm>
#include <utility>

namespace spindrake::server {

GrowingTaskPool::GrowingTaskPool(std::size_t initial, std::size_t max) : max_(std::max<std::size_t>(1, max)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < std::min(initial, max_); ++i) {
    startWorkerLocked();
  }
}

GrowingTaskPool::~GrowingTaskPool() { shutdown(); }

void GrowingTaskPool::startWorkerLocked() {
  workers_.emplace_back([this] { work(); });
}

void GrowingTaskPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) {
      return;
    }
    jobs_.push_back(std::move(fn));
    // Each queued job needs a free worker of its own; when there are not
    // enough, one more is started (the cap keeps a flood bounded).
    if (idle_ < jobs_.size() && workers_.size() < max_) {
      startWorkerLocked();
    }
  }
  cv_.notify_one();
}

void GrowingTaskPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        return;  // shut down with nothing left to run
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void GrowingTaskPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) {
    if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t GrowingTaskPool::workerCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace spindrake::server
