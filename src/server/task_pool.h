#pragma once

// The HTTP server's handler threads. The pool keeps a few threads, adds one
// whenever a job arrives and none is free, up to a cap (beyond it jobs
// wait), and lets the extra ones end once they have been idle a while, so
// that a burst of requests leaves no crowd of threads behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace spindrake::server {

class WorkerPool {
 public:
  WorkerPool(std::size_t base, std::size_t max, std::chrono::milliseconds linger);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job`; false once the pool is shut down (the job is dropped).
  bool Submit(std::function<void()> job);
  // Runs what is queued, then waits for every thread to end.
  void Shutdown();

  // Threads alive right now.
  std::size_t Threads() const;

 private:
  void work(std::thread::id self);
  void startLocked();
  // Joins threads that have ended on their own.
  void reapLocked();

  const std::size_t base_;
  const std::size_t max_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;                // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> live_;  // guarded by mu_
  std::deque<std::thread> ended_;                          // guarded by mu_; to be joined
  std::size_t idle_ = 0;                                   // guarded by mu_
  bool shutdown_ = false;                                  // guarded by mu_
};

}  // namespace spindrake::server
