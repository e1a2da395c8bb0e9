/*
 * Checks how a session call over gRPC recovers when the engine has dropped the session, and which
 * errors reach the caller when it cannot. A call goes through callWithHydrateRetry, which on a
 * not-cached error runs the client's hydrator and then repeats the call. The hydrator sends its
 * stored snapshot back over the same backend, so a snapshot must be persisted before the session
 * is evicted. The tests steer the engine with faults set for the next call and judge the path
 * taken by its call counts and the hydrator's own.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "grpc_fixture.h"

namespace spindrake::vexoapi::testing {
namespace {

constexpr const char* kDetail = "/spindrake.v1.SessionService/GetSessionDetail";
constexpr const char* kHydrate = "/spindrake.v1.SessionService/HydrateSession";

class HydrateTest : public GRPCTest {
 protected:
  // The order matters: the hydrator needs the backend that Attach dials, and Persist fetches its
  // snapshot from the engine, so the session must be there first. The controls are reset last,
  // after Persist has made its own call.
  void SetUp() override {
    GRPCTest::SetUp();
    Attach();
    hydrator_ = std::make_unique<GRPCTestHydrator>(backend_.get());
    client_.Hydrator = hydrator_->Func();
    ASSERT_TRUE(engine_->sessions().AddFromFixture("rect_tube", "abc"));
    ASSERT_TRUE(hydrator_->Persist("abc"));
    engine_->controls().Reset();
  }

  // A session call written as every wrapper writes one.
  base::Result<pb::GetSessionDetailResponse> Detail(const VexoClient& c, const base::Ctx& ctx,
                                                    const std::string& id) {
    pb::GetSessionDetailRequest req;
    req.set_session_id(id);
    req.set_include_preview(false);
    auto stubs = c.GRPCBackend()->stubs();
    std::string token = c.GRPCBackend()->AuthToken();
    // The lambda may run twice, so it uses the context it is handed, not the outer `ctx`, and
    // sends the same request, stubs and token each time.
    return callWithHydrateRetry(ctx, &c, id, [&](const base::Ctx& cctx) {
      return grpcUnary<pb::GetSessionDetailResponse>(
          cctx, token, [&](grpc::ClientContext* cc, pb::GetSessionDetailResponse* out) {
            return stubs->Session->GetSessionDetail(cc, req, out);
          });
    });
  }

  // The function in client_.Hydrator holds a plain pointer to this object, so it must stay in
  // place while the client can still call it.
  std::unique_ptr<GRPCTestHydrator> hydrator_;
};

TEST_F(HydrateTest, ConcurrentCallersOnAnEvictedSessionShareOneHydration) {
  ASSERT_TRUE(engine_->sessions().Evict("abc"));
  constexpr int kCallers = 8;
  // Hold the hydration until every other caller waits for it, so that none
  // can arrive after it finished.
  hydrator_->before = [this](const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The caller that runs the hydration is not among the waiters, so 8 callers make 7. They wait
    // on clients made by WithAuth but are counted on client_'s group, which works only because
    // those clients share it. The 10 s limit turns a missing waiter into failed counts instead of
    // a hang.
    while (client_.hydrateGroup->WaitingForTest(id) < kCallers - 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<std::string> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Each caller has its own token; the last check shows that the shared hydration went out
      // with the backend's token instead.
      VexoClient per_request = client_.WithAuth("user-" + std::to_string(i), "", "");
      auto r = Detail(per_request, base::Ctx::Background(), "abc");
      results[i] = r ? "ok" : r.error().message();
      if (r) {
        auto j = base::ParseJSON(r->detail_json());
        if (!j || (*j)["process_id"] != "abc") {
          results[i] = "wrong detail";
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(results[i], "ok") << "caller " << i;
  }
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(Calls(kHydrate), 1);
  EXPECT_EQ(Calls(kDetail), 2 * kCallers);  // each caller: the failed call and its repeat
  auto rec = engine_->controls().LastRequest("POST", kHydrate);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("authorization"), std::string("Bearer ") + kGRPCToken);
}

// The hydrator's text goes only to the log, while the caller gets the engine's not-cached error.
// With no hydration there is no repeat, hence one detail call.
TEST_F(HydrateTest, FailingHydratorLogsOnceAndReturnsTheNotCachedError) {
  ASSERT_TRUE(engine_->sessions().Evict("abc"));
  hydrator_->fail_with = "load persisted snapshot for \"abc\": disk on fire";
  LogCapture log;
  // The padded ID must be trimmed before it reaches the log, which names the session "abc".
  auto r = Detail(client_, base::Ctx::Background(), " abc ");
  ASSERT_FALSE(r);
  const APIError* api = base::As<APIError>(r.error());
  ASSERT_NE(api, nullptr) << r.error().message();
  EXPECT_EQ(api->StatusCode, 410);
  EXPECT_EQ(api->Code, "ENGINE_SESSION_NOT_CACHED");
  EXPECT_EQ(api->ErrorType, "ENGINE_SESSION_NOT_CACHED");
  EXPECT_EQ(api->Message, kSessionLostMessage);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"vexoapi: gRPC auto-hydrate failed for session \"abc\": load "
                                                   "persisted snapshot for \"abc\": disk on fire"}));
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(Calls(kHydrate), 0);
  EXPECT_EQ(Calls(kDetail), 1);
}

// The session is still in the engine here and only the next call is faulted, so the repeat gets a
// real answer: two detail calls around one hydration.
TEST_F(HydrateTest, DetailOverAnyStatusCodeDecidesAndSkipFlagStopsHydration) {
  // NOT_FOUND carrying the not-cached detail still means "hydrate".
  FailNext(kDetail, 5, "not here", base::Json{{"code", "ENGINE_ERROR_CODE_SESSION_NOT_CACHED"}});
  auto r = Detail(client_, base::Ctx::Background(), "abc");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(Calls(kHydrate), 1);
  EXPECT_EQ(Calls(kDetail), 2);

  // Evicted over gRPC; with the skip flag the engine's answer comes back as it is.
  pb::EvictSessionRequest evict;
  evict.set_session_id("abc");
  auto stubs = backend_->stubs();
  auto evicted = grpcUnary<pb::EvictSessionResponse>(
      WithSkipAutoHydrate(base::Ctx::Background()), kGRPCToken,
      [&](grpc::ClientContext* cc, pb::EvictSessionResponse* out) { return stubs->Session->EvictSession(cc, evict, out); });
  ASSERT_TRUE(evicted) << evicted.error().message();
  EXPECT_TRUE(evicted->evicted());
  auto skipped = Detail(client_, WithSkipAutoHydrate(base::Ctx::Background()), "abc");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(base::As<APIError>(skipped.error())->StatusCode, 410);
  EXPECT_EQ(hydrator_->calls(), 1);

  // An unknown session is no eviction.
  auto unknown = Detail(client_, base::Ctx::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(base::As<APIError>(unknown.error())->StatusCode, 404);
  EXPECT_EQ(base::As<APIError>(unknown.error())->Code, "RESOURCE_NOT_FOUND");
  EXPECT_EQ(hydrator_->calls(), 1);
}

TEST_F(HydrateTest, KeepOutDetailCrossesTheWire) {
  // Code 9 is FAILED_PRECONDITION. The status message is left empty, so the "blocked" expected
  // below can only come from the detail.
  FailNext(kDetail, 9, "",
           base::Json{{"code", "ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED"},
                      {"message", "blocked"},
                      {"keepOutCollisions",
                       {{{"kind", "roller"}, {"partId", "roller-1"}, {"minXMm", 1.5}, {"maxXMm", 9}},
                        {{"kind", "roller"}, {"partId", "roller-2"}}}}});
  auto r = Detail(client_, base::Ctx::Background(), "abc");
  ASSERT_FALSE(r);
  const APIError* api = base::As<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 409);
  EXPECT_EQ(api->Message, "blocked");
  ASSERT_EQ(api->KeepOutCollisions.size(), 2u);
  EXPECT_EQ(api->KeepOutCollisions[0].ZoneLabel, "roller-1");
  EXPECT_EQ(api->KeepOutCollisions[0].OverlapStartXMm, 1.5);
  EXPECT_EQ(api->KeepOutCollisions[0].OverlapEndXMm, 9);
  // The second collision was sent without a range or any blocked flag, and still counts as
  // blocked.
  EXPECT_TRUE(api->KeepOutCollisions[1].Blocked);
}

// The session stays cached throughout, so a hydrator call could only come from mistaking a
// cancelled or late call for an eviction.
TEST_F(HydrateTest, CallerContextEndsTheCall) {
  // Already cancelled: no call at all, 499 without an error type.
  {
    auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
    cancel();
    auto r = Detail(client_, ctx, "abc");
    ASSERT_FALSE(r);
    const APIError* api = base::As<APIError>(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 499);
    EXPECT_EQ(api->Code, "JOB_CANCELLED");
    EXPECT_EQ(api->ErrorType, "");
    EXPECT_EQ(api->Message, "context canceled");
    EXPECT_EQ(Calls(kDetail), 0);
  }
  // Cancelled while the engine works on it.
  {
    DelayNext(kDetail, std::chrono::milliseconds(5000));
    auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = Detail(client_, ctx, "abc");
    // Joined before the first ASSERT, because a fatal failure returns from the test and destroying
    // a thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r);
    // Cancelled after 200 ms against a 5000 ms delay, so finishing within 3000 ms shows that the
    // call did not sit out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    const APIError* api = base::As<APIError>(r.error());
    ASSERT_NE(api, nullptr) << r.error().message();
    EXPECT_EQ(api->StatusCode, 499);
    EXPECT_EQ(api->Code, "JOB_CANCELLED");
    EXPECT_EQ(api->Message, "context canceled");
  }
  // Out of time.
  {
    DelayNext(kDetail, std::chrono::milliseconds(5000));
    // The 300 ms limit runs out long before the 5000 ms delay, so the deadline ends the call;
    // `cancel` comes after it and cannot affect the result.
    auto [ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(300));
    auto r = Detail(client_, ctx, "abc");
    cancel();
    ASSERT_FALSE(r);
    const APIError* api = base::As<APIError>(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 504);
    EXPECT_EQ(api->Code, "DEADLINE_EXCEEDED");
    EXPECT_EQ(api->Message, "context deadline exceeded");
  }
  EXPECT_EQ(hydrator_->calls(), 0);
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
