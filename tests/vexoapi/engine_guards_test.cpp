#include "vexoapi/engine_guards.h"

#include <gtest/gtest.h>

#include <thread>

namespace spindrake::vexoapi {
namespace {

using namespace std::chrono_literals;
using Instant = engineCircuitBreaker::Instant;

// A fixed origin far from the clock's epoch, so "zero instant" stays special.
const Instant kT0 = Instant{} + 100000s;

TEST(EngineCircuitBreaker, BacksOffThenOpensThenRecovers) {
  engineCircuitBreaker b;
  auto wait = b.checkBeforeSpawn(kT0);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, 0s);

  // Back-off grows with each failure in the window: 250 ms, 500 ms, 1 s, 2 s.
  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms};
  Instant t = kT0;
  for (auto want : expected) {
    b.recordFailure(t);
    t += 1s;
    auto w = b.checkBeforeSpawn(t);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, want);
  }
  // The fifth failure opens the breaker for 15 s.
  const Instant fifth = t;
  b.recordFailure(fifth);
  auto refused = b.checkBeforeSpawn(fifth + 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrEngineBreakerOpen));
  EXPECT_EQ(refused.error().message(),
            "spin-drake-engine supervisor circuit breaker open after repeated crashes (retry after 14s)");
  auto nearlyOpenEnd = b.checkBeforeSpawn(fifth + 1s + 13999600us);
  ASSERT_FALSE(nearlyOpenEnd.has_value());
  EXPECT_TRUE(nearlyOpenEnd.error().message().ends_with("(retry after 0s)")) << nearlyOpenEnd.error().message();

  // After it closes, five failures are still in the window: wait the maximum.
  auto later = b.checkBeforeSpawn(fifth + 16s);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(*later, 4s);
  // One more failure opens it again.
  b.recordFailure(fifth + 20s);
  EXPECT_FALSE(b.checkBeforeSpawn(fifth + 21s).has_value());
}

TEST(EngineCircuitBreaker, OldFailuresNoLongerCount) {
  engineCircuitBreaker b;
  b.recordFailure(kT0);
  b.recordFailure(kT0 + 1s);
  EXPECT_EQ(*b.checkBeforeSpawn(kT0 + 60s), 250ms);  // the first is exactly 60 s old: out
  EXPECT_EQ(*b.checkBeforeSpawn(kT0 + 62s), 0s);
}

TEST(EngineCircuitBreaker, ResetClearsEverything) {
  engineCircuitBreaker b;
  for (int i = 0; i < 5; ++i) {
    b.recordFailure(kT0 + std::chrono::seconds(i));
  }
  ASSERT_FALSE(b.checkBeforeSpawn(kT0 + 5s).has_value());
  b.reset();
  auto w = b.checkBeforeSpawn(kT0 + 5s);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 0s);
}

TEST(BoundedTailBuffer, KeepsTheNewestBytes) {
  std::string big(5000, 'a');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  boundedTailBuffer one(4096);
  auto n = one.Write(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5000u);
  EXPECT_EQ(one.String(), big.substr(5000 - 4096));

  std::string first(3000, 'x');
  first[904] = 'K';  // the first kept byte
  std::string second(2000, 'y');
  boundedTailBuffer two(4096);
  EXPECT_EQ(*two.Write(first), 3000u);
  EXPECT_EQ(*two.Write(second), 2000u);
  std::string kept = two.String();
  ASSERT_EQ(kept.size(), 4096u);
  EXPECT_EQ(kept, first.substr(904) + second);
  EXPECT_EQ(kept.front(), 'K');
}

TEST(BoundedTailBuffer, TrimsAndIsSafeAcrossThreads) {
  boundedTailBuffer buf(64);
  ASSERT_TRUE(buf.Write("\n  panic: boom \n").has_value());
  EXPECT_EQ(buf.String(), "panic: boom");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      (void)buf.Write("line of stderr output\n");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    EXPECT_LE(buf.String().size(), 64u);
  }
  writer.join();
}

TEST(AttachSupervisedJob, SkipsAbsentProcess) { EXPECT_TRUE(attachSupervisedJob(0).has_value()); }

}  // namespace
}  // namespace spindrake::vexoapi
