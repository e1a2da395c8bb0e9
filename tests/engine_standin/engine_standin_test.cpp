#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "engine_standin/session_store.h"
#include "engine_standin/standin.h"
#include "grpc/health/v1/health.grpc.pb.h"

extern char** environ;

namespace spindrake::standin {
namespace {

constexpr const char* kToken = "standin-test-token";

// The executable run as the supervisor runs it: piped stdin and stdout.
class Engine {
 public:
  // Spawns the executable with its stdin and stdout joined to two pipes, of which this object
  // keeps the far ends. The child gets only the token and PATH as its environment, so nothing set
  // in the shell running the tests can alter the outcome. False means that a pipe or the spawn
  // failed.
  bool Start(bool lifeline) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends. If it held in[1], its own stdin would stay open
    // for writing and CloseStdin() could not bring about the end of file that the lifeline depends
    // on.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the ready
    // line tells which one it was.
    std::vector<std::string> args = {SPINDRAKE_STANDIN_EXE, "--port", "0"};
    if (!lifeline) {
      args.push_back("--no-stdin-lifeline");
    }
    // posix_spawn wants writable char pointers and a null entry at the end. They point into args,
    // so args must not change from here until the spawn; env_s and envp follow the same rule.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {std::string("VEXO_ENGINE_TOKEN=") + kToken, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_s) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, SPINDRAKE_STANDIN_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies of these two ends. Closing out[1] here lets ReadLine() see end
    // of file if the child dies before it prints a line.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return rc == 0;
  }

  // The first line of standard output, waiting up to 10 s.
  std::string ReadLine() {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe. Each poll
    // waits at most 100 ms, which keeps the 10 s limit checked while the child is silent. On
    // time-out or end of file the partial line is returned, and PortFromReadyLine() or the port
    // check then fails on it.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c;
      if (read(stdout_, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        return line;
      }
      line += c;
    }
    return line;
  }

  void CloseStdin() {
    if (stdin_ >= 0) {
      close(stdin_);
      // Marking the descriptor as closed makes a second call harmless; the destructor makes one
      // even after a test has closed stdin itself.
      stdin_ = -1;
    }
  }

  // Exit status once the process ended within `limit`, else -1.
  int WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped, so its number may be given to another one. Forgetting it keeps
        // the destructor from killing a stranger.
        pid_ = -1;
        // Death by a signal is reported as 128 whatever the signal was, so it can't be mistaken
        // for a clean exit (0) or for still running (-1).
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ is kept on time-out, so a test can wait again later, as the test without a lifeline
    // does.
    return -1;
  }

  ~Engine() {
    CloseStdin();
    // Reached with a live child when a test stops early on a failed assertion. SIGKILL cannot be
    // ignored, so the blocking wait that reaps the child ends.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) {
      close(stdout_);
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Takes the port from the JSON after the prefix: SPINDRAKE_ENGINE_READY {"port":40123} gives
// 40123. A wrong prefix, broken JSON, a value that is no object, or a port that is missing or not
// an integer gives 0, which callers reject by asking for more than 0.
int PortFromReadyLine(const std::string& line) {
  const std::string prefix = "SPINDRAKE_ENGINE_READY ";
  if (!line.starts_with(prefix)) {
    return 0;
  }
  auto j = base::ParseJSON(line.substr(prefix.size()));
  if (!j || !j->is_object() || !(*j)["port"].is_number_integer()) {
    return 0;
  }
  return (*j)["port"].get<int>();
}

// The standard gRPC health Check on 127.0.0.1:port, with a bearer token
// when one is given.
grpc::Status HealthCheck(int port, const std::string& token, grpc::health::v1::HealthCheckResponse* out) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  // A server that accepts but does not answer fails the call after 5 s instead of hanging the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (!token.empty()) {
    ctx.AddMetadata("authorization", "Bearer " + token);
  }
  return stub->Check(&ctx, grpc::health::v1::HealthCheckRequest(), out);
}

// The HTTP status of a GET, or -1 when no answer came at all. An empty auth sends no Authorization
// header, which is how the tests ask without credentials.
int Status(httplib::Client& cli, const std::string& path, const std::string& auth) {
  httplib::Headers h;
  if (!auth.empty()) {
    h.emplace("Authorization", auth);
  }
  auto res = cli.Get(path.c_str(), h);
  return res ? res->status : -1;
}

// Follows one launch from the ready line to the exit: a valid port, open health, a guarded ping,
// gRPC on the same port, and the end of the process when stdin closes.
TEST(StandinExecutableTest, LaunchContract) {
  Engine e;
  ASSERT_TRUE(e.Start(/*lifeline=*/true));
  std::string line = e.ReadLine();
  int port = PortFromReadyLine(line);
  ASSERT_GT(port, 0) << line;
  ASSERT_LE(port, 65535);

  httplib::Client cli("127.0.0.1", port);
  auto health = cli.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto hj = base::ParseJSON(health->body);
  ASSERT_TRUE(hj);
  EXPECT_EQ((*hj)["service"], "vexo-cam-api");
  EXPECT_EQ((*hj)["status"], "ok");

  EXPECT_EQ(Status(cli, "/v1/ping", ""), 401);
  EXPECT_EQ(Status(cli, "/v1/ping", "Bearer wrong"), 401);
  // The scheme is compared with its case: the right token behind a lower-case "bearer" is refused.
  EXPECT_EQ(Status(cli, "/v1/ping", std::string("bearer ") + kToken), 401);
  EXPECT_EQ(Status(cli, "/v1/ping", std::string("Bearer ") + kToken), 200);

  // gRPC on the same port, with the same token.
  EXPECT_NE(line.find("\"protocol\":\"grpc\""), std::string::npos) << line;
  grpc::health::v1::HealthCheckResponse hr;
  grpc::Status st = HealthCheck(port, kToken, &hr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(hr.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(HealthCheck(port, "", &hr).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(HealthCheck(port, "wrong", &hr).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(cli.Get("/health")->status, 200);  // HTTP still answers after gRPC

  auto start = std::chrono::steady_clock::now();
  e.CloseStdin();
  // The wait allows 5 s although the exit must take less than 1 s. A slow but clean exit therefore
  // fails only the timing check below, which tells it apart from a process that hangs.
  EXPECT_EQ(e.WaitExit(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(StandinExecutableTest, WithoutLifelineStdinIsIgnored) {
  Engine e;
  ASSERT_TRUE(e.Start(/*lifeline=*/false));
  ASSERT_GT(PortFromReadyLine(e.ReadLine()), 0);
  e.CloseStdin();
  // Here -1 is the wanted result: half a second after stdin closed, the process is still running.
  EXPECT_EQ(e.WaitExit(std::chrono::milliseconds(500)), -1);
  kill(e.pid(), SIGTERM);
  // Status 0 rather than 128 shows that the process handles SIGTERM and exits by itself instead of
  // being ended by the signal.
  EXPECT_EQ(e.WaitExit(std::chrono::seconds(5)), 0);
}

// The in-process engine and its control path.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kToken});
    // A fatal failure in SetUp makes the test framework skip the test body, so tests may use
    // engine_ and cli_ without checking them.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    // Paths and queries go out exactly as the tests spell them.
    cli_->set_url_encode(false);
    auth_ = {{"Authorization", std::string("Bearer ") + kToken}};
  }

  httplib::Result Post(const std::string& path, const base::Json& body) {
    return cli_->Post(path.c_str(), auth_, body.dump(), "application/json");
  }

  // Members are destroyed in reverse order, so the client goes away before the engine it talks to.
  std::unique_ptr<EngineStandin> engine_;
  std::unique_ptr<httplib::Client> cli_;
  httplib::Headers auth_;
};

TEST_F(StandinTest, FixtureSessionsServeTheirDetail) {
  for (const char* id : {"fx-round-tube", "fx-rect-tube", "fx-bent-tube", "fx-flat-part"}) {
    auto res = cli_->Get((std::string("/v1/process/") + id).c_str(), auth_);
    ASSERT_TRUE(res) << id;
    ASSERT_EQ(res->status, 200) << id;
    auto j = base::ParseJSON(res->body);
    ASSERT_TRUE(j) << id;
    EXPECT_EQ((*j)["process_id"], id);
    ASSERT_FALSE((*j)["solids"].empty()) << id;
    EXPECT_TRUE((*j)["solids"][0].contains("cut_preview")) << id;
  }
  // Previews are part of the detail unless the query turns them off; the loop above asked without
  // the query and found them.
  auto res = cli_->Get("/v1/process/fx-rect-tube?include_preview=false", auth_);
  ASSERT_TRUE(res);
  EXPECT_FALSE(base::ParseJSON(res->body)->at("solids")[0].contains("cut_preview"));
  EXPECT_EQ(cli_->Get("/v1/process/nope", auth_)->status, 404);
  // The session exists, yet without a token the answer is 401.
  EXPECT_EQ(cli_->Get("/v1/process/fx-rect-tube")->status, 401);
}

// A large session page is made by naming the upload "name.features-N.ext":
// the example's first solid grows to N features with ids and cut previews of
// their own; other names are left as they are.
TEST(StandinSessionStoreTest, UploadNameGrowsTheFeatureCount) {
  struct Case {
    const char* name;
    const char* fixture;
    int count;
  };
  // The pattern ignores case and a leading directory, and 99999 is cut down to the store's
  // maximum. It needs both digits and an extension: "features-.step" and "features-10" without an
  // extension count as 0 and also lose the angle example, falling back to round_tube. The plain
  // name keeps the angle but asks for no growth.
  for (const Case& c : {Case{"angle-simple.features-1000.step", "example_angle", 1000},
                        Case{"dir/Angle-Simple.FEATURES-12.STEP", "example_angle", 12},
                        Case{"angle-simple.features-99999.step", "example_angle", SessionStore::kMaxFeatureCount},
                        Case{"angle-simple.features-.step", "round_tube", 0},
                        Case{"angle-simple.features-10", "round_tube", 0}, Case{"angle-simple.step", "example_angle", 0}}) {
    EXPECT_EQ(SessionStore::FixtureForUpload(c.name), c.fixture) << c.name;
    EXPECT_EQ(SessionStore::FeatureCountOfUpload(c.name), c.count) << c.name;
  }
  SessionStore store;
  auto id = store.Create("angle-simple.features-1000.step", "", "ISO-10303-21;\n");
  ASSERT_TRUE(id) << id.error().message();
  // Taken by value, so the checks below do not depend on how long the result of Detail() lives.
  const base::Json solid = store.Detail(*id)->at("solids")[0];
  ASSERT_EQ(solid["features"].size(), 1000u);
  // A set drops duplicates, so a size of 1000 proves that no two features share an id.
  std::set<std::string> ids;
  for (const base::Json& f : solid["features"]) {
    ids.insert(f["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(solid["cut_preview"].size(), 1000u);
  const base::Json& last = solid["features"].back();
  const base::Json& drawn = solid["cut_preview"].back();
  // Features and previews must end on the same item: the last preview names the last feature's id,
  // and its lead-in starts at that feature's x centre.
  EXPECT_EQ(drawn["feature_id"], last["id"]);
  EXPECT_NEAR(drawn["lead_in_points"][0]["x"].get<double>(), last["x_center"].get<double>(), 1e-9);
}

TEST_F(StandinTest, EvictSnapshotAndHydrate) {
  // The snapshot has to be taken before the eviction, since its body is all that the later hydrate
  // call has to rebuild the session from.
  auto snap = cli_->Get("/v1/process/fx-flat-part/snapshot", auth_);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->status, 200);

  ASSERT_EQ(Post("/__standin/evict/fx-flat-part", base::Json::object())->status, 200);
  auto gone = cli_->Get("/v1/process/fx-flat-part/status", auth_);
  ASSERT_TRUE(gone);
  // An evicted session answers 410 with an error type of its own, unlike the 404 for an id that
  // was not known. Callers can tell from it that hydrating is worth trying.
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(base::ParseJSON(gone->body)->at("error_type"), "ENGINE_SESSION_NOT_CACHED");

  auto hyd = cli_->Post("/v1/process/hydrate", auth_, snap->body, "application/json");
  ASSERT_TRUE(hyd);
  EXPECT_EQ(hyd->status, 200);
  EXPECT_EQ(base::ParseJSON(hyd->body)->at("process_id"), "fx-flat-part");
  EXPECT_EQ(cli_->Get("/v1/process/fx-flat-part", auth_)->status, 200);

  EXPECT_EQ(cli_->Post("/v1/process/hydrate", auth_, "{}", "application/json")->status, 400);
  EXPECT_EQ(cli_->Delete("/v1/process/fx-flat-part", auth_)->status, 200);
  // Deleting leaves the same answer as evicting: 410, not 404.
  EXPECT_EQ(cli_->Get("/v1/process/fx-flat-part", auth_)->status, 410);
}

// A session hydrated after a restart serves the model of the uploaded file
// its snapshot names; without one it has none.
TEST_F(StandinTest, HydratedSessionServesTheModelItsSnapshotNames) {
  auto snap = cli_->Get("/v1/process/fx-round-tube/snapshot", auth_);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->status, 200);
  auto body = base::ParseJSON(snap->body);
  ASSERT_TRUE(body);

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/standin_hydrate_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string step = std::string(dir) + "/model.step";
  ASSERT_TRUE(spindrake::base::WriteFileAtomic(step, "ISO-10303-21; model bytes"));

  (*body)["process_id"] = "restored-1";
  // The process_id in the body names the restored session, so one snapshot can serve twice under
  // new ids while the original fixture stays in place. The 200 here also shows that the 404 below
  // concerns the model and not the session.
  ASSERT_EQ(cli_->Post("/v1/process/hydrate", auth_, body->dump(), "application/json")->status, 200);
  EXPECT_EQ(cli_->Get("/v1/process/restored-1/cad", auth_)->status, 404) << "no file named, no model";

  (*body)["process_id"] = "restored-2";
  (*body)["file_paths"] = {{"step_path", step}};
  ASSERT_EQ(cli_->Post("/v1/process/hydrate", auth_, body->dump(), "application/json")->status, 200);
  auto cad = cli_->Get("/v1/process/restored-2/cad", auth_);
  ASSERT_TRUE(cad);
  EXPECT_EQ(cad->status, 200);
  EXPECT_EQ(cad->body, "ISO-10303-21; model bytes");
  std::filesystem::remove_all(dir);
}

TEST_F(StandinTest, ControlPathFaultsAndReadBack) {
  // The control path needs the token too.
  EXPECT_EQ(cli_->Post("/__standin/reset", "", "application/json")->status, 401);

  // Sets up one answer for the next matching call, with its own status, body, content type and
  // headers. The route's normal answer is back on the call after it.
  ASSERT_EQ(Post("/__standin/fail", {{"method", "GET"},
                                     {"path", "/v1/ping"},
                                     {"status", 503},
                                     {"body", "engine busy"},
                                     {"content_type", "text/plain"},
                                     {"headers", {{"Retry-After", "30s"}}}})
                ->status,
            200);
  auto failed = cli_->Get("/v1/ping", auth_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "engine busy");
  EXPECT_EQ(failed->get_header_value("Retry-After"), "30s");
  EXPECT_EQ(cli_->Get("/v1/ping", auth_)->status, 200);  // only the next call

  ASSERT_EQ(Post("/__standin/delay", {{"path", "/v1/ping"}, {"delay_ms", 300}})->status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli_->Get("/v1/ping", auth_)->status, 200);
  // The delay is 300 ms; checking for 250 leaves room for timer and clock tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // A copy, so the guest header does not go out with the fixture's other requests.
  httplib::Headers h = auth_;
  h.emplace("X-Guest-Session-ID", "guest-1");
  ASSERT_TRUE(cli_->Put("/v1/process/fx-rect-tube/features/batch", h, R"({"feature_ids":["f-hole-1"],"enabled":false})",
                        "application/json"));
  auto last = cli_->Get("/__standin/last-request?method=PUT&path=/v1/process/fx-rect-tube/features/batch", auth_);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200) << last->body;
  auto lj = base::ParseJSON(last->body);
  // The recorded body is compared as a string, so the request must be kept byte for byte and not
  // parsed and written again.
  EXPECT_EQ((*lj)["body"], R"({"feature_ids":["f-hole-1"],"enabled":false})");
  EXPECT_EQ((*lj)["headers"]["X-Guest-Session-ID"], "guest-1");
  EXPECT_EQ((*lj)["headers"]["Authorization"], "Bearer <engine-token>");  // never echoed

  auto calls = cli_->Get("/__standin/calls?method=GET&path=/v1/ping", auth_);
  // Three pings: the one answered with 503, the normal one after it and the delayed one. Calls met
  // by a fault are counted too.
  EXPECT_EQ(base::ParseJSON(calls->body)->at("count"), 3);

  auto detail = cli_->Get("/v1/process/fx-rect-tube", auth_);
  auto detailJSON = base::ParseJSON(detail->body);
  ASSERT_TRUE(detailJSON);
  for (const auto& f : detailJSON->at("solids")[0]["features"]) {
    if (f["id"] == "f-hole-1") {
      EXPECT_EQ(f["enabled"], false);
    }
  }
}

// A held generation over HTTP waits while its client is connected and is
// recorded as cancelled once the client closes its connection.
TEST_F(StandinTest, HeldHTTPGenerationEndsWhenItsClientLeaves) {
  ASSERT_EQ(Post("/__standin/gcode-hold/fx-rect-tube", {{"count", 1}})->status, 200);
  // Fetches the counters anew on each call, so the loops below can poll it.
  auto held = [&] { return base::ParseJSON(cli_->Get("/__standin/gcode-hold/fx-rect-tube", auth_)->body).value(); };
  // A raw socket, because the client library's Post() blocks until the answer comes, while this
  // test has to hang up in the middle of the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(engine_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The Content-Length of 2 matches the "{}" body, so the request is complete and the server waits
  // on the hold, not on missing bytes.
  const std::string request = std::string("POST /v1/process/fx-rect-tube/gcode HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              "Authorization: Bearer " + kToken + "\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Polls for about 5 s at 10 ms steps until the server has taken up the request; closing sooner
  // might end it before it was held.
  for (int i = 0; i < 500 && held()["waiting"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(held()["waiting"], 1);
  // Gives a wrong cancellation time to show up before the counter is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held()["cancelled"], 0) << "held while the client waits";
  ::close(fd);
  for (int i = 0; i < 200 && held()["cancelled"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(held()["cancelled"], 1);
  EXPECT_EQ(held()["waiting"], 0);
  // Not held any more: the next one is served.
  EXPECT_EQ(cli_->Post("/v1/process/fx-rect-tube/gcode", auth_, "{}", "application/json")->status, 201);
}

TEST_F(StandinTest, EmptyTokenRefusesEverythingButHealth) {
  auto e = EngineStandin::Start({.token = ""});
  ASSERT_TRUE(e.has_value());
  httplib::Client cli("127.0.0.1", (*e)->port());
  EXPECT_EQ(cli.Get("/health")->status, 200);
  // The header carries an empty token, which equals the configured one. It must still be refused,
  // or an engine without a token would be open to everybody.
  EXPECT_EQ(cli.Get("/v1/ping", httplib::Headers{{"Authorization", "Bearer "}})->status, 401);
}

// A restarted stand-in (a second one here) answers the sessions an earlier
// run handed out as no longer held, so the application re-hydrates them,
// and never hands out their ids again. Other unknown ids stay unknown.
TEST_F(StandinTest, SessionsOfAnEarlierRunAreAnsweredAsNotHeld) {
  auto first = engine_->sessions().Create("part.step", "", "ISO-10303-21;");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->starts_with("sess-")) << *first;

  // The second engine runs beside the first and shares nothing with it through this test except
  // the token, so it can know the earlier id only by its form.
  auto again = EngineStandin::Start({.token = kToken});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  httplib::Client cli("127.0.0.1", (*again)->port());
  cli.set_url_encode(false);
  auto gone = cli.Get(("/v1/process/" + *first + "/status").c_str(), auth_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(base::ParseJSON(gone->body)->at("error_type"), "ENGINE_SESSION_NOT_CACHED");

  auto second = (*again)->sessions().Create("part.step", "", "ISO-10303-21;");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(cli.Get(("/v1/process/" + *second + "/status").c_str(), auth_)->status, 200);
  // Near misses of a handed-out id: no prefix, a missing part, an odd middle, no number, or a
  // letter after the number. Each must stay a plain 404, so that 410 is not given to just anything
  // starting with "sess-".
  for (const char* id : {"nope", "sess-1", "sess-zzzzzz-1", "sess-abcdef-", "sess-abcdef-1x"}) {
    EXPECT_EQ(cli.Get((std::string("/v1/process/") + id + "/status").c_str(), auth_)->status, 404) << id;
  }
  (*again)->Stop();
}

}  // namespace
}  // namespace spindrake::standin
