#include "standin_fixture.h"
#include "vexoapi/engine_errors.h"

namespace spindrake::vexoapi::testing {
namespace {

using PingTest = StandinTest;

TEST_F(PingTest, HTTPPingChecksTheTokenAndAMissingClientIsUnreachable) {
  EXPECT_TRUE(client_.Ping(base::Ctx::Background()).has_value());

  VexoClient wrong = VexoClient::New(engine_->BaseURL(), "not-the-token");
  auto rejected = wrong.Ping(base::Ctx::Background());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(base::Is(rejected.error(), ErrEngineAuthRejected)) << rejected.error().message();
  // The message may be shown or logged, so it must not repeat the refused token.
  EXPECT_EQ(rejected.error().message().find("not-the-token"), std::string::npos);

  // The free function takes a client pointer and answers null with an error instead of following
  // it.
  auto missing = Ping(nullptr, base::Ctx::Background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "spin-drake-engine is not reachable");
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
