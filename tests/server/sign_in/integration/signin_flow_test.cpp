// Sign-in through the route table against the stand-in engine and its test
// provider: the provider start, the callback with its state, the cookie the
// engine calls then carry, and the local answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/gofmt.h"
#include "base/random.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/standin.h"
#include "server/routes.h"
#include "server/http_server.h"
#include "server/server.h"
#include "vexoapi/client.h"
#include "app/engine_clients.h"
#include "server/caller_identity.h"
#include "server/sign_in/sign_in.h"
#include "server/request.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;

class SignInFlowTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "engine-token";

  void SetUp() override {
    auto e = standin::EngineStandin::Start({.token = kToken});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    dir_ = fs::temp_directory_path() / ("signin_" + std::to_string(::getpid()) + "_" + *base::RandomHex(4));
    fs::create_directories(dir_);
    auto client = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kToken));
    auto s = Server::NewServer(client, "examples", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Written before the serving thread starts, so no handler can run while the flag changes.
    server_->localMode = true;
    buildRouter(*server_, false, http_);
    // Port 0 lets the system pick a free port, so host_ can be put together only after Listen has
    // succeeded.
    ASSERT_TRUE(http_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_.Serve(); });
    host_ = "127.0.0.1:" + std::to_string(http_.Port());
  }
  void TearDown() override {
    if (serving_.joinable()) {
      // Close is repeated until a probe gets no answer, which also covers a Close that runs before
      // the new thread has entered Serve. Joining while the listener still serves would hang the
      // test.
      while (true) {
        http_.Close();
        httplib::Client probe("127.0.0.1", http_.Port());
        probe.set_connection_timeout(std::chrono::milliseconds(200));
        if (!probe.Get("/api/auth/me")) {
          break;
        }
      }
      serving_.join();
    }
    // The server closes after the join, so no request is being handled in it, and before the
    // engine that its client points at goes away.
    if (server_) {
      (void)server_->Close();
    }
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Uses a new client per call, which keeps no cookies and follows no redirects: tests pass
  // cookies by hand and see the 303 and 307 answers themselves.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", http_.Port());
    return c.Get(path, headers);
  }
  // A response may carry several Set-Cookie headers, and get_header_value would give just one of
  // them.
  static std::vector<std::string> cookies(const httplib::Response& res) {
    std::vector<std::string> out;
    auto range = res.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
  static std::string cookieValue(const httplib::Response& res, const std::string& name) {
    for (const auto& c : cookies(res)) {
      if (c.starts_with(name + "=")) {
        return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
      }
    }
    return "<none>";
  }

  std::unique_ptr<standin::EngineStandin> engine_;
  fs::path dir_;
  std::unique_ptr<Server> server_;
  HTTPServer http_;
  std::thread serving_;
  std::string host_;
};

TEST_F(SignInFlowTest, ProviderSignInSetsTheSessionCookieThatEngineCallsCarry) {
  auto start = get("/auth/login/google");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 307);
  const std::string callback = "http://" + host_ + "/auth/callback/google";
  auto seen = engine_->controls().LastRequest("GET", "/v1/auth/oauth-url/google");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "redirect_uri=" + base::QueryEscape(callback));
  const std::string location = start->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("https://accounts.standin.test/authorize?")) << location;
  EXPECT_NE(location.find("redirect_uri=" + callback), std::string::npos) << location;
  // The same state has to reach the browser twice, in the cookie and in the provider's URL, for
  // the callback to have two values to compare.
  const std::string state = cookieValue(*start, "vexo_oauth_state");
  ASSERT_NE(state, "<none>");
  EXPECT_NE(location.find("state=" + state), std::string::npos) << location;

  const std::string code = standin::kStandinOAuthCode;
  auto back = get("/auth/callback/google?code=" + code + "&state=" + state, {{"Cookie", "vexo_oauth_state=" + state}});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 303);
  EXPECT_EQ(back->get_header_value("Location"), "/");
  const std::string token = cookieValue(*back, "vexo_session");
  ASSERT_TRUE(token.starts_with("stk-")) << token;
  bool attrs = false;
  for (const auto& c : cookies(*back)) {
    // The whole header is compared, so a lost or reordered attribute fails too. Max-Age is in
    // seconds: 2592000 / 86400 = 30 days.
    attrs = attrs || c == "vexo_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
  }
  EXPECT_TRUE(attrs);
  auto exchange = engine_->controls().LastRequest("POST", "/v1/auth/callback/google");
  ASSERT_TRUE(exchange);
  // The code exchange has to repeat the redirect_uri of the start request, character for
  // character.
  EXPECT_NE(exchange->body.find("\"redirect_uri\":\"" + callback + "\""), std::string::npos) << exchange->body;

  // The engine's session is not a local one.
  auto me = get("/api/auth/me", {{"Cookie", "vexo_session=" + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, "{\"authenticated\":false}\n");

  RequestView view;
  view.Headers = {{"Cookie", "vexo_session=" + token}};
  view.RemoteAddr = "127.0.0.1:4000";
  // The call is made for what it sends: the caller's session cookie must come out as the
  // X-Session-Token header of the engine request.
  ASSERT_TRUE((*server_->engine().clientFor(callerIdentityOf(view))).GetAuthConfig(base::Ctx()));
  auto later = engine_->controls().LastRequest("GET", "/v1/auth/config");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Header("X-Session-Token"), token);
}

TEST_F(SignInFlowTest, SchemeFollowsExactForwardedProtoAndEngineErrorsAreEscaped) {
  struct Case {
    std::string proto;
    std::string wantScheme;
  } cases[] = {{"https", "https"}, {"HTTPS", "http"}, {"", "http"}};
  for (const auto& c : cases) {
    httplib::Headers h;
    // The empty row sends no header at all, rather than an empty one.
    if (!c.proto.empty()) {
      h.emplace("X-Forwarded-Proto", c.proto);
    }
    // The segment after the provider is ignored: "google/extra" still asks the engine for google,
    // and the callback URL ends in "/google".
    auto res = get("/auth/login/google/extra", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 307);
    auto seen = engine_->controls().LastRequest("GET", "/v1/auth/oauth-url/google");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->query, "redirect_uri=" + base::QueryEscape(c.wantScheme + "://" + host_ + "/auth/callback/google"))
        << c.proto;
  }

  auto unknown = get("/auth/login/nosuch");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 303);
  EXPECT_EQ(unknown->get_header_value("Location"), "/login?error=unknown+sign-in+provider");

  // A refused code: the engine's message, escaped as one value.
  auto refused = get("/auth/callback/google?code=forged&state=s", {{"Cookie", "vexo_oauth_state=s"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 303);
  EXPECT_EQ(refused->get_header_value("Location"), "/login?error=invalid+authorization+code");
  EXPECT_EQ(cookieValue(*refused, "vexo_session"), "<none>");
}

TEST_F(SignInFlowTest, LocalAnswersThroughTheRouteTable) {
  httplib::Client c("127.0.0.1", http_.Port());
  auto dev = c.Post("/auth/dev-login", "email=a%40b.c", "application/x-www-form-urlencoded");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->status, 403);
  EXPECT_EQ(dev->body, "Developer login is disabled in local/offline mode\n");
  EXPECT_EQ(cookieValue(*dev, "vexo_session"), "<none>");

  // The query decodes to "<script>x</script> & more"; the page must show it as text, with the
  // markup characters turned into entities.
  auto page = c.Get("/login?error=%3Cscript%3Ex%3C%2Fscript%3E%20%26%20more");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;x&lt;/script&gt; &amp; more"), std::string::npos) << page->body;

  // Developer login is refused here, so the live session is created directly in the control plane.
  auto live = server_->signIn().ensureAuthControlPlane()->Create("me@example.com", "", "");
  ASSERT_TRUE(live);
  auto signedIn = c.Get("/login", {{"Cookie", "vexo_session=" + live->Token}});
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->status, 303);
  EXPECT_EQ(signedIn->get_header_value("Location"), "/");

  auto out = c.Get("/logout", {{"Cookie", "vexo_session=" + live->Token}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  // The old token is sent again on purpose: logout must end the session on the server, not just
  // clear the browser's cookie.
  auto me = c.Get("/api/auth/me", {{"Cookie", "vexo_session=" + live->Token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, "{\"authenticated\":false}\n");
}

}  // namespace
}  // namespace spindrake::server
