#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/ctx.h"

namespace spindrake::base {
namespace {

using namespace std::chrono_literals;

// Replacing a registration unregisters the old one exactly once: a second
// release of its reference to the context's state freed that state while
// the context still used it (the engine client replaces its registration
// after every call).
TEST(CtxRegistration, ReplacingARegistrationLeavesTheContextIntact) {
  for (int i = 0; i < 2000; ++i) {
    int calls = 0;
    std::vector<std::unique_ptr<int>> churn;  // reuses freed blocks quickly
    {
      auto [ctx, cancel] = Ctx::WithTimeout(Ctx::Background(), 1h);
      CtxRegistration reg = ctx.OnDone([&calls] { ++calls; });
      reg = ctx.OnDone([&calls] { calls += 10; });
      reg = CtxRegistration();
      for (int k = 0; k < 8; ++k) {
        churn.push_back(std::make_unique<int>(k));
      }
      cancel();
      EXPECT_TRUE(ctx.Done());
    }
    ASSERT_EQ(calls, 0) << "iteration " << i;
  }
}

}  // namespace
}  // namespace spindrake::base
