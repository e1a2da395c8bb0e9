#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "server/task_pool.h"

namespace spindrake::server {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Tasks that hold their worker (open event streams) do not keep the next
// ones waiting: the pool grows, up to its cap, and then queues.
TEST(GrowingTaskPool, GrowsForHeldWorkersUpToItsCap) {
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  auto hold = [&] {
    ++running;
    while (!release.load()) {
      std::this_thread::sleep_for(1ms);
    }
    ++done;
  };
  {
    GrowingTaskPool pool(2, 64);
    for (int i = 0; i < 40; ++i) {
      pool.enqueue(hold);
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 40; }, 5s)) << running.load();
    EXPECT_GE(pool.workerCount(), 40u);
    release = true;
    pool.shutdown();
    EXPECT_EQ(done.load(), 40);
  }
  running = 0;
  done = 0;
  release = false;
  {
    GrowingTaskPool pool(1, 4);
    for (int i = 0; i < 10; ++i) {
      pool.enqueue(hold);
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 4; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.load(), 4);
    EXPECT_EQ(pool.workerCount(), 4u);
    release = true;
    // Shutting down runs what is queued before the workers end.
    pool.shutdown();
    EXPECT_EQ(done.load(), 10);
  }
}

}  // namespace
}  // namespace spindrake::server
