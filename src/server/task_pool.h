#pragma once

// The HTTP server's handler threads. The pool keeps a few threads and adds
// one whenever a job arrives and none is free, up to an eager count; beyond
// it a job waits its turn (first come, first served) unless the queue has
// stopped moving: when no thread has taken a job for a stall time, one more
// thread starts, up to a cap. So short jobs run on about as many threads as
// there are processors to run them, and answer in the order they came
// rather than all at once and slowly, while jobs that block (a long engine
// call) cannot hold up the rest for more than a stall each. Extra threads
// end once they have been idle a while, or, beyond the eager count, once the
// queue has moved freely for as long, so that a burst leaves no crowd of
// threads behind.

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
  // Every job that finds no free thread starts one, up to `max`.
  WorkerPool(std::size_t base, std::size_t max, std::chrono::milliseconds linger);
  // Up to `eager` at once, then one more per `stall` without progress.
  WorkerPool(std::size_t base, std::size_t eager, std::size_t max, std::chrono::milliseconds linger,
             std::chrono::milliseconds stall);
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
  using Clock = std::chrono::steady_clock;

  void work(std::thread::id self);
  // Starts a thread when the queue has not moved for a stall.
  void watch();
  void startLocked();
  // Moves the calling thread, about to end, to the ones to be joined.
  void retireLocked(std::thread::id self);
  // Joins threads that have ended on their own.
  void reapLocked();
  // Whether jobs wait with every thread busy and room for one more.
  bool starvedLocked() const { return !jobs_.empty() && idle_ == 0 && live_.size() < max_; }

  const std::size_t base_;
  const std::size_t eager_;
  const std::size_t max_;
  const std::chrono::milliseconds linger_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watchCv_;
  std::thread watcher_;  // only when eager_ < max_
  Clock::time_point moved_;    // guarded by mu_; the queue's last progress (or start)
  Clock::time_point stalled_;  // guarded by mu_; when the watcher last added a thread
  std::deque<std::function<void()>> jobs_;                // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> live_;  // guarded by mu_
  std::deque<std::thread> ended_;                          // guarded by mu_; to be joined
  std::size_t idle_ = 0;                                   // guarded by mu_
  bool shutdown_ = false;                                  // guarded by mu_
  bool watcherArmed_ = false;  // guarded by mu_; the watcher waits to be told of a starved queue
};

}  // namespace spindrake::server
