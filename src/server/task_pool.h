#pragma once

// The HTTP server's workers. Every open event stream holds a worker for as
// long as it stays open, and so does every idle keep-alive connection, so a
// fixed pool of a few dozen lets a page with open streams starve ordinary
// requests. This pool starts small and adds a worker whenever a connection
// arrives and none is free, up to a high cap.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace spindrake::server {

class GrowingTaskPool : public httplib::TaskQueue {
 public:
  GrowingTaskPool(std::size_t initial, std::size_t max);
  GrowingTaskPool(const GrowingTaskPool&) = delete;
  GrowingTaskPool& operator=(const GrowingTaskPool&) = delete;
  ~GrowingTaskPool() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then waits for every worker to finish.
  void shutdown() override;

  std::size_t workerCount() const;

 private:
  void work();
  void startWorkerLocked();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> workers_;        // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

// Workers the HTTP server starts with, and the most it grows to.
inline constexpr std::size_t kInitialHTTPWorkers = 16;
inline constexpr std::size_t kMaxHTTPWorkers = 1024;

}  // namespace spindrake::server
