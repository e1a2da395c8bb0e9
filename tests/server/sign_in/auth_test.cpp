// Local sign-in sessions and the sign-in handlers that need no engine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>

#include "base/random.h"
#include "server/sign_in/auth_sessions.h"
#include "server/server.h"
#include "vexoapi/client.h"
#include "server/handlers.h"
#include "server/sign_in/sign_in.h"
#include "server/request.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Tests the session store by itself, then the sign-in handlers by calling them directly with
// hand-built requests and reading the response objects, so no socket is opened for them. The
// fixture builds a real server over a temporary directory and creates one live session in the
// store that the handlers also consult. Tests either present that session's token or create their
// own, then check status, redirect target, cookies and what the store holds afterwards. The server
// starts in local mode, and a test that needs the other mode must switch it before calling a
// handler.
TEST(AuthSessionStoreTest, CreateNormalisesTheUser) {
  AuthSessionStore store;
  auto s = store.Create("  Dev.User@Example.COM ", "  ", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token.size(), 64u);
  EXPECT_EQ(s->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->User.ID, "user_" + s->Token.substr(0, 12));
  EXPECT_EQ(s->User.Email, "dev.user@example.com");
  EXPECT_EQ(s->User.Name, "dev.user@example.com");
  EXPECT_EQ(s->User.ProviderUserID, "dev.user@example.com");
  EXPECT_EQ(s->User.Provider, "dev");
  EXPECT_EQ(s->ExpiresAt - s->CreatedAt, std::chrono::seconds(2592000));

  auto named = store.Create("a@b.c", " Ada ", "google");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->User.Name, "Ada");
  EXPECT_EQ(named->User.Provider, "google");
  EXPECT_NE(named->Token, s->Token);
}

TEST(AuthSessionStoreTest, ExpiryIsInclusiveAndExpiredSessionsAreDropped) {
  // The store reads the time through this lambda, which captures `now` by reference, so changing
  // the variable moves the store's clock.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  AuthSessionStore store([&] { return now; });
  auto s = store.Create("a@b.c", "", "");
  ASSERT_TRUE(s);
  // At the exact moment of expiry the session still counts; one nanosecond later it does not. The
  // step needs a system_clock that counts nanoseconds, as libstdc++'s does.
  now = s->ExpiresAt;
  EXPECT_TRUE(store.Get(s->Token).has_value());
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(store.Get(s->Token).has_value());
  // The failed Get removed the expired session itself; no separate clean-up call is needed.
  EXPECT_EQ(store.SizeForTest(), 0u);
  // Blank and unknown tokens name nothing; deleting them does nothing.
  auto other = store.Create("x@y.z", "", "");
  ASSERT_TRUE(other);
  // The store matches tokens exactly, so a leading space makes a live token unknown. Trimming is
  // left to the callers, as the handler tests below show.
  EXPECT_FALSE(store.Get("   ").has_value());
  EXPECT_FALSE(store.Get(" " + other->Token).has_value());
  store.Delete("  ");
  store.Delete("unknown");
  EXPECT_EQ(store.SizeForTest(), 1u);
  store.Delete(other->Token);
  EXPECT_FALSE(store.Get(other->Token).has_value());
}

// Gives each test its own server, data directory and live session. If SetUp stops at a failed
// assertion the test body is skipped but TearDown still runs, so it has to cope with a server that
// was never made.
class AuthHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the random suffix keep test processes running at the same time out of
    // each other's directories.
    dir_ = fs::temp_directory_path() / ("auth_test_" + std::to_string(::getpid()) + "_" + *base::RandomHex(4));
    fs::create_directories(dir_);
    // Points at a loopback port where no engine is started, as these tests are meant to finish
    // without one.
    auto client = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "engine-tok"));
    auto s = Server::NewServer(client, "examples", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->localMode = true;
    // Created in the server's own store, so the handlers accept this token as a signed-in user.
    auto live = server_->signIn().ensureAuthControlPlane()->Create("live@example.com", "Live", "dev");
    ASSERT_TRUE(live);
    live_ = live->Token;
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Close();
    }
    // The error_code form reports a failed removal without throwing, so leftovers do not fail a
    // test. The server is closed first because its files live in this directory.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Fills in only what the handlers are given here: method, path, a loopback peer and headers. A
  // query string is not split off the path; tests that need one set `target` themselves.
  static httplib::Request request(std::string method, std::string path,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    httplib::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remote_addr = "127.0.0.1";
    r.remote_port = 5000;
    for (auto& [k, v] : headers) {
      r.headers.emplace(k, v);
    }
    return r;
  }
  // Collects every Set-Cookie header, since a response may carry several and get_header_value
  // returns just one.
  static std::vector<std::string> cookies(const httplib::Response& res) {
    std::vector<std::string> out;
    auto range = res.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::string live_;
};

// The first source that is not blank decides, even when its token is unknown: "nope" in the cookie
// or after "Bearer" hides a live X-Session-Token. A blank cookie, or an Authorization value
// without the exact word "Bearer", is passed over and the next source is tried.
TEST_F(AuthHandlerTest, RequestTokenPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"cookie", {{"Cookie", "vexo_session= " + live_ + " "}}, true},
      {"blank cookie falls to X-Session-Token", {{"Cookie", "vexo_session=   "}, {"X-Session-Token", live_}}, true},
      {"unknown cookie wins over a live header", {{"Cookie", "vexo_session=nope"}, {"X-Session-Token", live_}}, false},
      {"bearer, blank trimmed", {{"Authorization", "Bearer  " + live_}}, true},
      {"unknown bearer hides X-Session-Token", {{"Authorization", "Bearer nope"}, {"X-Session-Token", live_}}, false},
      {"lower-case bearer is no bearer", {{"Authorization", "bearer nope"}, {"X-Session-Token", live_}}, true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    RequestView v;
    v.Headers = c.headers;
    // Three ways of asking the same question, which must agree for each combination of headers.
    EXPECT_EQ(server_->signIn().resolveSession(v).has_value(), c.want) << c.name;
    EXPECT_EQ(server_->signIn().buildAuthMeResponse(v).Authenticated, c.want) << c.name;
    auto user = server_->signIn().currentUser(v);
    EXPECT_EQ(user.has_value(), c.want) << c.name;
    if (user) {
      EXPECT_EQ(user->Email, "live@example.com");
    }
  }
  app::CallerIdentity c;
  EXPECT_FALSE(server_->signIn().isAuthenticated(app::CallerIdentity{}));
  EXPECT_FALSE(server_->signIn().isAuthenticated(c));
  // Unlike the store's own Get, this check trims the token, so the leading space does no harm.
  c.sessionToken = " " + live_;
  EXPECT_TRUE(server_->signIn().isAuthenticated(c));
}

TEST_F(AuthHandlerTest, DevLoginIsRefusedInLocalMode) {
  auto req = request("POST", "/auth/dev-login");
  // A complete, valid form, so the 403 can come only from the mode and not from a missing email.
  req.body = "email=a%40b.c&name=A";
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  httplib::Response res;
  server_->handlers().signIn.handleDevLogin(req, res);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Developer login is disabled in local/offline mode\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(cookies(res).empty());
}

TEST_F(AuthHandlerTest, DevLoginOutsideLocalMode) {
  server_->localMode = false;
  struct Case {
    std::string body;
    std::string wantLocation;
    bool wantCookie;
  } cases[] = {
      {"email=+New%40Example.com+&name=N", "/", true},
      {"email=++&name=N", "/login?error=Email+is+required", false},
  };
  for (const auto& c : cases) {
    auto req = request("POST", "/auth/dev-login", {{"Content-Type", "application/x-www-form-urlencoded"}});
    req.body = c.body;
    httplib::Response res;
    server_->handlers().signIn.handleDevLogin(req, res);
    EXPECT_EQ(res.status, 303) << c.body;
    EXPECT_EQ(res.get_header_value("Location"), c.wantLocation);
    auto set = cookies(res);
    // Has to be an assertion that stops the test, because set[0] is read next.
    ASSERT_EQ(set.size(), c.wantCookie ? 1u : 0u);
    if (c.wantCookie) {
      ASSERT_TRUE(set[0].starts_with("vexo_session="));
      EXPECT_TRUE(set[0].ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << set[0];
      // "vexo_session=" is 13 characters long and the token is 64, so this cuts out exactly the
      // token. The Max-Age of 2592000 seconds, 30 days, equals the lifetime the store gives a
      // session.
      const std::string token = set[0].substr(13, 64);
      auto s = server_->signIn().ensureAuthControlPlane()->Get(token);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->User.Email, "new@example.com");
    }
  }
}

TEST_F(AuthHandlerTest, LogoutDeletesTheLocalSessionWithAnyMethod) {
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    // A new session for each method, because every logout deletes the one it is given.
    auto fresh = server_->signIn().ensureAuthControlPlane()->Create("l@example.com", "", "");
    ASSERT_TRUE(fresh);
    auto req = request(method, "/logout", {{"Cookie", "vexo_session=" + fresh->Token}});
    httplib::Response res;
    server_->handlers().signIn.handleLogout(req, res);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.get_header_value("Location"), "/");
    // An empty value with Max-Age=0 makes the browser drop its cookie.
    EXPECT_EQ(cookies(res), std::vector<std::string>{"vexo_session=; Path=/; Max-Age=0; HttpOnly"});
    EXPECT_FALSE(server_->signIn().ensureAuthControlPlane()->Get(fresh->Token)) << method;
  }
  httplib::Response res;
  // Without a cookie there is no session to delete, yet the answer still redirects and clears the
  // cookie, and the fixture's session survives.
  server_->handlers().signIn.handleLogout(request("GET", "/auth/logout"), res);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(cookies(res).size(), 1u);
  EXPECT_TRUE(server_->signIn().ensureAuthControlPlane()->Get(live_));
}

TEST_F(AuthHandlerTest, WhoAmIAnswer) {
  httplib::Response anon;
  server_->handlers().signIn.handleAuthMe(request("GET", "/api/auth/me"), anon);
  // Not being signed in is a normal answer here, 200 with false, and not a 401.
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.body, "{\"authenticated\":false}\n");
  EXPECT_EQ(anon.get_header_value("Content-Type"), "application/json");

  auto odd = server_->signIn().ensureAuthControlPlane()->Create("o@example.com", "<b>&", "");
  ASSERT_TRUE(odd);
  httplib::Response me;
  server_->handlers().signIn.handleAuthMe(request("GET", "/api/auth/me", {{"Cookie", "vexo_session=" + odd->Token}}), me);
  EXPECT_TRUE(me.body.starts_with("{\"authenticated\":true,\"user\":{")) << me.body;
  EXPECT_NE(me.body.find("\\u003cb\\u003e\\u0026"), std::string::npos) << me.body;
  EXPECT_EQ(me.body.find(odd->Token), std::string::npos);  // the token is never in the answer
}

TEST_F(AuthHandlerTest, ProviderPathsAndHostsAreChecked) {
  struct Case {
    std::string path;
    std::string host;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"/auth/login/", "localhost:3000", 400, "Invalid provider\n"},
      {"/auth/login", "localhost:3000", 400, "Invalid provider\n"},
      {"/auth/callback/", "localhost:3000", 400, "Invalid provider\n"},
      {"/auth/login/google", "evil.example:3000", 400, "Invalid host\n"},
      {"/auth/login/google", "", 400, "Invalid host\n"},
  };
  for (const auto& c : cases) {
    auto req = request("GET", c.path);
    // An empty host in the table means that no Host header is sent at all, which is refused like a
    // wrong one.
    if (!c.host.empty()) {
      req.headers.emplace("Host", c.host);
    }
    httplib::Response res;
    if (c.path.starts_with("/auth/login")) {
      server_->handlers().signIn.handleOAuthLogin(req, res);
    } else {
      // A code is supplied so that the refusal is about the missing provider and not about a
      // missing code.
      req.target = c.path + "?code=x";
      server_->handlers().signIn.handleOAuthCallback(req, res);
    }
    EXPECT_EQ(res.status, c.wantStatus) << c.path << " " << c.host;
    EXPECT_EQ(res.body, c.wantBody) << c.path << " " << c.host;
  }
}

TEST_F(AuthHandlerTest, CallbackWithoutCodeOrMatchingStateNeverReachesTheEngine) {
  // The state in the query must equal the one in the vexo_oauth_state cookie. The rows cover a
  // state with no cookie, s1 against s2, and a cookie with no state; all three end in the same
  // message. The empty target has no code and is refused for that first.
  struct Case {
    std::string target;
    std::string cookie;
    std::string wantLocation;
  } cases[] = {
      {"", "", "/login?error=Missing+authorization+code"},
      {"code=abc&state=s1", "", "/login?error=Sign-in+could+not+be+verified%3B+please+try+again"},
      {"code=abc&state=s1", "vexo_oauth_state=s2", "/login?error=Sign-in+could+not+be+verified%3B+please+try+again"},
      {"code=abc", "vexo_oauth_state=s2", "/login?error=Sign-in+could+not+be+verified%3B+please+try+again"},
  };
  for (const auto& c : cases) {
    auto req = request("GET", "/auth/callback/google", {{"Host", "localhost:3000"}});
    req.target = "/auth/callback/google?" + c.target;
    if (!c.cookie.empty()) {
      req.headers.emplace("Cookie", c.cookie);
    }
    httplib::Response res;
    server_->handlers().signIn.handleOAuthCallback(req, res);
    EXPECT_EQ(res.status, 303) << c.target;
    EXPECT_EQ(res.get_header_value("Location"), c.wantLocation) << c.target;
    // Other cookies may be set or cleared on this path; what must not appear is a session cookie.
    for (const auto& set : cookies(res)) {
      EXPECT_FALSE(set.starts_with("vexo_session=")) << set;
    }
  }
}

}  // namespace
}  // namespace spindrake::server
