// The store made on first use: one opening at a time, outside the lock,
// its result shared with the callers that came meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/lazy_shared.h"

namespace spindrake::app {
namespace {

using namespace std::chrono_literals;
using Lazy = LazyShared<int>;

const base::Error kClosed("closed");

// Polls every 10 ms for at most about 5 seconds (500 rounds), then asks once more, so a condition
// that turns true during the last sleep still counts.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(LazyShared, CallersDuringAnOpeningShareItsOneResult) {
  Lazy lazy;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> opens{0};
  auto open = [&]() -> Lazy::Opened {
    ++opens;
    gate.wait();
    return std::make_shared<int>(7);
  };
  // Both results start as failures, so the checks after the joins can pass only if Get has
  // assigned them.
  Lazy::Opened first = base::Fail("unset");
  Lazy::Opened second = base::Fail("unset");
  std::atomic<bool> secondDone{false};
  std::thread a([&] { first = lazy.Get(open, kClosed); });
  ASSERT_TRUE(waitFor([&] { return opens == 1; }));
  std::thread b([&] {
    second = lazy.Get(open, kClosed);
    secondDone = true;
  });
  // Gives the second thread time to enter Get while the gate is still shut.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondDone) << "the second caller waits for the opening under way";
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(opens, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  // The value is now kept: the call returns the same pointer without running open again.
  EXPECT_EQ(lazy.Get(open, kClosed)->get(), first->get());
}

TEST(LazyShared, AFailureIsTriedAgainAndAValueMadeDuringCloseIsDiscarded) {
  Lazy lazy;
  int opens = 0;
  auto failing = [&]() -> Lazy::Opened {
    ++opens;
    return base::Fail("disk gone");
  };
  EXPECT_EQ(lazy.Get(failing, kClosed).error().message(), "disk gone");
  EXPECT_EQ(lazy.Get(failing, kClosed).error().message(), "disk gone");
  EXPECT_EQ(opens, 2);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> opening{false};
  auto slow = [&]() -> Lazy::Opened {
    opening = true;
    gate.wait();
    return std::make_shared<int>(9);
  };
  int discarded = 0;
  Lazy::Opened late = base::Fail("unset");
  std::thread t([&] { late = lazy.Get(slow, kClosed, [&](int& v) { discarded = v; }); });
  ASSERT_TRUE(waitFor([&] { return opening.load(); }));
  // Nothing has been stored yet, so Close hands back null. It must not wait for the opening under
  // way, because the gate is released only afterwards.
  EXPECT_EQ(lazy.Close(), nullptr);
  release.set_value();
  t.join();
  EXPECT_EQ(late.error().message(), "closed");
  // The finished 9 goes to the discard callback, while the caller that opened it gets the closed
  // error.
  EXPECT_EQ(discarded, 9);
  EXPECT_EQ(lazy.Get(failing, kClosed).error().message(), "closed");
  EXPECT_EQ(opens, 2) << "nothing opens after Close";
}

}  // namespace
}  // namespace spindrake::app
