/*
 * Queue and Drop edit a map of waiting jobs that the loop in work() empties, earliest due time
 * first. cv_ wakes that loop, while idle_ wakes RunAllForTest. mu_ is released while a job runs,
 * so a job may itself call Queue or Drop.
 */
#include "app/settling_jobs.h"

#include <utility>

namespace spindrake::app {

void SettlingJobs::Finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SettlingJobs::Queue(std::string_view key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stop_) {
      return;
    }
    auto it = waiting_.find(key);
    if (it != waiting_.end()) {
      it->second.job = std::move(job);
      return;
    }
    waiting_.emplace(std::string(key), Waiting{.due = Clock::now() + delay_, .job = std::move(job)});
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { work(); });
    }
  }
  cv_.notify_all();
}

void SettlingJobs::Drop(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(key); it != waiting_.end()) {
    waiting_.erase(it);
  }
  if (waiting_.empty() && !running_) {
    idle_.notify_all();
  }
}

void SettlingJobs::SetDelayForTest(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void SettlingJobs::RunAllForTest() {
  std::unique_lock lock(mu_);
  hurry_ = true;
  cv_.notify_all();
  idle_.wait(lock, [&] { return waiting_.empty() && !running_; });
  hurry_ = false;
}

void SettlingJobs::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (waiting_.empty()) {
      // Checked only once the map is empty, so the jobs still waiting at Finish run before the
      // thread ends.
      if (stop_) {
        return;
      }
      cv_.wait(lock);
      continue;
    }
    auto next = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.due < next->second.due) {
        next = it;
      }
    }
    if (!stop_ && !hurry_ && next->second.due > Clock::now()) {
      // A copy: the entry may go (Drop) while this waits.
      const Clock::time_point due = next->second.due;
      // Any wake-up goes back to the search, since the map or the flags may have changed
      // meanwhile.
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> job = std::move(next->second.job);
    waiting_.erase(next);
    running_ = true;
    lock.unlock();
    job();
    // Destroys the job's captures before the lock is taken again, so a destructor that calls Queue
    // or Drop cannot deadlock.
    job = nullptr;
    lock.lock();
    running_ = false;
    if (waiting_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace spindrake::app
