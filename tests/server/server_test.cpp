/*
 * Checks the server in-process, without sending any requests over the network. The fixture builds
 * one Server per test around a fresh temporary directory, and its tests reach through that server
 * to the stores, the per-caller engine clients, the table of pending generations and the
 * diagnostic log. Caller identity is tested by filling in a RequestView by hand and passing it
 * through callerIdentityOf and then clientFor. The tests without the fixture drive the log ring
 * directly with fixed timestamps, and listen on real loopback ports to check shutdown and the bind
 * error.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sessionmeta/store.h"
#include "server/diag_log.h"
#include "server/http_server.h"
#include "server/server.h"
#include "vexoapi/client.h"
#include "app/session_workflows.h"
#include "app/engine_clients.h"
#include "server/caller_identity.h"
#include "app/services.h"
#include "server/request.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directories.
    // A process id can be reused, so anything left under the same name is deleted before the
    // directory is created.
    dir_ = fs::temp_directory_path() / ("server_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto client = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "engine-tok"));
    auto s = Server::NewServer(client, "examples", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    // A failed assertion leaves only SetUp, with server_ still null, which is why TearDown tests
    // the pointer before closing.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  // Closes the server before deleting the directory that holds its database. The result is dropped
  // because a test may already have closed the server itself, as the first one does, so Close has
  // to tolerate a second call.
  void TearDown() override {
    if (server_) {
      (void)server_->Close();
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, NewServerOpensStoresAndFillsBuildDate) {
  EXPECT_FALSE(server_->client()->BuildDate.empty());
  EXPECT_EQ(server_->diagLog().size(), 0u);
  EXPECT_FALSE(server_->localMode);
  EXPECT_TRUE(fs::exists(dir_ / "meta.db"));
  auto meta = server_->ensureServices()->stores.MetaStoreForTest();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(server_->Close());
  // ensureServices must still return something usable after Close; it is the request for the
  // metadata store that has to fail.
  auto again = server_->ensureServices()->stores.MetaStoreForTest();
  ASSERT_FALSE(again) << "a closed server must not reopen its database";
}

// Pins the order in which a session token is looked for: the vexo_session cookie, then a Bearer
// header, then X-Session-Token. An empty cookie counts as absent, but a Bearer header with nothing
// after it still ends the search.
TEST_F(ServerTest, ClientForIdentity) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string token, guest, ip;
  };
  // The Bearer prefix includes exactly one space, so "Bearer  tok" with two spaces yields " tok"
  // and "Bearer " yields an empty token. For a repeated cookie the first value wins with its
  // quotes removed, so "g1" is taken and g2 ignored. Header names match in any letter case, as the
  // lower-case "cookie" row shows.
  const Case cases[] = {
      {"cookie wins over bearer", {{"Cookie", "a=1; vexo_session=ck"}, {"Authorization", "Bearer bt"}},
       "10.1.1.1:5000", "ck", "", "10.1.1.1"},
      {"empty cookie falls through to bearer", {{"Cookie", "vexo_session="}, {"Authorization", "Bearer bt"}},
       "10.1.1.1:5000", "bt", "", "10.1.1.1"},
      {"lower-case scheme does not match; X-Session-Token used",
       {{"Authorization", "bearer bt"}, {"X-Session-Token", "xt"}}, "10.1.1.1:5000", "xt", "", "10.1.1.1"},
      {"bearer wins over X-Session-Token even when blank", {{"Authorization", "Bearer "}, {"X-Session-Token", "xt"}},
       "10.1.1.1:5000", "", "", "10.1.1.1"},
      {"blank after the prefix is kept", {{"Authorization", "Bearer  tok"}}, "10.1.1.1:5000", " tok", "", "10.1.1.1"},
      {"guest cookie, quoted", {{"Cookie", "vexo_guest_session=\"g1\"; vexo_guest_session=g2"}}, "10.1.1.1:5000", "",
       "g1", "10.1.1.1"},
      {"cookie found in a later Cookie header", {{"Cookie", "x=1"}, {"cookie", "vexo_session=late"}}, "10.1.1.1:1",
       "late", "", "10.1.1.1"},
      {"no identity", {}, "192.168.0.9:80", "", "", "192.168.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestView req{.Method = "GET", .Path = "/", .Headers = c.headers, .RemoteAddr = c.remote};
    auto client = (*server_->engine().clientFor(callerIdentityOf(req)));
    EXPECT_EQ(client.SessionToken, c.token);
    EXPECT_EQ(client.GuestSessionID, c.guest);
    EXPECT_EQ(client.ClientIP, c.ip);
    EXPECT_EQ(client.EngineToken, "engine-tok");
    EXPECT_EQ(client.BaseURL, server_->client()->BaseURL);
  }
  // Checked after all the cases have run: a token written into the shared client would carry one
  // caller's session over to the next.
  EXPECT_EQ(server_->client()->SessionToken, "") << "the shared client never changes";
}

// X-Forwarded-For and X-Real-IP count only when the connection itself comes from loopback, as it
// does behind a proxy on the same machine. A peer elsewhere keeps its socket address whatever it
// sends, so it cannot pass for 127.0.0.1.
TEST_F(ServerTest, ForwardingHeadersOnlyFromThisMachine) {
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  const Case cases[] = {
      {"loopback peer: first forwarded element", "127.0.0.1:4000", {{"X-Forwarded-For", "10.0.0.5, 172.16.0.1"}},
       "10.0.0.5"},
      {"loopback peer: forwarded wins over real ip", "127.0.0.1:4000",
       {{"X-Real-IP", "10.9.9.9"}, {"X-Forwarded-For", " 10.0.0.6 "}}, "10.0.0.6"},
      {"loopback peer: real ip with port", "127.0.0.1:4000", {{"X-Real-IP", " 10.9.9.9:77 "}}, "10.9.9.9"},
      {"loopback peer without headers", "127.0.0.1:4000", {}, "127.0.0.1"},
      {"IPv6 loopback peer", "[::1]:4000", {{"X-Forwarded-For", "::1"}}, "::1"},
      {"other peer: forwarded header ignored", "192.168.1.20:4000", {{"X-Forwarded-For", "127.0.0.1"}},
       "192.168.1.20"},
      {"other peer: real ip ignored", "10.2.3.4:1", {{"X-Real-IP", "127.0.0.1"}}, "10.2.3.4"},
      {"IPv4-mapped loopback counts as this machine", "[::ffff:127.0.0.1]:9", {{"X-Real-IP", "10.1.2.3"}},
       "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestView req{.Method = "GET", .Path = "/", .Headers = c.headers, .RemoteAddr = c.remote};
    EXPECT_EQ((*server_->engine().clientFor(callerIdentityOf(req))).ClientIP, c.ip);
  }
}

// Each session id has at most one pending generation. Beginning another for the same id cancels
// the earlier context and takes over its entry, while other ids are left alone.
TEST_F(ServerTest, GCodeCancelMap) {
  auto [first, firstDone] = server_->sessions().facts().BeginGeneration(base::Ctx::Background(), "s1");
  auto [second, secondDone] = server_->sessions().facts().BeginGeneration(base::Ctx::Background(), "s1");
  EXPECT_TRUE(first.Done()) << "the second generation cancels the first";
  EXPECT_FALSE(second.Done());
  auto [other, otherDone] = server_->sessions().facts().BeginGeneration(base::Ctx::Background(), "s2");
  // Three generations were begun but two entries remain: the second one for s1, and s2.
  EXPECT_EQ(server_->sessions().facts().PendingGenerationsForTest(), 2u);

  firstDone();  // a superseded generation must not drop its successor's entry
  EXPECT_EQ(server_->sessions().facts().PendingGenerationsForTest(), 2u);
  server_->sessions().CancelPendingProgram("s1");
  EXPECT_TRUE(second.Done());
  EXPECT_FALSE(other.Done());
  server_->sessions().CancelPendingProgram("s1");  // nothing pending: no effect
  // Finishing cancels the generation's own context as well as removing its entry. The count
  // reaches 0 here although secondDone has not run, so CancelPendingProgram had already removed
  // the s1 entry.
  otherDone();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(server_->sessions().facts().PendingGenerationsForTest(), 0u) << "finished generations leave no entry";
  // Runs after its entry is gone, which must be harmless because a cancelled generation still
  // finishes later.
  secondDone();
}

TEST_F(ServerTest, RecordDiagErrorIgnoresEmptyErrors) {
  server_->recordDiagError("x:y", base::Error());
  server_->recordDiagError("upload:ingest_blob", base::Error("boom"));
  EXPECT_EQ(server_->diagLog().size(), 1u);
  // The match starts at the bracket that closes the timestamp, since recordDiagError stamps the
  // current time and the test cannot know it.
  EXPECT_NE(server_->diagLog().Format().find("] [upload:ingest_blob] boom\n"), std::string::npos);
}

TEST(DiagLogTest, WrapsAtTheLimit) {
  diagLogRing ring;
  const auto t0 = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  // One more entry than the ring holds: "error 1" is overwritten, so the text must run from "error
  // 2" to "error 1001", oldest first.
  for (int i = 1; i <= 1001; ++i) {
    ring.RecordAtForTest(t0, "area:step", base::Errorf("error {}", i));
  }
  EXPECT_EQ(ring.size(), 1000u);
  const std::string log = ring.Format();
  EXPECT_TRUE(log.starts_with("# Spindrake Web Proxy Error Log (captured: 1000 entries)\n"
                              "[2026-01-01T00:00:00Z] [area:step] error 2\n"))
      << log.substr(0, 200);
  EXPECT_TRUE(log.ends_with("[area:step] error 1001\n"));
}

TEST(DiagLogTest, TextFormat) {
  diagLogRing ring;
  EXPECT_EQ(ring.Format(), "# Spindrake Web Proxy Error Log (captured: 0 entries)\n# No web-side errors recorded.\n");
  EXPECT_EQ(FormatEmptyDiagLog(), ring.Format());
  const auto t0 = base::SysTime(std::chrono::seconds(1767225600));
  ring.Record("ignored", base::Error());
  // Fractions of a second are printed without trailing zeros: 500 ms gives ".5", 123456789 ns
  // gives all nine digits, and a whole second gives none. The entry at .5 is recorded first and
  // stays first although its time is later, so order follows recording, not timestamps. A newline
  // inside a message is kept as it is.
  ring.RecordAtForTest(t0 + std::chrono::milliseconds(500), "GET /api/bender-dies", base::Error("two\nlines"));
  ring.RecordAtForTest(t0 + std::chrono::nanoseconds(123456789), "handleUpdatePack.ParseForm", base::Error("x"));
  EXPECT_EQ(ring.Format(),
            "# Spindrake Web Proxy Error Log (captured: 2 entries)\n"
            "[2026-01-01T00:00:00.5Z] [GET /api/bender-dies] two\nlines\n"
            "[2026-01-01T00:00:00.123456789Z] [handleUpdatePack.ParseForm] x\n");
}

TEST(ShutdownTest, ServingEndsBeforeShutdownRuns) {
  HTTPServer http;
  // Port 0 lets the system pick a free port, which Port() can report before serving starts.
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  EXPECT_GT(http.Port(), 0);
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  std::atomic<int> runs{0};
  // serveHTTPUntilDone blocks this thread, so the cancel has to come from another one. The delay
  // gives serving time to begin, and the thread holds its own copy of cancel.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // Ending through cancellation counts as success, and the shutdown callback must run exactly
  // once.
  auto st = serveHTTPUntilDone(ctx, http, [&] { ++runs; });
  stopper.join();
  EXPECT_TRUE(st);
  EXPECT_EQ(runs.load(), 1);
}

TEST(ShutdownTest, OccupiedPortNamesTheAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-filled, so the port is 0 and the kernel chooses one; getsockname below reads the choice
  // back into the same struct.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening matters: on Linux a port that is merely bound can be shared when both sockets set
  // SO_REUSEADDR, but a listening one cannot.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  HTTPServer second;
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The first socket stays open across this call to keep the port taken, and is closed before the
  // assertions so that a failing one does not leak it.
  auto st = second.Listen(addr);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace spindrake::server
