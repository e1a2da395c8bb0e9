/*
 * Drives the client's HTTP request path against an in-process engine whose sessions can be
 * evicted. The main subject is recovery from a 410 not-cached answer: the client has its Hydrator
 * restore the session, then sends the same request once more. The fixture ties the parts together:
 * the engine holds sessions and records requests, and the hydrator works through the client under
 * test. A test evicts a session or adds a fault, makes a call, then compares the hydrator's call
 * count with the requests recorded. Identity headers, error parsing, timeouts and transport errors
 * are covered as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/gofmt.h"
#include "base/json.h"
#include "engine_standin/standin.h"
#include "test_hydrator.h"
#include "vexoapi/client.h"

namespace spindrake::vexoapi {
namespace {

using standin::EngineStandin;
using standin::Fault;

constexpr const char* kToken = "test-engine-token";
// The error_type in this body is what marks a session as not cached; a 410 with another type is
// not hydrated.
const std::string kNotCachedBody = R"({"error":"session not cached","error_type":"ENGINE_SESSION_NOT_CACHED"})";

class ExecutorTest : public ::testing::Test {
 protected:
  // The order matters. The engine must run before the client can take its address, and the session
  // must exist in the engine before it is persisted. Reset comes last so that requests made during
  // set-up do not count in the tests.
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = VexoClient::New(engine_->BaseURL(), kToken, "2024-05-01");
    // The hydrator gets a pointer to client_, and client_ in turn gets the hydrator's function, so
    // neither works for hydration without the other.
    hydrator_ = std::make_unique<testing::TestHydrator>(&client_);
    client_.Hydrator = hydrator_->Func();
    ASSERT_TRUE(engine_->sessions().AddFromFixture("rect_tube", "abc"));
    ASSERT_TRUE(hydrator_->Persist("abc"));
    engine_->controls().Reset();
  }

  std::string URL(const std::string& path) const { return client_.BaseURL + path; }

  // Builds a request for doWithAutoHydrate itself, for tests that need a DELETE or a context of
  // their own.
  HTTPRequest Req(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                  base::Ctx ctx = base::Ctx::Background()) {
    auto r = NewRequest(ctx, method, URL(path), std::move(body));
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  int Calls(const std::string& method, const std::string& path) const {
    return engine_->controls().CallCount(method, path);
  }

  // Members are destroyed in reverse order: first the hydrator, which points to the client, then
  // the client, and the engine last. Keep this order when adding members.
  std::unique_ptr<EngineStandin> engine_;
  VexoClient client_;
  std::unique_ptr<testing::TestHydrator> hydrator_;
};

TEST_F(ExecutorTest, IdentityHeadersReachTheEngine) {
  // Three empty values mean no identity: the headers are absent, which the zero counts below
  // check, and not sent with empty values.
  VexoClient copy = client_.WithAuth("", "", "");
  ASSERT_TRUE(copy.get(base::Ctx(), URL("/v1/ping")));
  auto r = engine_->controls().LastRequest("GET", "/v1/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r->Header("X-Vexo-Build-Date"), "2024-05-01");
  EXPECT_EQ(r->headers.count("X-Session-Token"), 0u);
  EXPECT_EQ(r->headers.count("X-Guest-Session-ID"), 0u);
  EXPECT_EQ(r->headers.count("X-Forwarded-For"), 0u);

  VexoClient user = client_.WithAuth("user-tok", "guest-7", "192.168.1.20");
  auto health = user.get(base::Ctx(), URL("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  r = engine_->controls().LastRequest("GET", "/health");
  ASSERT_TRUE(r);
  // GET /health is a probe and goes without the engine token, but the user's token, the guest
  // session, the forwarded address and the build date are still sent.
  EXPECT_EQ(r->headers.count("Authorization"), 0u);
  EXPECT_EQ(r->Header("X-Session-Token"), "user-tok");
  EXPECT_EQ(r->Header("X-Guest-Session-ID"), "guest-7");
  EXPECT_EQ(r->Header("X-Forwarded-For"), "192.168.1.20");
  EXPECT_EQ(r->Header("X-Vexo-Build-Date"), "2024-05-01");

  // Any other method on /health is no probe: it carries the token.
  ASSERT_TRUE(user.post(base::Ctx(), URL("/health"), "", std::nullopt));
  r = engine_->controls().LastRequest("POST", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), std::string("Bearer ") + kToken);

  // Without engine token the user's token is the bearer token; the engine
  // refuses it, but it was sent.
  VexoClient no_engine = VexoClient::New(engine_->BaseURL(), "").WithAuth("user-tok", "", "");
  // A 401 is an answer, so the call itself succeeds and the caller reads the status. Errors are
  // kept for requests that got no answer.
  auto refused = no_engine.get(base::Ctx(), URL("/v1/ping"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  r = engine_->controls().LastRequest("GET", "/v1/ping");
  EXPECT_EQ(r->Header("Authorization"), "Bearer user-tok");
  EXPECT_EQ(r->Header("X-Session-Token"), "user-tok");
}

TEST_F(ExecutorTest, NotCachedPostIsHydratedOnceAndReplayedWithTheSameBody) {
  const std::string path = "/v1/process/abc/features/batch";
  const std::string body = R"({"feature_ids":["f-hole-1"],"enabled":false})";
  // After the eviction the engine answers 410 for this session until it is hydrated again.
  ASSERT_TRUE(engine_->sessions().Evict("abc"));

  auto resp = client_.post(base::Ctx(), URL(path), "application/json", body);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  auto reply = base::ParseJSON(resp->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["updated_feature_ids"], base::Json::array({"f-hole-1"}));

  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(hydrator_->last_id(), "abc");
  EXPECT_EQ(Calls("POST", "/v1/process/hydrate"), 1);
  // Two posts: the one refused with 410 and the replay after hydration. The client must keep the
  // body for this, since the replay has to carry the same bytes, content type and token.
  EXPECT_EQ(Calls("POST", path), 2);
  auto replay = engine_->controls().LastRequest("POST", path);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->body, body);
  EXPECT_EQ(replay->Header("Content-Type"), "application/json");
  EXPECT_EQ(replay->Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(engine_->sessions().State("abc"), standin::SessionState::kLive);
}

TEST_F(ExecutorTest, ConcurrentCallersShareOneHydration) {
  constexpr int kCallers = 10;
  const std::string path = "/v1/process/abc";
  ASSERT_TRUE(engine_->sessions().Evict("abc"));
  // Hold the hydration until every other caller waits for it.
  hydrator_->before = [this](const std::string& id) {
    // The time limit keeps the test from hanging if some caller never gets to wait; the counts at
    // the end then show the failure.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Of ten callers one runs the hydration, so nine can wait for it. Letting go earlier could
    // allow a late caller to find the session already live, and the request count would no longer
    // be fixed.
    while (client_.hydrateGroup->WaitingForTest(id) < kCallers - 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Each thread uses its own copy with another user. The copies must share the hydration group
      // of client_, or each would hydrate the session for itself.
      VexoClient copy = client_.WithAuth("user-" + std::to_string(i), "", "127.0.0.1");
      auto resp = copy.get(base::Ctx(), URL(path));
      if (resp && resp->status == 200) {
        ++ok;
      }
    });
  }
  // All threads are joined before the counters are read, and before the locals they refer to go
  // out of scope.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(Calls("POST", "/v1/process/hydrate"), 1);
  // Each of the ten callers sends twice, once for the 410 and once after the shared hydration,
  // which makes 20 requests.
  EXPECT_EQ(Calls("GET", path), 2 * kCallers);
}

TEST_F(ExecutorTest, CasesThatAreNotHydrated) {
  const std::string path = "/v1/process/abc";
  struct Case {
    std::string label;
    // The faults are added inside these functions, so each is set up only after the loop has
    // called Reset for its case.
    std::function<base::Result<HTTPResponse>()> call;
    std::string want_body;
  };
  const std::string other_410 = R"({"error":"gone for good","error_type":"SESSION_DELETED"})";
  const Case cases[] = {
      {"DELETE",
       [&] {
         // Path and body would qualify for hydration; the method alone rules it out, as restoring
         // a session just to delete it would be wasted work.
         engine_->controls().AddFault({.method = "DELETE", .path = path, .status = 410, .body = kNotCachedBody});
         return client_.doWithAutoHydrate(Req("DELETE", path));
       },
       kNotCachedBody},
      {"skip flag",
       [&] {
         engine_->controls().AddFault({.method = "GET", .path = path, .status = 410, .body = kNotCachedBody});
         // The skip flag travels in the request's context, so it affects this one request and not
         // the client.
         return client_.doWithAutoHydrate(Req("GET", path, {}, WithSkipAutoHydrate(base::Ctx::Background())));
       },
       kNotCachedBody},
      {"other 410",
       [&] {
         // The status is the same 410, but the type says the session was deleted, so there is
         // nothing to restore.
         engine_->controls().AddFault({.method = "GET", .path = path, .status = 410, .body = other_410});
         return client_.get(base::Ctx(), URL(path));
       },
       other_410},
      {"410 not JSON",
       [&] {
         // A body that cannot be parsed is not an error here: the answer is passed on untouched,
         // and "gone" reaches the caller.
         engine_->controls().AddFault(
             {.method = "GET", .path = path, .status = 410, .body = "gone", .content_type = "text/plain"});
         return client_.get(base::Ctx(), URL(path));
       },
       "gone"},
      {"no session in path",
       [&] {
         // "recent" stands where a session id would, but is a route of its own and must not be
         // hydrated as a session.
         engine_->controls().AddFault(
             {.method = "GET", .path = "/v1/process/recent", .status = 410, .body = kNotCachedBody});
         return client_.get(base::Ctx(), URL("/v1/process/recent"));
       },
       kNotCachedBody},
  };
  for (const auto& c : cases) {
    engine_->controls().Reset();
    auto resp = c.call();
    ASSERT_TRUE(resp) << c.label << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 410) << c.label;
    EXPECT_EQ(resp->body, c.want_body) << c.label;
    // The hydrator is not reset between cases, so this count covers the earlier ones too.
    EXPECT_EQ(hydrator_->calls(), 0) << c.label;
  }
}

TEST_F(ExecutorTest, FailedHydrationReturnsTheFirst410AndSendsNothingMore) {
  const std::string path = "/v1/process/abc/status";
  ASSERT_TRUE(engine_->sessions().Evict("abc"));
  // The reason for the failed hydration does not reach the caller; what comes back is the engine's
  // 410, as if no attempt had been made.
  hydrator_->fail_with = "session \"abc\" has no persisted snapshot_json";
  auto resp = client_.get(base::Ctx(), URL(path));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 410);
  // The client has already looked into this body to recognise the not-cached type, yet it must
  // still be readable in full by the caller.
  auto body = resp->ReadBody();
  ASSERT_TRUE(body);
  EXPECT_TRUE(IsSessionNotCachedBody(410, *body));
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(Calls("GET", path), 1);
  // The operation turns it into the not-cached APIError.
  EXPECT_TRUE(IsSessionNotCachedError(parseAPIError(*resp)));
}

TEST_F(ExecutorTest, SecondNotCachedAnswerIsReturnedWithoutAnotherHydration) {
  const std::string path = "/v1/process/abc/snapshot";
  ASSERT_TRUE(engine_->sessions().Evict("abc"));
  hydrator_->pretend = true;  // reports success, the engine still lacks it
  auto resp = client_.get(base::Ctx(), URL(path));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 410);
  EXPECT_TRUE(IsSessionNotCachedBody(410, resp->body));
  EXPECT_EQ(hydrator_->calls(), 1);
  // The first request and one replay. The second 410 is final, which keeps a session that cannot
  // be restored from causing an endless loop.
  EXPECT_EQ(Calls("GET", path), 2);
}

TEST_F(ExecutorTest, EscapedSlashInIdHydratesThatSession) {
  ASSERT_TRUE(engine_->sessions().AddFromFixture("round_tube", "a/b"));
  ASSERT_TRUE(hydrator_->Persist("a/b"));
  ASSERT_TRUE(engine_->sessions().Evict("a/b"));
  // The id goes out as a%2Fb. The client has to split the path before it unescapes the segment;
  // the other way round it would look for a session named "a".
  auto resp = client_.get(base::Ctx(), URL("/v1/process/" + base::PathEscape("a/b")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(hydrator_->last_id(), "a/b");
}

TEST_F(ExecutorTest, EngineErrorAnswerParsesIntoAPIError) {
  const std::string path = "/v1/process/abc/gcode";
  engine_->controls().AddFault(
      {.method = "POST",
       .path = path,
       .status = 409,
       .body = R"({"error":"blocked by roller keep-out","error_type":"KEEP_OUT_COLLISION_BLOCKED",)"
               R"("keep_out_collisions":[{"id":"c1","zone_label":"Roller","blocked":true}]})",
       .headers = {{"Retry-After", "30"}}});
  // The 409 comes back as a plain response; only parseAPIError below turns it into an error.
  auto resp = client_.post(base::Ctx(), URL(path), "application/json", "{}");
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 409);
  base::Error err = parseAPIError(*resp);
  const APIError* e = base::As<APIError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "blocked by roller keep-out");
  // The wait time comes from the Retry-After header, not the body, and is turned from the text
  // "30" into a number.
  EXPECT_EQ(e->RetryAfter, 30);
  ASSERT_EQ(e->KeepOutCollisions.size(), 1u);
  EXPECT_TRUE(e->KeepOutCollisions[0].Blocked);
}

TEST_F(ExecutorTest, TotalTimeoutAndCancellationEndTheCall) {
  const std::string path = "/v1/process/abc/status";
  // The short timeout is set on a copy, because the second half of the test needs client_ with its
  // normal transport.
  VexoClient quick = client_;
  quick.HTTPClient = std::make_shared<HTTPTransport>(std::chrono::milliseconds(300));
  engine_->controls().AddFault({.method = "GET", .path = path, .delay = std::chrono::seconds(3)});
  auto start = std::chrono::steady_clock::now();
  auto resp = quick.get(base::Ctx(), URL(path));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().message();
  // The client gives up after 300 ms while the answer is held for 3 s. Ending below 2.5 s proves
  // that the call did not simply wait for the engine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  engine_->controls().AddFault({.method = "GET", .path = path, .delay = std::chrono::seconds(3)});
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  // The call below blocks this thread, so the cancellation has to come from another one while the
  // request is under way.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  start = std::chrono::steady_clock::now();
  auto canceled = client_.doWithAutoHydrate(Req("GET", path, {}, ctx));
  took = std::chrono::steady_clock::now() - start;
  // Join before the assertions: a failed ASSERT leaves the function, and destroying a thread that
  // is still joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(canceled);
  // Cancellation has an error of its own, distinct from the deadline error in the first half.
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(ExecutorTest, TransportErrorIsReturned) {
  VexoClient dead = VexoClient::New("http://127.0.0.1:1", kToken);
  auto resp = dead.get(base::Ctx(), dead.BaseURL + "/v1/ping");
  ASSERT_FALSE(resp);
  // The transport error names the method and the full URL, so a failed call can be traced from the
  // message alone.
  EXPECT_NE(resp.error().message().find("Get \"http://127.0.0.1:1/v1/ping\""), std::string::npos)
      << resp.error().message();
}

}  // namespace
}  // namespace spindrake::vexoapi
