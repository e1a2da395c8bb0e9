/*
 * Runs the two engine probes over real loopback sockets: ProbeEngine, which reads /health and
 * checks which service answers, and PingEngine, which sends the token to /v1/ping. Three kinds of
 * peer drive them: TestServer gives set answers, ClosedPort yields a port that refuses, and
 * SilentListener connects but never replies. The tests tie each outcome to an error class and its
 * text. They also check that the token goes only to this machine and does not turn up in failure
 * messages.
 */
#include "vexoapi/engine_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace spindrake::vexoapi {
namespace {

using namespace std::chrono_literals;

// A repeating, easily recognised pattern, so that even a shortened copy in a message can be found
// by searching for one piece of it.
constexpr const char* kToken = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// A local HTTP server whose answers a test sets; it records the last
// Authorization header it saw.
class TestServer {
 public:
  TestServer() {
    // The handlers pass health_ and ping_ by reference; the contents are read only inside Serve,
    // once it holds the lock.
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, health_); });
    server_.Get("/v1/ping", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, ping_); });
    // Binding here, before the thread starts, makes the port known to URL() at once. The wait
    // below then makes sure the server is running before a test connects or the destructor calls
    // stop().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~TestServer() {
    // The thread returns from listen_after_bind only after stop(), so joining first would wait for
    // ever.
    server_.stop();
    thread_.join();
  }
  // The defaults mean a plain 200 with an empty body, so a ping succeeds until a test sets
  // something else.
  struct Answer {
    int status = 200;
    std::string body;
  };
  void SetHealth(Answer a) {
    // The server answers on its own threads, so a test must hold the lock while replacing an
    // answer.
    std::lock_guard lock(mu_);
    health_ = std::move(a);
  }
  void SetPing(Answer a) {
    std::lock_guard lock(mu_);
    ping_ = std::move(a);
  }
  std::string LastAuthorization() {
    std::lock_guard lock(mu_);
    return lastAuth_;
  }
  bool SawAuthorization() {
    std::lock_guard lock(mu_);
    return sawAuth_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Differs from URL() in both host name and trailing slash, to exercise the clean-up of
  // addresses.
  std::string LocalhostURL() const { return "http://localhost:" + std::to_string(port_) + "/"; }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res, const Answer& which) {
    // One lock covers reading the answer and recording the header. Each request to either route
    // overwrites the record, so it describes the latest one. sawAuth_ is kept apart because a
    // missing header and an empty one both read as an empty string.
    std::lock_guard lock(mu_);
    sawAuth_ = req.has_header("Authorization");
    lastAuth_ = req.get_header_value("Authorization");
    res.status = which.status;
    res.set_content(which.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Answer health_;     // guarded by mu_
  Answer ping_;       // guarded by mu_
  std::string lastAuth_;  // guarded by mu_
  bool sawAuth_ = false;  // guarded by mu_
};

// A port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket never listens and is closed before returning, so a connection to that port is refused
  // at once.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A listener that accepts connections (through the backlog) but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // There is no accept() call: the system completes connections by itself while the backlog has
    // room. A client can connect and send its request but then waits for a reply, which tests a
    // time-out and not a refusal.
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ProbeEngine, AcceptsOnlyTheEngineService) {
  TestServer srv;
  struct Case {
    const char* what;
    TestServer::Answer answer;
    std::string wantError;  // empty: success; "@" stands for the URL
  };
  // The service name must match exactly, trailing blank included, while unknown fields such as
  // "extra" are ignored. In the 64 KiB row the padding alone is 70000 bytes, beyond the 65536 that
  // are read, so the closing quote and brace are lost and the JSON no longer parses, although the
  // service name at its start is right.
  const Case cases[] = {
      {"engine", {200, R"({"status":"ok","service":"vexo-cam-api","version":"1.2.3","commit":"abc","extra":1})"}, ""},
      {"trailing blank in the service name", {200, R"({"status":"ok","service":"vexo-cam-api "})"},
       "a different service is listening on the engine port at @: service=\"vexo-cam-api \", expected \"vexo-cam-api\""},
      {"other service", {200, R"({"service":"nginx"})"},
       "a different service is listening on the engine port at @: service=\"nginx\", expected \"vexo-cam-api\""},
      {"not JSON", {200, "<html>hello</html>"},
       "a different service is listening on the engine port at @: /health is not valid engine JSON"},
      {"service of the wrong type", {200, R"({"service":5})"},
       "a different service is listening on the engine port at @: /health is not valid engine JSON"},
      {"JSON cut at 64 KiB", {200, R"({"service":"vexo-cam-api","pad":")" + std::string(70000, 'x') + "\"}"},
       "a different service is listening on the engine port at @: /health is not valid engine JSON"},
      {"404", {404, "nope"}, "a different service is listening on the engine port at @: /health returned HTTP 404"},
  };
  for (const Case& c : cases) {
    srv.SetHealth(c.answer);
    // A "localhost" URL with a trailing slash is normalised before use.
    auto got = ProbeEngine(base::Ctx::Background(), nullptr, srv.LocalhostURL());
    // The health probe must not carry a token, since at that point nothing has shown who is
    // listening.
    EXPECT_FALSE(srv.SawAuthorization()) << c.what;
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->Service, "vexo-cam-api");
      EXPECT_EQ(got->Version, "1.2.3");
      EXPECT_EQ(got->Commit, "abc");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    std::string want = c.wantError;
    want.replace(want.find('@'), 1, srv.URL());
    EXPECT_EQ(got.error().message(), want) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrEngineServiceMismatch)) << c.what;
  }
}

TEST(PingEngine, MapsStatusesToClasses) {
  TestServer srv;
  struct Case {
    int status;
    const base::ErrorClass* cls;  // nullptr: success
    std::string suffix;
  };
  // 401 and 403 mean the engine refused the token; the other failing statuses here, 404 and 500,
  // are taken as a sign that some other service is answering.
  const Case cases[] = {
      {200, nullptr, ""},
      {401, &ErrEngineAuthRejected, ": HTTP 401"},
      {403, &ErrEngineAuthRejected, ": HTTP 403"},
      {404, &ErrEngineServiceMismatch, ": /v1/ping returned HTTP 404"},
      {500, &ErrEngineServiceMismatch, ": /v1/ping returned HTTP 500"},
  };
  for (const Case& c : cases) {
    // The long body must change neither the result nor the message, which is compared in full
    // below.
    srv.SetPing({c.status, std::string(10000, 'b')});
    auto st = PingEngine(base::Ctx::Background(), nullptr, srv.URL(), kToken);
    EXPECT_EQ(srv.LastAuthorization(), std::string("Bearer ") + kToken);
    if (c.cls == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.status;
    EXPECT_TRUE(base::Is(st.error(), *c.cls)) << st.error().message();
    EXPECT_EQ(st.error().message(), std::string(c.cls->text) + " at " + srv.URL() + c.suffix);
  }
}

TEST(PingEngine, SendsNoAuthorizationWithoutAToken) {
  TestServer srv;
  // A token of blanks counts as none: the request is still sent and succeeds, but without the
  // header.
  ASSERT_TRUE(PingEngine(base::Ctx::Background(), nullptr, srv.URL(), "   ").has_value());
  EXPECT_FALSE(srv.SawAuthorization());
}

TEST(PingEngine, RefusesToSendTheTokenOffThisMachine) {
  // Refused before any connection is tried, so no time-out is involved.
  for (const char* url : {"http://10.0.0.5:9000", "http://example.com:8080", "127.0.0.1:8080"}) {
    auto st = PingEngine(base::Ctx::Background(), nullptr, url, kToken);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_TRUE(base::Is(st.error(), ErrEngineUnreachable)) << url;
    EXPECT_NE(st.error().message().find("refusing to send the engine token"), std::string::npos)
        << st.error().message();
  }
  // A blank address has its own message, even though a token was given.
  auto empty = PingEngine(base::Ctx::Background(), nullptr, "  ", kToken);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "spin-drake-engine is not reachable: empty apiURL");
}

TEST(Probes, NobodyListeningIsUnreachableQuickly) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto start = std::chrono::steady_clock::now();
  auto health = ProbeEngine(base::Ctx::Background(), nullptr, url);
  auto ping = PingEngine(base::Ctx::Background(), nullptr, url, kToken);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(health.has_value());
  ASSERT_FALSE(ping.has_value());
  for (const base::Error* e : {&health.error(), &ping.error()}) {
    EXPECT_TRUE(base::Is(*e, ErrEngineUnreachable)) << e->message();
    EXPECT_TRUE(e->message().starts_with("spin-drake-engine is not reachable at " + url + ": ")) << e->message();
  }
  // The limit covers both probes together: a refused connection must return straight away and not
  // use up a time-out.
  EXPECT_LT(elapsed, 1s);
}

TEST(Probes, SilentPeerTimesOutAfterAboutHalfASecond) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto st = PingEngine(base::Ctx::Background(), nullptr, silent.URL(), kToken);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrEngineUnreachable)) << st.error().message();
  // The lower bound shows that the probe really waited for a reply; the upper one that a silent
  // peer cannot hold it up for long.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 3s);
  // The token is a secret: no failure text carries it.
  EXPECT_EQ(st.error().message().find(kToken), std::string::npos) << st.error().message();
}

TEST(Probes, CallerClientTimeoutAndCancellation) {
  SilentListener silent;
  // A client passed in brings its own time-out, here 150 ms, where nullptr selects the default.
  EngineHTTPClient shortClient{150ms};
  auto start = std::chrono::steady_clock::now();
  auto got = ProbeEngine(base::Ctx::Background(), &shortClient, silent.URL());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEngineUnreachable));

  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  // Cancelled before the call, so the probe starts with a finished context. The class is still
  // ErrEngineUnreachable, and only the text tells cancellation from a dead engine.
  cancel();
  auto canceled = ProbeEngine(ctx, nullptr, silent.URL());
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), ErrEngineUnreachable));
  EXPECT_NE(canceled.error().message().find("context canceled"), std::string::npos) << canceled.error().message();
}

TEST(Probes, NoTokenInAnyFailureText) {
  TestServer srv;
  // The reply repeats the token, so a message that quoted the body would carry it too.
  srv.SetPing({401, std::string("bad token ") + kToken});
  std::vector<std::string> messages;
  // Three different ways to fail: a rejected token, an address off this machine, and a port where
  // nothing listens.
  for (const std::string& url : {srv.URL(), std::string("http://10.1.2.3:1"),
                                 "http://127.0.0.1:" + std::to_string(ClosedPort())}) {
    auto st = PingEngine(base::Ctx::Background(), nullptr, url, kToken);
    ASSERT_FALSE(st.has_value()) << url;
    messages.push_back(st.error().message());
  }
  for (const auto& m : messages) {
    EXPECT_EQ(m.find(kToken), std::string::npos) << m;
    // The short piece also catches a token that was cut or partly masked, which the full search
    // above would miss.
    EXPECT_EQ(m.find("c0ffee"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace spindrake::vexoapi
