/*
 * Checks HydrateOnce, which runs the client's Hydrator for a session id and lets simultaneous
 * calls for the same id share one run. The hydrators here are lambdas that count calls or record
 * the context they receive, so no engine is needed. Sharing works through hydrateGroup, which
 * copies of a client have in common.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vexoapi/client.h"

namespace spindrake::vexoapi {
namespace {

const base::CtxKey kCallerKey{"test.caller"};

TEST(HydrateOnceTest, Errors) {
  VexoClient c = VexoClient::New("http://127.0.0.1:9", "t");
  auto st = c.HydrateOnce(base::Ctx::Background(), "abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session hydrator is not configured");

  int calls = 0;
  c.Hydrator = [&](const base::Ctx&, const std::string&) -> base::Status {
    ++calls;
    return base::Fail("no snapshot");
  };
  // The id is trimmed before it is checked, so blanks alone count as missing and the hydrator is
  // not called.
  st = c.HydrateOnce(base::Ctx::Background(), "  \t ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "process_id is required for hydration");
  EXPECT_EQ(calls, 0);

  st = c.HydrateOnce(base::Ctx::Background(), "abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no snapshot");
}

TEST(HydrateOnceTest, HydrateContextKeepsValuesDropsCancellationAddsDeadlineAndSkipFlag) {
  VexoClient c = VexoClient::New("http://127.0.0.1:9", "t");
  std::string seen_id;
  bool live = false, skip = false, has_value = false;
  base::Clock::duration left{};
  // The context is examined inside the hydrator, since it is the one HydrateOnce derives and not
  // the caller's.
  c.Hydrator = [&](const base::Ctx& ctx, const std::string& id) -> base::Status {
    seen_id = id;
    live = !ctx.Done();
    skip = HasSkipAutoHydrate(ctx);
    const std::string* v = ctx.Value<std::string>(kCallerKey);
    has_value = v != nullptr && *v == "kept";
    if (auto dl = ctx.Deadline()) {
      left = *dl - base::Clock::now();
    }
    return {};
  };
  auto [caller, cancel] = base::Ctx::WithTimeout(
      base::Ctx::WithValue(base::Ctx::Background(), kCallerKey, std::string("kept")), std::chrono::seconds(1));
  cancel();  // the request that met the eviction is already gone
  ASSERT_TRUE(c.HydrateOnce(caller, "  abc "));
  EXPECT_EQ(seen_id, "abc");
  EXPECT_TRUE(live);
  EXPECT_TRUE(skip);
  EXPECT_TRUE(has_value);
  // The caller allowed 1 second, so more than 40 left shows that the hydration has its own limit
  // of 45 seconds; the gap of 5 leaves room for a slow machine.
  EXPECT_GT(left, std::chrono::seconds(40));
  EXPECT_LE(left, std::chrono::seconds(45));
}

TEST(HydrateOnceTest, CopiesShareOneHydrationPerIdAndLatecomersStartANewOne) {
  VexoClient shared = VexoClient::New("http://127.0.0.1:9", "t");
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  shared.Hydrator = [&](const base::Ctx&, const std::string&) -> base::Status {
    ++calls;
    // Holding the first run open keeps the hydration in progress until the other callers have
    // joined it.
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return base::Fail("engine refused");
  };
  constexpr int kCallers = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      VexoClient copy = shared.WithAuth("u" + std::to_string(i), "", "");
      if (!copy.HydrateOnce(base::Ctx::Background(), "abc")) {
        ++failures;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One caller runs the hydrator, so 7 of the 8 must be waiting before the release. A thread
  // arriving later would start a second run and raise the count to 2. The 10 second limit keeps
  // this loop from spinning forever if they do not join.
  while (shared.hydrateGroup->WaitingForTest("abc") < kCallers - 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Another id is not held up by the running one.
  VexoClient other = shared;
  // This copy needs its own hydrator, as the shared one would block until `release` is set; the
  // group is still the same.
  other.Hydrator = [](const base::Ctx&, const std::string&) -> base::Status { return {}; };
  EXPECT_TRUE(other.HydrateOnce(base::Ctx::Background(), "xyz"));
  release = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(failures.load(), kCallers);  // every caller gets the shared result

  // `release` is still true, so this run ends at once. The second call shows that a finished
  // result, here a failure, is not kept for later callers.
  ASSERT_FALSE(shared.HydrateOnce(base::Ctx::Background(), "abc"));
  EXPECT_EQ(calls.load(), 2);
}

TEST(HydrateOnceTest, ClientWithoutGroupHydratesAlone) {
  // Default-constructed instead of made by New: HydrateOnce must then call the hydrator directly.
  VexoClient c;
  int calls = 0;
  c.Hydrator = [&](const base::Ctx&, const std::string&) -> base::Status {
    ++calls;
    return {};
  };
  EXPECT_TRUE(c.HydrateOnce(base::Ctx::Background(), "abc"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace spindrake::vexoapi
