#include <chrono>
#include <string>

#include "grpc_fixture.h"
#include "engine_standin/grpc_services.h"
#include "vexoapi/engine_errors.h"

namespace spindrake::vexoapi::testing {
namespace {

constexpr const char* kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kEngineInfo = "/spindrake.v1.EngineService/GetEngineInfo";

using BackendTest = GRPCTest;

TEST_F(BackendTest, DialProvesTheConnectionWithTheToken) {
  auto b = DialGRPCBackend(base::Ctx::Background(), " localhost:" + std::to_string(engine_->port()),
                           std::string("  ") + kGRPCToken + "\n");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->TargetAddr(), Addr());
  EXPECT_EQ((*b)->AuthToken(), kGRPCToken);
  auto rec = engine_->controls().LastRequest("POST", kHealthCheck);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("authorization"), std::string("Bearer ") + kGRPCToken);
  EXPECT_EQ(Calls(kHealthCheck), 1);

  // An empty service name asks about the server as a whole. A name the server does not know comes
  // back as NOT_FOUND, which the APIError shows as 404.
  EXPECT_TRUE((*b)->CheckHealth(base::Ctx::Background(), ""));
  EXPECT_TRUE((*b)->CheckHealth(base::Ctx::Background(), "spindrake.v1.SessionService"));
  auto unknown = (*b)->CheckHealth(base::Ctx::Background(), "no.such.Service");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(base::As<APIError>(unknown.error())->StatusCode, 404);
  // The dial's check and these three took the connections in turn; Close
  // ends them all.
  EXPECT_EQ(WaitForOpenConnections(engine_->port(), kEngineConnections), kEngineConnections);
  // Closing a second time must succeed too, and later calls then report the missing client rather
  // than a network error.
  EXPECT_TRUE((*b)->Close());
  EXPECT_TRUE((*b)->Close());
  EXPECT_EQ(WaitForOpenConnections(engine_->port(), 0), 0);
  auto closed = (*b)->CheckHealth(base::Ctx::Background(), "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "gRPC backend health client is not initialized");
  auto no_engine = (*b)->GetEngineHealth(base::Ctx::Background());
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error().message(), "gRPC backend engine client is not initialized");
}

TEST_F(BackendTest, FailedDialsLeaveNoConnectionOpen) {
  struct Case {
    const char* name;
    std::string token;
    std::function<void()> arrange;
    std::string want_message;
    int want_http;  // 0: not an APIError
  };
  const std::string prefix = "spin-drake-engine health check at " + Addr() + " failed: ";
  grpc::health::v1::HealthCheckResponse not_serving;
  not_serving.set_status(grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  // Both token rows are refused by the engine as 401, and 14, gRPC's UNAVAILABLE, becomes 503.
  // NOT_SERVING arrives in a reply that itself succeeded, so there is no status to map and the
  // error is not an APIError.
  const Case cases[] = {
      {"wrong token", "wrong-token", [] {}, prefix + "missing or invalid engine token", 401},
      {"blank token", "  ", [] {}, prefix + "missing or invalid engine token", 401},
      {"not serving", kGRPCToken, [&] { ReplyNext(kHealthCheck, not_serving); },
       prefix + "spin-drake-engine health status is NOT_SERVING (expected SERVING)", 0},
      {"engine failure", kGRPCToken, [&] { FailNext(kHealthCheck, 14, "warming up"); }, prefix + "warming up", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset starts the call count afresh, which the check for a single call relies on, and it has
    // to come before arrange so that it cannot undo the row's script.
    engine_->controls().Reset();
    c.arrange();
    auto b = DialGRPCBackend(base::Ctx::Background(), Addr(), c.token);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.want_message);
    const APIError* api = base::As<APIError>(b.error());
    if (c.want_http == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, c.want_http);
    }
    // One call means that a failed check is not retried, not even on UNAVAILABLE.
    EXPECT_EQ(Calls(kHealthCheck), 1);
    EXPECT_EQ(WaitForOpenConnections(engine_->port(), 0), 0);
  }
  // A blank token sends no authorization at all.
  engine_->controls().Reset();
  (void)DialGRPCBackend(base::Ctx::Background(), Addr(), "");
  auto rec = engine_->controls().LastRequest("POST", kHealthCheck);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->headers.count("authorization"), 0u);
}

TEST_F(BackendTest, DialFailuresWithoutAnEngine) {
  // Refused before anything is connected.
  auto far = DialGRPCBackend(base::Ctx::Background(), "10.0.0.5:8080", kGRPCToken);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "refusing insecure gRPC dial to non-loopback host \"10.0.0.5\"");

  // Nothing listening: unavailable, quickly.
  const int port = engine_->port();
  engine_->Stop();
  auto start = std::chrono::steady_clock::now();
  auto gone = DialGRPCBackend(base::Ctx::Background(), Addr(), kGRPCToken);
  ASSERT_FALSE(gone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(gone.error().message().starts_with("spin-drake-engine health check at 127.0.0.1:" +
                                                 std::to_string(port) + " failed: "))
      << gone.error().message();
  ASSERT_NE(base::As<APIError>(gone.error()), nullptr);
  // A refused connection gets the same 503 as an engine that answers UNAVAILABLE, so callers see
  // one kind of error for both.
  EXPECT_EQ(base::As<APIError>(gone.error())->StatusCode, 503);
}

TEST_F(BackendTest, HealthCheckDeadlines) {
  Attach();
  // The caller's deadline wins over the default 5 s.
  DelayNext(kHealthCheck, std::chrono::milliseconds(3000));
  // Three times are set against each other: the deadline at 300 ms, the reply at 3000 ms and the
  // bound at 2500 ms. Finishing under the bound shows that the call did not wait for the reply.
  auto [ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto st = backend_->CheckHealth(ctx, "");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  const APIError* api = base::As<APIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 504);
  EXPECT_EQ(api->Code, "DEADLINE_EXCEEDED");
  EXPECT_EQ(api->Message, "context deadline exceeded");
}

TEST_F(BackendTest, EngineIdentity) {
  Attach();
  auto h = backend_->GetEngineHealth(base::Ctx::Background());
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(h->Service, standin::kStandinEngineName);
  EXPECT_EQ(h->Version, standin::kStandinVersion);
  EXPECT_EQ(h->Commit, standin::kStandinCommit);
  EXPECT_EQ(h->ShortCommit, std::string(standin::kStandinCommit).substr(0, 7));
  EXPECT_EQ(h->BuildDate, standin::kStandinBuildDate);
  auto rec = engine_->controls().LastRequest("POST", kEngineInfo);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("authorization"), std::string("Bearer ") + kGRPCToken);

  struct Case {
    const char* name;
    std::string engine;
    std::string version;
    std::string info_json;
    // Fields in order: status, service, version, commit, short commit, build date. Rows that
    // expect an error leave it empty.
    EngineHealth want;
    std::string want_error;
  };
  const std::string commit40 = "0123456789abcdef0123456789abcdef01234567";
  // In the first row the empty engine name falls back to spin-drake-engine, the version and commit
  // lose their blanks, and the first seven characters of the commit, 0123456, become the short
  // commit. A commit shorter than seven is used whole. Empty or null info leaves the commit and
  // date fields blank, but an array or a commit that is not text fails the call.
  const Case cases[] = {
      {"derived short commit", "", "  2.4.1 ", R"({"commit":" )" + commit40 + R"( ","extra":5})",
       {"ok", "spin-drake-engine", "2.4.1", commit40, "0123456", ""}, ""},
      {"short commit given", " engine-x ", "1", R"({"commit":"abcdef0123","short_commit":" abc ","build_date":" 2024-06-01 "})",
       {"ok", "engine-x", "1", "abcdef0123", "abc", "2024-06-01"}, ""},
      {"short commit of a short commit", "", "", R"({"commit":"abc"})", {"ok", "spin-drake-engine", "", "abc", "abc", ""},
       ""},
      {"no info", "", "3", "", {"ok", "spin-drake-engine", "3", "", "", ""}, ""},
      {"null info", "", "3", "null", {"ok", "spin-drake-engine", "3", "", "", ""}, ""},
      {"array info", "", "3", "[1]", {}, "decode spin-drake-engine info_json: "},
      {"commit not a text", "", "3", R"({"commit":7})", {}, "decode spin-drake-engine info_json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::GetEngineInfoResponse reply;
    reply.set_engine(c.engine);
    reply.set_version(c.version);
    reply.set_info_json(c.info_json);
    reply.set_api_version("v9");
    reply.set_uptime_secs(99);
    ReplyNext(kEngineInfo, reply);
    auto got = backend_->GetEngineHealth(base::Ctx::Background());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Status, c.want.Status);
    EXPECT_EQ(got->Service, c.want.Service);
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->Commit, c.want.Commit);
    EXPECT_EQ(got->ShortCommit, c.want.ShortCommit);
    EXPECT_EQ(got->BuildDate, c.want.BuildDate);
  }

  // 16 is gRPC's UNAUTHENTICATED and becomes 401. The engine's text comes through without the
  // prefix that a failed dial adds.
  FailNext(kEngineInfo, 16, "token rejected");
  auto rejected = backend_->GetEngineHealth(base::Ctx::Background());
  ASSERT_FALSE(rejected);
  ASSERT_NE(base::As<APIError>(rejected.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(rejected.error())->StatusCode, 401);
  EXPECT_EQ(rejected.error().message(), "token rejected");
}

TEST_F(BackendTest, ProbeEngineHealthTakesTheAttachedRoad) {
  Attach();
  auto over_grpc = client_.ProbeEngineHealth(base::Ctx::Background());
  ASSERT_TRUE(over_grpc) << over_grpc.error().message();
  // The service name gives the road away: the gRPC answer carries kStandinEngineName, the HTTP
  // /health answer kServiceName.
  EXPECT_EQ(over_grpc->Service, standin::kStandinEngineName);
  EXPECT_TRUE(client_.IsGRPC());
  EXPECT_EQ(client_.GRPCBackend(), backend_.get());

  // Without a backend: the HTTP /health on the same port.
  VexoClient http = VexoClient::New(engine_->BaseURL(), kGRPCToken);
  EXPECT_FALSE(http.IsGRPC());
  auto over_http = http.ProbeEngineHealth(base::Ctx::Background());
  ASSERT_TRUE(over_http) << over_http.error().message();
  EXPECT_EQ(over_http->Service, standin::kServiceName);

  // And when nothing answers there: the unreachable class, quickly.
  engine_->Stop();
  // The same client that has just succeeded is used again, so the changed outcome comes from the
  // stopped engine. Callers can test for ErrEngineUnreachable instead of reading the message.
  auto start = std::chrono::steady_clock::now();
  auto down = http.ProbeEngineHealth(base::Ctx::Background());
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrEngineUnreachable)) << down.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
