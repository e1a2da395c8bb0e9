// Sign-in, metrics and diagnostics over HTTP against the stand-in, with its
// one test provider whose code exchange hands out a session token.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "engine_standin/http_routes_signin.h"
#include "grpc_fixture.h"
#include "standin_fixture.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi::testing {
namespace {

using base::Json;

class AuthTest : public StandinTest {};

TEST_F(AuthTest, ConfigAndProviderSignInPage) {
  auto config = client_.GetAuthConfig(base::Ctx());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->GoogleConfigured);
  EXPECT_FALSE(config->AppleConfigured);
  EXPECT_TRUE(config->DevModeEnabled);

  // An empty redirect is left out altogether: the recorded query is empty, not "redirect_uri="
  // with nothing behind it.
  auto plain = client_.GetOAuthURL(base::Ctx(), "google", "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Provider, "google");
  EXPECT_TRUE(plain->AuthURL.starts_with("https://accounts.standin.test/authorize?")) << plain->AuthURL;
  EXPECT_EQ(Last("GET", "/v1/auth/oauth-url/google").query, "");

  // The redirect arrives whole as one value; it cannot add parameters.
  const std::string redirect = "http://127.0.0.1:3000/auth/callback?next=/a&x=1#frag";
  // The escaped redirect is looked for twice, in the sign-in URL the engine returns and in the
  // query the client sent. Unescaped, the "&x=1" would read as a parameter of its own and "#frag"
  // would cut the URL short.
  auto url = client_.GetOAuthURL(base::Ctx(), "google", redirect);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_NE(url->AuthURL.find("redirect_uri=" + base::QueryEscape(redirect)), std::string::npos) << url->AuthURL;
  EXPECT_EQ(Last("GET", "/v1/auth/oauth-url/google").query, "redirect_uri=" + base::QueryEscape(redirect));

  // The provider stays one path segment.
  auto odd = client_.GetOAuthURL(base::Ctx(), "goo/gle?x=1", "");
  // The 404 is the engine's answer, not a refusal by the client: the request was recorded once,
  // with "/" as %2F and "?" as %3F. Left raw, the slash would start another segment and the
  // question mark would begin a query.
  ASSERT_FALSE(odd);
  EXPECT_EQ(APIErrorOf(odd.error()).StatusCode, 404);
  EXPECT_EQ(Calls("GET", "/v1/auth/oauth-url/goo%2Fgle%3Fx=1"), 1);
}

TEST_F(AuthTest, CodeExchangeDevLoginCurrentUser) {
  auto session =
      client_.ExchangeOAuthCode(base::Ctx(), "google", standin::kStandinOAuthCode, "http://127.0.0.1:3000/cb");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(session->SessionToken.starts_with("stk-"));
  EXPECT_EQ(session->User.Email, "oauth.user@standin.test");
  EXPECT_EQ(session->User.ProviderUserID, "google|oauth.user@standin.test");
  EXPECT_EQ(session->ExpiresAt, "2099-01-01T00:00:00Z");
  // The body is compared as text, so field names, their order and the unescaped slashes in the URL
  // are all fixed by this check.
  EXPECT_EQ(Last("POST", "/v1/auth/callback/google").body,
            R"({"code":"standin-code","redirect_uri":"http://127.0.0.1:3000/cb"})");

  // The engine's error text becomes the whole message here, with no operation prefix; the status
  // travels beside it in the APIError.
  auto refused = client_.ExchangeOAuthCode(base::Ctx(), "google", "forged", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 401);
  EXPECT_EQ(refused.error().message(), "invalid authorization code");

  auto dev = client_.DevLogin(base::Ctx(), "dev@shop.test", "Dev <One>");
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->User.Name, "Dev <One>");
  EXPECT_EQ(Last("POST", "/v1/auth/dev-login").body, R"({"email":"dev@shop.test","name":"Dev \u003cOne\u003e"})");

  // WithAuth returns a client that carries the session token and leaves client_ as it was. That is
  // why the plain GetAuthMe below still counts as anonymous.
  auto me = client_.WithAuth(dev->SessionToken, "", "").GetAuthMe(base::Ctx());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_TRUE(me->Authenticated);
  ASSERT_TRUE(me->User.has_value());
  EXPECT_EQ(me->User->Email, "dev@shop.test");

  // Not being signed in is a successful answer, so callers must look at Authenticated and not at
  // the result alone. User is absent then, not an empty record.
  auto anonymous = client_.GetAuthMe(base::Ctx());
  ASSERT_TRUE(anonymous) << anonymous.error().message();
  EXPECT_FALSE(anonymous->Authenticated);
  EXPECT_FALSE(anonymous->User.has_value());
}

TEST_F(AuthTest, DevLoginIsNeverSentWhenTheEngineDoesNotOfferIt) {
  // DevLogin reads the auth config before it sends anything. Here the canned config has dev mode
  // off, so the call ends with ErrDevLoginDisabled.
  AnswerNext("GET", "/v1/auth/config", 200, R"({"google_configured":true,"dev_mode_enabled":false})");
  auto dev = client_.DevLogin(base::Ctx(), "anyone@shop.test", "Anyone");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(base::Is(dev.error(), ErrDevLoginDisabled));
  // The count is what matters: the e-mail and name must not leave the client when dev login is
  // off.
  EXPECT_EQ(Calls("POST", "/v1/auth/dev-login"), 0);

  // If the config cannot be read, its own error comes back, here 503, and the login is still held
  // back. An unknown setting is not taken as permission.
  AnswerNext("GET", "/v1/auth/config", 503, R"({"error":"starting"})");
  auto down = client_.DevLogin(base::Ctx(), "anyone@shop.test", "Anyone");
  ASSERT_FALSE(down);
  EXPECT_EQ(APIErrorOf(down.error()).StatusCode, 503);
  EXPECT_EQ(Calls("POST", "/v1/auth/dev-login"), 0);
}

TEST_F(AuthTest, LogoutSucceedsOnlyWhenTheEngineSessionIsGone) {
  const std::string path = "/v1/auth/logout";
  struct Case {
    int status;
    bool ok;
  };
  // 401 counts as success because an engine that no longer accepts the session has nothing left to
  // end. After 403 or 500 the session may still live, so the caller must hear of it. The body is
  // the same in each case, which shows that the status alone decides.
  for (const auto& c : std::vector<Case>{{200, true}, {204, true}, {401, true}, {500, false}, {403, false}}) {
    AnswerNext("POST", path, c.status, R"({"error":"logout refused"})");
    auto s = client_.WithAuth("stk-abc", "", "").Logout(base::Ctx());
    EXPECT_EQ(s.has_value(), c.ok) << c.status;
    if (!s) {
      EXPECT_EQ(APIErrorOf(s.error()).StatusCode, c.status);
    }
  }
  // This is the last request of the loop. The body is empty, yet the JSON content type is sent
  // with it.
  auto sent = Last("POST", path);
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // Logout also succeeds on a client that holds no session token.
  EXPECT_TRUE(client_.Logout(base::Ctx()));
}

TEST_F(AuthTest, TokensNeverReachTheLog) {
  // The capture must exist before the first call, or lines written during the code exchange would
  // be missed.
  LogCapture log;
  auto session = client_.ExchangeOAuthCode(base::Ctx(), "google", standin::kStandinOAuthCode, "");
  ASSERT_TRUE(session);
  auto signed_in = client_.WithAuth(session->SessionToken, "guest-1", "");
  ASSERT_TRUE(signed_in.GetAuthMe(base::Ctx()));
  // The canned failures lead the calls through their error paths as well. Their results are
  // dropped, since this test is about what gets logged.
  AnswerNext("GET", "/v1/auth/me", 500, "internal");
  (void)signed_in.GetAuthMe(base::Ctx());
  AnswerNext("POST", "/v1/auth/logout", 500, "no");
  (void)signed_in.Logout(base::Ctx());
  ASSERT_TRUE(signed_in.Logout(base::Ctx()));
  // This address is expected to refuse the connection, so logout fails in the transport and not by
  // an engine answer.
  VexoClient dead = VexoClient::New("http://127.0.0.1:1", kToken);
  (void)dead.WithAuth(session->SessionToken, "", "").Logout(base::Ctx());
  // Each captured line is searched for three values: the session token, the engine token and the
  // authorization code.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(session->SessionToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(standin::kStandinOAuthCode), std::string::npos) << line;
  }
}

// A plain TEST without the fixture: no engine is started, because each call is meant to fail
// before any answer arrives.
TEST(AuthTransport, FailuresNameTheOperation) {
  VexoClient dead = VexoClient::New("http://127.0.0.1:1", "t");
  // One event is needed here. An empty batch returns success without a request, so there would be
  // no error to take a message from.
  UIErrorEvent event;
  event.Message = "x";
  const std::pair<std::string, std::string> cases[] = {
      {dead.GetAuthConfig(base::Ctx()).error().message(), "failed to get auth config: "},
      {dead.GetOAuthURL(base::Ctx(), "google", "").error().message(), "failed to get oauth url: "},
      {dead.ExchangeOAuthCode(base::Ctx(), "google", "c", "").error().message(), "failed to exchange oauth code: "},
      {dead.GetAuthMe(base::Ctx()).error().message(), "failed to get auth me: "},
      {dead.Logout(base::Ctx()).error().message(), "failed to logout: "},
      {dead.GetMetrics(base::Ctx::Background()).error().message(), "failed to get metrics: "},
      {dead.ReportUIErrors(base::Ctx(), {event}).error().message(), "failed to report UI errors: "},
      {dead.GetDiagnosticLogs(base::Ctx()).error().message(), "failed to get diagnostic logs: "},
  };
  for (const auto& [got, prefix] : cases) {
    // Only the prefix is compared, as the text after it comes from the failed connection and can
    // differ between systems.
    EXPECT_TRUE(got.starts_with(prefix)) << got;
  }
}

class DiagnosticsTest : public StandinTest {};

TEST_F(DiagnosticsTest, MetricsReportsAndLogsOverHTTP) {
  auto metrics = client_.GetMetrics(base::Ctx::Background());
  ASSERT_TRUE(metrics) << metrics.error().message();
  // The client hands metrics back as text; parsing it is left to the caller, as done here.
  EXPECT_EQ(Json::parse(*metrics)["requests_total"], 42);
  // Text that is not JSON passes through byte for byte, including the newline at the end.
  AnswerNext("GET", "/metrics", 200, "# not json, passed on as it is\n");
  EXPECT_EQ(client_.GetMetrics(base::Ctx::Background()).value(), "# not json, passed on as it is\n");

  // An empty batch is a success that sends nothing, as the zero count shows.
  EXPECT_TRUE(client_.ReportUIErrors(base::Ctx(), {}));
  EXPECT_EQ(Calls("POST", "/v1/diagnostics/ui-errors"), 0);
  UIErrorEvent e;
  e.Message = "boom";
  e.Status = 502;
  e.Endpoint = "/api/x";
  ASSERT_TRUE(client_.ReportUIErrors(base::Ctx(), {e}));
  // Only the three fields set above appear in the body; fields of the event left unset are not
  // sent as empty values.
  EXPECT_EQ(Last("POST", "/v1/diagnostics/ui-errors").body,
            R"({"events":[{"message":"boom","status":502,"endpoint":"/api/x"}]})");
  // Both 200 and 204 are accepted, and an empty body is fine with either. For 400 the message is
  // the engine's error text.
  for (const auto& [status, ok] : std::vector<std::pair<int, bool>>{{200, true}, {204, true}, {400, false}}) {
    AnswerNext("POST", "/v1/diagnostics/ui-errors", status, status == 400 ? R"({"error":"bad batch"})" : "");
    auto s = client_.ReportUIErrors(base::Ctx(), {e});
    EXPECT_EQ(s.has_value(), ok) << status;
    if (!s) {
      EXPECT_EQ(APIErrorOf(s.error()).StatusCode, 400);
      EXPECT_EQ(s.error().message(), "bad batch");
    }
  }

  auto logs = client_.GetDiagnosticLogs(base::Ctx());
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->Files.size(), 1u);
  const DiagnosticLogFile& f = logs->Files[0];
  EXPECT_EQ(f.Filename, "engine.log");
  EXPECT_EQ(f.Name, "engine.log");
  EXPECT_EQ(f.ModifiedAt, "2024-01-15T00:00:01Z");
  // The content arrives as Base64. Size counts the decoded bytes, not the longer encoded text, so
  // both checks decode first.
  EXPECT_NE(base::Base64Decode(f.ContentBase64).value().find("engine started"), std::string::npos);
  EXPECT_EQ(f.Size, static_cast<std::int64_t>(base::Base64Decode(f.ContentBase64).value().size()));
}

// Once Attach has run, the same three client methods use gRPC. The counts prove it from both
// sides: one call for each gRPC method and none on the matching HTTP routes, so nothing is sent
// twice.
TEST_F(GRPCTest, DiagnosticsTakeTheGRPCRoadWhenAttached) {
  Attach();
  ASSERT_TRUE(client_.GetMetrics(base::Ctx::Background()));
  UIErrorEvent e;
  e.Message = "boom";
  ASSERT_TRUE(client_.ReportUIErrors(base::Ctx(), {e}));
  auto logs = client_.GetDiagnosticLogs(base::Ctx());
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->Files.size(), 1u);
  EXPECT_EQ(logs->Files[0].Filename, "spin-drake-engine-diagnostics.json");
  EXPECT_EQ(Calls("/spindrake.v1.EngineService/GetMetrics"), 1);
  EXPECT_EQ(Calls("/spindrake.v1.EngineService/ReportUiErrors"), 1);
  EXPECT_EQ(Calls("/spindrake.v1.EngineService/GetDiagnosticLogs"), 1);
  for (const char* path : {"/metrics", "/v1/diagnostics/logs"}) {
    EXPECT_EQ(engine_->controls().CallCount("GET", path), 0) << path;
  }
  EXPECT_EQ(engine_->controls().CallCount("POST", "/v1/diagnostics/ui-errors"), 0);
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
