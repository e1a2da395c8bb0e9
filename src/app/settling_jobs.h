#pragma once

// Work that may wait until things settle, one job per key: a job queued
// while the key's last one still waits replaces it and keeps its time, so a
// burst of requests for one key is served by one run, made a delay after
// the first. Jobs run one at a time on a thread of their own, started with
// the first job; what still waits at Finish (or when the object goes) runs
// at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace spindrake::app {

class SettlingJobs {
 public:
  explicit SettlingJobs(std::chrono::milliseconds delay) : delay_(delay) {}
  SettlingJobs(const SettlingJobs&) = delete;
  SettlingJobs& operator=(const SettlingJobs&) = delete;
  ~SettlingJobs() { Finish(); }

  // Jobs queued after Finish are dropped.
  void Queue(std::string_view key, std::function<void()> job);
  // The key's waiting job goes without running (one already running ends).
  void Drop(std::string_view key);
  // Runs every waiting job now, then ends the thread.
  void Finish();

  void SetDelayForTest(std::chrono::milliseconds delay);
  // Runs every waiting job now and returns once none waits or runs.
  void RunAllForTest();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Clock::time_point due;
    std::function<void()> job;
  };

  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::chrono::milliseconds delay_;         // guarded by mu_
  std::map<std::string, Waiting, std::less<>> waiting_;  // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  bool hurry_ = false;                      // guarded by mu_; every job is due
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;                      // started by the first Queue
};

}  // namespace spindrake::app
