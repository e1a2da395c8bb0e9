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

// Jobs that hold their thread (a slow handler) do not keep the next ones
// waiting: the pool grows, up to its cap, and then queues; once the burst is
// over, the extra threads end and the pool is back to its base.
TEST(WorkerPool, GrowsUpToItsCapAndShrinksBackAfterwards) {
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
    WorkerPool pool(2, 64, 200ms);
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(pool.Submit(hold));
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 40; }, 5s)) << running.load();
    EXPECT_GE(pool.Threads(), 40u);
    release = true;
    EXPECT_TRUE(waitUntil([&] { return pool.Threads() == 2; }, 5s)) << pool.Threads();
    EXPECT_EQ(done.load(), 40);
    // Still serving with its base threads.
    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.Submit([&] { ran = true; }));
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 5s));
  }
  running = 0;
  done = 0;
  release = false;
  {
    WorkerPool pool(1, 4, 10s);
    for (int i = 0; i < 10; ++i) {
      pool.Submit(hold);
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 4; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.load(), 4);
    EXPECT_EQ(pool.Threads(), 4u);
    release = true;
    // Shutting down runs what is queued before the threads end.
    pool.Shutdown();
    EXPECT_EQ(done.load(), 10);
    EXPECT_FALSE(pool.Submit(hold));
  }
}

// Beyond the eager count a job waits while the queue moves; only a queue
// that has stopped moving (every thread held) gets one more thread per stall.
TEST(WorkerPool, BeyondTheEagerCountGrowsOnlyWhenTheQueueStalls) {
  {
    WorkerPool pool(1, 2, 8, 10s, 300ms);
    std::atomic<int> done{0};
    std::atomic<std::size_t> most{0};
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(2ms);
        std::size_t seen = most.load();
        while (seen < pool.Threads() && !most.compare_exchange_weak(seen, pool.Threads())) {
        }
        ++done;
      });
    }
    EXPECT_TRUE(waitUntil([&] { return done.load() == 50; }, 5s));
    EXPECT_EQ(most.load(), 2u);
  }
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  auto hold = [&] {
    ++running;
    while (!release.load()) {
      std::this_thread::sleep_for(1ms);
    }
  };
  WorkerPool pool(1, 2, 8, 200ms, 300ms);
  for (int i = 0; i < 6; ++i) {
    pool.Submit(hold);
  }
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_TRUE(waitUntil([&] { return running.load() == 6; }, 5s)) << running.load();
  EXPECT_EQ(pool.Threads(), 6u);
  release = true;
  EXPECT_TRUE(waitUntil([&] { return pool.Threads() == 1; }, 5s)) << pool.Threads();
}

// The queue can starve when an idle thread takes a job after the last
// Submit; the watcher must hear of it then, not at the next Submit.
TEST(WorkerPool, AQueueThatStarvesAfterTheLastSubmitStillGrows) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    WorkerPool pool(1, 1, 4, 10s, 20ms);
    // The kept thread runs a job and is idle again when the holds arrive.
    std::atomic<bool> warmed{false};
    pool.Submit([&] { warmed = true; });
    ASSERT_TRUE(waitUntil([&] { return warmed.load(); }, 5s));
    for (int i = 0; i < 3; ++i) {
      pool.Submit([&] {
        ++running;
        while (!release.load()) {
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 3; }, 5s)) << "round " << round << ": " << running.load();
    release = true;
  }
}

}  // namespace
}  // namespace spindrake::server
