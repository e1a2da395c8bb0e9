// The engine service calls over gRPC against the in-process stand-in.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/gofmt.h"
#include "grpc_fixture.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi::testing {
namespace {

// Full gRPC method names, used as keys when a test counts calls, queues a failure or looks up the
// last request.
constexpr const char* kInfo = "/spindrake.v1.EngineService/GetEngineInfo";
constexpr const char* kReport = "/spindrake.v1.EngineService/ReportUiErrors";
constexpr const char* kLogs = "/spindrake.v1.EngineService/GetDiagnosticLogs";
constexpr const char* kMetrics = "/spindrake.v1.EngineService/GetMetrics";

const base::Ctx kBg = base::Ctx::Background();

TEST_F(GRPCTest, PingChecksHealthThenIdentity) {
  Attach();
  EXPECT_TRUE(client_.Ping(kBg));
  // The health count has only a lower bound, while the identity call must happen exactly once for
  // each ping that gets past the health check.
  EXPECT_EQ(Calls("/grpc.health.v1.Health/Check") >= 1, true);
  EXPECT_EQ(Calls(kInfo), 1);

  // Code 16 is gRPC's UNAUTHENTICATED. Ping turns it into ErrEngineAuthRejected and keeps the
  // engine's text after a fixed prefix.
  FailNext(kInfo, 16, "bad bearer token");
  auto rejected = client_.Ping(kBg);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), ErrEngineAuthRejected)) << rejected.error().message();
  EXPECT_EQ(rejected.error().message(), "VexoServer rejected engine authentication token: bad bearer token");

  // Another failure of the identity call stays the mapped error.
  FailNext(kInfo, 14, "engine busy");
  auto busy = client_.Ping(kBg);
  ASSERT_FALSE(busy);
  EXPECT_FALSE(base::Is(busy.error(), ErrEngineAuthRejected));
  ASSERT_NE(base::As<APIError>(busy.error()), nullptr);
  // Code 14, UNAVAILABLE, is mapped to HTTP status 503, so callers can treat errors from both
  // roads alike.
  EXPECT_EQ(base::As<APIError>(busy.error())->StatusCode, 503);

  // A failed health check comes back as it is, without the identity call.
  FailNext("/grpc.health.v1.Health/Check", 14, "down");
  auto down = client_.Ping(kBg);
  ASSERT_FALSE(down);
  EXPECT_FALSE(base::Is(down.error(), ErrEngineAuthRejected));
  // Three identity calls: the good ping, the rejected one and the busy one. The fourth ping
  // stopped at the health check and added none.
  EXPECT_EQ(Calls(kInfo), 3);
}

// Without a backend the client is on the HTTP road: the engine service's
// calls go there, and those only gRPC offers say so.
TEST_F(GRPCTest, EngineCallsWithoutABackend) {
  // A separate client is used, with an address that is expected to refuse connections, so what it
  // reports cannot come from the fixture's engine.
  VexoClient plain = VexoClient::New("http://127.0.0.1:1", "t");
  EXPECT_FALSE(plain.IsGRPC());
  auto ping = plain.Ping(kBg);
  ASSERT_FALSE(ping);
  // Over HTTP a ping that gets no answer is reported as ErrEngineUnreachable, distinct from a
  // rejected token.
  EXPECT_TRUE(base::Is(ping.error(), ErrEngineUnreachable)) << ping.error().message();
  // The whole message is compared: it names the missing gRPC backend and holds no transport error.
  EXPECT_EQ(plain.GetEngineInfo(kBg).error().message(), "GetEngineInfo requires a gRPC-backed VexoClient");
  EXPECT_EQ(plain.GetDiagnosticLogsRaw(kBg, 0, "", "").error().message(),
            "GetDiagnosticLogsRaw requires a gRPC-backed VexoClient");
  // GetMetrics has an HTTP route as well, so it is tried there and fails with the connection error
  // under its operation name.
  auto metrics = plain.GetMetrics(kBg);
  ASSERT_FALSE(metrics);
  EXPECT_NE(metrics.error().message().find("failed to get metrics"), std::string::npos) << metrics.error().message();
}

TEST_F(GRPCTest, GetEngineInfoReturnsTheRawReply) {
  Attach();
  auto info = client_.GetEngineInfo(kBg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->engine(), "spin-drake-engine");
  EXPECT_FALSE(info->info_json().empty());
  // The same code 16 that Ping turns into ErrEngineAuthRejected comes back from the direct call as
  // an APIError with status 401.
  FailNext(kInfo, 16, "no");
  auto rejected = client_.GetEngineInfo(kBg);
  ASSERT_FALSE(rejected);
  ASSERT_NE(base::As<APIError>(rejected.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(rejected.error())->StatusCode, 401);
}

TEST_F(GRPCTest, ReportUIErrorsSendsTheEventsAsJSON) {
  Attach();
  // As over HTTP, an empty batch succeeds without a call.
  EXPECT_TRUE(client_.ReportUIErrors(kBg, {}));
  EXPECT_EQ(Calls(kReport), 0);

  UIErrorEvent a;
  a.Message = "boom";
  a.Status = 502;
  // Extra is sent as a nested "extra" object; its keys are not merged into the event.
  a.Extra = {{"k", 1}};
  UIErrorEvent b;
  // An empty message is still sent, whereas the unset status and extra of this event are left out.
  b.Message = "";
  ASSERT_TRUE(client_.ReportUIErrors(kBg, {a, b}));
  auto last = engine_->controls().LastRequest("POST", kReport);
  ASSERT_TRUE(last);
  auto body = base::ParseJSON(last->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["source"], "vexo-web");
  // The events are JSON inside JSON: errorsJson holds Base64 text, which has to be decoded before
  // it can be parsed as the event array.
  auto events = base::ParseJSON(base::Base64Decode((*body)["errorsJson"].get<std::string>()).value());
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, base::Json::parse(R"([{"message":"boom","status":502,"extra":{"k":1}},{"message":""}])"));

  // Code 3, INVALID_ARGUMENT, is mapped to status 400.
  FailNext(kReport, 3, "bad events");
  auto failed = client_.ReportUIErrors(kBg, {a});
  ASSERT_FALSE(failed);
  ASSERT_NE(base::As<APIError>(failed.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(failed.error())->StatusCode, 400);
}

TEST_F(GRPCTest, DiagnosticLogsRawSendsOnlyGivenFields) {
  Attach();
  // Zero, a string of blanks and an empty string each count as not given, so the request is an
  // empty object and the engine applies no limit or filter.
  auto none = client_.GetDiagnosticLogsRaw(kBg, 0, "   ", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(engine_->controls().LastRequest("POST", kLogs)->body, "{}");
  auto all = base::ParseJSON(none->LogsJSON);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["count"], 3);
  // The cursor is a string, even though it looks like a number here: after the three entries it is
  // "3".
  EXPECT_EQ(none->NextCursor, "3");

  // The blanks around level and cursor are trimmed before sending. Starting after entry 1 with a
  // limit of 1 returns one entry, and the next cursor is "2".
  auto some = client_.GetDiagnosticLogsRaw(kBg, 1, " warn ", " 1 ");
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(base::ParseJSON(engine_->controls().LastRequest("POST", kLogs)->body).value(),
            base::Json::parse(R"({"limit":1,"minLevel":"warn","sinceCursor":"1"})"));
  EXPECT_EQ((*base::ParseJSON(some->LogsJSON))["count"], 1);
  EXPECT_EQ(some->NextCursor, "2");
}

TEST_F(GRPCTest, DiagnosticLogsBecomeOneFile) {
  Attach();
  spindrake::v1::GetDiagnosticLogsResponse empty;
  // A reply with no fields set stands for an engine that returns no log text at all.
  ReplyNext(kLogs, empty);
  auto r = client_.GetDiagnosticLogs(kBg);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Files.size(), 1u);
  const DiagnosticLogFile& f = r->Files[0];
  EXPECT_EQ(f.Filename, "spin-drake-engine-diagnostics.json");
  EXPECT_EQ(f.Name, "spin-drake-engine-diagnostics.json");
  // The client fills in an empty document for the missing text. The document
  // {"entries":[],"count":0} has 24 characters, and Size is that length, not the length of its
  // Base64 form.
  EXPECT_EQ(f.Size, 24);
  EXPECT_EQ(base::Base64Decode(f.ContentBase64).value(), R"({"entries":[],"count":0})");
  auto when = base::ParseRFC3339(f.ModifiedAt);
  ASSERT_TRUE(when) << f.ModifiedAt;
  EXPECT_EQ(f.ModifiedAt.size(), 20u) << f.ModifiedAt;  // whole seconds, "Z"
  // The empty reply carries no time, so the stamp is taken when the file is built. The minute of
  // tolerance allows for the dropped fraction of a second and a slow machine.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), std::chrono::seconds(60));

  auto full = client_.GetDiagnosticLogs(kBg);
  ASSERT_TRUE(full);
  std::string content = base::Base64Decode(full->Files[0].ContentBase64).value();
  EXPECT_EQ(full->Files[0].Size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ((*base::ParseJSON(content))["count"], 3);

  // Code 7, PERMISSION_DENIED, is mapped to status 403.
  FailNext(kLogs, 7, "denied");
  auto denied = client_.GetDiagnosticLogs(kBg);
  ASSERT_FALSE(denied);
  ASSERT_NE(base::As<APIError>(denied.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(denied.error())->StatusCode, 403);
}

TEST_F(GRPCTest, MetricsAreTheEnginesJSONUnchanged) {
  Attach();
  auto m = client_.GetMetrics(kBg);
  ASSERT_TRUE(m) << m.error().message();
  auto j = base::ParseJSON(*m);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["engine"], "spin-drake-engine");
  spindrake::v1::GetMetricsResponse none;
  // The reply has a session count but no JSON text. The result is then an empty string: the client
  // does not build JSON from the other fields.
  none.set_active_sessions(4);
  ReplyNext(kMetrics, none);
  auto empty = client_.GetMetrics(kBg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
