#include "base/ctx.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

using namespace std::chrono_literals;

inline const CtxKey kUserKey{"user"};

TEST(Ctx, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Ctx::WithCancel(Ctx::Background());
  auto [child, cancel_child] = Ctx::WithCancel(parent);
  auto [sibling, cancel_sibling] = Ctx::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_EQ(sibling.Err()->message(), "context canceled");
  EXPECT_TRUE(Is(*sibling.Err(), ErrCanceled));
  // A child of a cancelled parent starts cancelled.
  auto [late, cancel_late] = Ctx::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Ctx, DeadlineExceededFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = Ctx::WithTimeout(Ctx::Background(), 50ms);
  std::atomic<int> fired{0};
  auto reg = ctx.OnDone([&] { fired++; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // The timer thread may run the callback just after the state flips.
  for (int i = 0; i < 100 && fired.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fired.load(), 1);
  cancel();  // no effect after the deadline
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(Ctx, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Ctx::WithTimeout(Ctx::Background(), 1s);
  auto [child, c2] = Ctx::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [expired, c3] = Ctx::WithTimeout(parent, -1s);
  EXPECT_TRUE(Is(*expired.Err(), ErrDeadlineExceeded));
}

TEST(Ctx, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = Ctx::WithTimeout(Ctx::Background(), 1h);
  Ctx withUser = Ctx::WithValue(parent, kUserKey, std::string("alice"));
  Ctx detached = Ctx::WithoutCancel(withUser);
  cancel();
  EXPECT_TRUE(withUser.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value<std::string>(kUserKey), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(kUserKey), "alice");
  EXPECT_EQ(Ctx::Background().Value<std::string>(kUserKey), nullptr);
  // Derive-with-timeout from the detached context: a fresh deadline applies.
  auto [hyd, c2] = Ctx::WithTimeout(detached, 45s);
  EXPECT_FALSE(hyd.Done());
  EXPECT_NE(hyd.Value<std::string>(kUserKey), nullptr);
}

TEST(Ctx, RegistrationUnregistersAndLateRegistrationRunsAtOnce) {
  auto [ctx, cancel] = Ctx::WithCancel(Ctx::Background());
  int fired = 0;
  {
    auto reg = ctx.OnDone([&] { fired++; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
  auto reg = ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired, 1);
}

// The timer thread waits on the earliest deadline while others cancel it;
// the removed entry must not be read after the wait (it once was, and this
// aborted processes that cancelled short-lived timeouts).
TEST(Ctx, CancellingDeadlinesWhileTheTimerWaitsOnThem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5000; i++) {
        auto [ctx, cancel] = Ctx::WithTimeout(Ctx::WithoutCancel(Ctx::Background()),
                                              std::chrono::milliseconds((i + t) % 3));
        cancel();
        EXPECT_TRUE(ctx.Err().has_value());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
}

}  // namespace
}  // namespace spindrake::base
