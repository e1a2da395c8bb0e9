// The supervisor against the stand-in executable and small misbehaving fakes
// (shell scripts written into a temporary directory).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/engine_guards.h"
#include "vexoapi/engine_supervisor.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long and distinctive, so that searching an error message for it, as the failed-start test does,
// can't match by accident.
constexpr const char* kSupervisorToken = "supervisor-test-token-0123456789";

// Keeps relayed engine output in memory. The lock lets a test call Text() while the engine is
// still running and more output may arrive.
class StringSink final : public ByteSink {
 public:
  base::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    text_.append(bytes);
    // Reports the full length as taken, so a caller sees neither a short write nor an error from
    // this sink.
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A file that can't be opened reads as an empty string. A missing launch dump then shows up as a
// parse failure in Dump(), and a missing pid file as an exception from std::stoi.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives every test a directory of its own for fake engines and the launch dump, two output sinks
// and a fresh breaker. The sinks are handed out as raw pointers, so engine handles must not
// outlive the fixture; as locals of the test body they don't.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The breaker is shared by the whole process: failures left from an earlier test would delay
    // or refuse the starts of this one.
    engineBreaker().reset();
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/spindrake-supervisor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    dump_ = dir_ / "launch.json";
  }
  void TearDown() override {
    engineBreaker().reset();
    fs::remove_all(dir_);
  }

  // A fake engine: a shell script; $STANDIN names the stand-in executable.
  std::string Fake(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could fail to execute with "text file busy".
    std::ofstream(p) << "#!/bin/sh\nSTANDIN='" << SPINDRAKE_STANDIN_BIN << "'\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Baseline for the tests, which then change single fields. The environment list holds no
  // VEXO_ENGINE_TOKEN, so a test that sets no AuthToken either gets a generated one.
  EngineOptions Options(std::string bin) {
    EngineOptions o;
    o.Bin = std::move(bin);
    o.TargetOS = "linux";
    o.StartupTimeout = 10s;
    o.Stdout = &stdout_;
    o.Stderr = &stderr_;
    std::string dump = dump_.string();
    // Captures the path by value, because the callback is called after this function has returned
    // and its locals are gone.
    o.Environ = [dump] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "SPINDRAKE_STANDIN_DUMP=" + dump};
    };
    return o;
  }

  base::Json Dump() {
    auto j = base::ParseJSON(ReadText(dump_));
    EXPECT_TRUE(j) << "no launch dump";
    return j.value_or(base::Json::object());
  }

  // Compares whole NAME=value entries, so a value with stray spaces around it doesn't match.
  static bool HasEntry(const base::Json& list, const std::string& entry) {
    for (const auto& e : list) {
      if (e == entry) {
        return true;
      }
    }
    return false;
  }

  fs::path dir_;
  fs::path dump_;
  StringSink stdout_;
  StringSink stderr_;
};

// Follows one engine from launch to exit. Padded options go in, and the handle, the launch dump
// and the sinks are checked before Close has to end the process quickly.
TEST_F(SupervisorTest, StartsTheStandinAndClosesIt) {
  EngineOptions o = Options(SPINDRAKE_STANDIN_BIN);
  // The spaces around the token and the build date must be gone both in the handle and in the
  // engine's environment.
  o.AuthToken = std::string(" ") + kSupervisorToken + " ";
  o.BuildDate = " 2024-05-01T10:00:00Z ";
  // Port 8765 is not used: with AllowEphemeralPort the engine is launched with "--port 0", and the
  // handle's APIURL is built from the address the engine really got.
  o.APIURL = "http://127.0.0.1:8765";
  o.AllowEphemeralPort = true;
  auto h = EnsureEngine(base::Ctx::Background(), o);
  ASSERT_TRUE(h) << h.error().message();
  EngineHandle& e = **h;
  EXPECT_TRUE(e.Ready);
  EXPECT_FALSE(e.Reused);
  EXPECT_FALSE(e.VersionMismatch);
  ASSERT_TRUE(e.GRPCAddr.starts_with("127.0.0.1:")) << e.GRPCAddr;
  // Port 0 is just the request for a free port; the handle must carry the port that was reported
  // back.
  EXPECT_NE(e.GRPCAddr, "127.0.0.1:0");
  EXPECT_EQ(e.APIURL, "http://" + e.GRPCAddr);
  EXPECT_EQ(e.Protocol, "grpc");
  EXPECT_EQ(e.AuthToken, kSupervisorToken);
  ASSERT_TRUE(e.Health.has_value());
  EXPECT_EQ(e.Health->Service, "spin-drake-engine");
  EXPECT_FALSE(e.Health->Version.empty());
  ASSERT_NE(e.GRPCBackend, nullptr);
  EXPECT_TRUE(e.GRPCBackend->CheckHealth(base::Ctx::Background(), ""));
  EXPECT_NE(e.StdinLifeline, nullptr);

  // The launch contract as the engine saw it.
  base::Json d = Dump();
  EXPECT_EQ(d["args"], base::Json::array({"--port", "0"}));
  EXPECT_TRUE(HasEntry(d["env"], std::string("VEXO_ENGINE_TOKEN=") + kSupervisorToken)) << d["env"].dump();
  EXPECT_TRUE(HasEntry(d["env"], "AUTH_DEV_MODE=false"));
  EXPECT_TRUE(HasEntry(d["env"], "VEXO_BUILD_DATE=2024-05-01T10:00:00Z"));
  // The engine runs in the directory of its executable, whatever directory the tests were started
  // from.
  EXPECT_EQ(d["cwd"], fs::path(SPINDRAKE_STANDIN_BIN).parent_path().string());
  // Standard error reaches the sink; the ready line is not relayed.
  EXPECT_NE(stderr_.Text().find("listening on " + e.GRPCAddr), std::string::npos) << stderr_.Text();
  EXPECT_EQ(stdout_.Text().find("SPINDRAKE_ENGINE_READY"), std::string::npos);

  auto t0 = std::chrono::steady_clock::now();
  auto closed = e.Close();
  EXPECT_TRUE(closed) << closed.error().message();
  // An engine that ignores the end of its stdin is killed after about 3 s. Finishing below 2.5 s
  // therefore shows that this one left by itself.
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 2.5);
  EXPECT_TRUE(e.Cmd->Exited());
  EXPECT_TRUE(e.Close());  // once only
}

// With no AuthToken option, the token comes from the engine's environment list, and is generated
// when the list has none.
TEST_F(SupervisorTest, TokenFromTheEnvironmentElseGenerated) {
  EngineOptions o = Options(SPINDRAKE_STANDIN_BIN);
  std::string dump = dump_.string();
  o.Environ = [dump] {
    // Of two entries for the same name the last one counts, and it is trimmed: "old" loses to "
    // from-env ", which becomes "from-env".
    return std::vector<std::string>{"SPINDRAKE_STANDIN_DUMP=" + dump, "VEXO_ENGINE_TOKEN=old",
                                    "VEXO_ENGINE_TOKEN= from-env "};
  };
  auto h = EnsureEngine(base::Ctx::Background(), o);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->AuthToken, "from-env");
  EXPECT_TRUE(HasEntry(Dump()["env"], "VEXO_ENGINE_TOKEN=from-env"));
  EXPECT_TRUE((*h)->Close());

  EngineOptions g = Options(SPINDRAKE_STANDIN_BIN);
  auto h2 = EnsureEngine(base::Ctx::Background(), g);
  ASSERT_TRUE(h2) << h2.error().message();
  // A generated value can't be known beforehand, so its length is checked here and the copy the
  // engine received is compared below.
  EXPECT_EQ((*h2)->AuthToken.size(), 64u);
  EXPECT_TRUE(HasEntry(Dump()["env"], "VEXO_ENGINE_TOKEN=" + (*h2)->AuthToken));
  EXPECT_TRUE((*h2)->Close());
}

TEST_F(SupervisorTest, LogLinesAreRelayedAndMalformedReadyLinesIgnored) {
  std::string bin = Fake("chatty", R"(echo "log one"
echo 'SPINDRAKE_ENGINE_READY {"port":0}'
echo 'SPINDRAKE_ENGINE_READY {"port":"5123"}'
exec "$STANDIN" "$@")");
  auto h = EnsureEngine(base::Ctx::Background(), Options(bin));
  ASSERT_TRUE(h) << h.error().message();
  // Comparing the whole text also proves that the genuine ready line was held back.
  EXPECT_EQ(stdout_.Text(),
            "log one\nSPINDRAKE_ENGINE_READY {\"port\":0}\nSPINDRAKE_ENGINE_READY {\"port\":\"5123\"}\n");
  EXPECT_TRUE((*h)->Close());
}

// Each script first writes its own pid next to itself. Where it then runs sleep through exec the
// pid stays the same, so the check at the end of the loop looks at the process that would linger.
TEST_F(SupervisorTest, FailedStartsSayWhyAndLeaveNothingRunning) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  // In the stdout-closed cases the process lives on after closing its output, so the end of the
  // stream alone must fail the start; without stderr text the parenthesis is dropped. The
  // long-line case sends 70000 characters before a newline, more than the line reader accepts.
  const Case cases[] = {
      {"no-ready", "echo $$ > \"$0.pid\"; echo starting; echo 'warming up' >&2; exec sleep 30", 300ms,
       "timed out after 300ms waiting for SPINDRAKE_ENGINE_READY (stderr: warming up)"},
      {"early-exit", "echo $$ > \"$0.pid\"; echo boom >&2; exit 3", 10s,
       "spin-drake-engine exited before readiness (exit status 3; stderr: boom)"},
      {"stdout-closed", "echo $$ > \"$0.pid\"; exec >&-; echo oops >&2; exec sleep 30", 10s,
       "spin-drake-engine stdout closed before SPINDRAKE_ENGINE_READY (stderr: oops)"},
      {"stdout-closed-quiet", "echo $$ > \"$0.pid\"; exec >&-; exec sleep 30", 10s,
       "spin-drake-engine stdout closed before SPINDRAKE_ENGINE_READY"},
      {"long-line", "echo $$ > \"$0.pid\"; head -c 70000 /dev/zero | tr '\\0' a; echo; exec sleep 30", 10s,
       "read spin-drake-engine stdout: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is a failed start; without the reset, later ones would wait out a back-off or be
    // refused by the breaker.
    engineBreaker().reset();
    std::string bin = Fake(c.name, c.script);
    EngineOptions o = Options(bin);
    o.StartupTimeout = c.timeout;
    o.AuthToken = kSupervisorToken;
    auto t0 = std::chrono::steady_clock::now();
    auto h = EnsureEngine(base::Ctx::Background(), o);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.want);
    EXPECT_EQ(h.error().message().find(kSupervisorToken), std::string::npos);
    // Well below the 10 s startup timeout that every case but the first uses, so those failures
    // were noticed when they happened and not by running out of time.
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 5.0);
    pid_t pid = std::stoi(ReadText(bin + ".pid"));
    // Signal 0 delivers nothing and just tests whether the pid exists. An unreaped zombie would
    // still be found, so the child must have been waited for as well as stopped.
    EXPECT_NE(kill(pid, 0), 0) << "the fake engine still runs";
  }
}

// A well-formed ready line is not enough: the start fails when the announced port can't be
// reached, and the process behind it must still be stopped.
TEST_F(SupervisorTest, ReadyForADeadPortFailsAtTheDialAndIsStopped) {
  // A port nobody listens on: bind one, then let it go.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, which lets the kernel choose a free port; getsockname reads the choice
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  std::string bin = Fake("dead-port", "echo $$ > \"$0.pid\"; echo 'SPINDRAKE_ENGINE_READY {\"port\":" +
                                          std::to_string(port) + "}'; exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  auto h = EnsureEngine(base::Ctx::Background(), Options(bin));
  ASSERT_FALSE(h);
  // Shorter than both the 10 s startup timeout and the script's 30 s sleep.
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 8.0);
  EXPECT_NE(h.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << h.error().message();
  pid_t pid = std::stoi(ReadText(bin + ".pid"));
  EXPECT_NE(kill(pid, 0), 0);
}

// Covers the breaker's two stages: after one failure the next start is delayed, and after
// `threshold` failures starts are refused outright.
TEST_F(SupervisorTest, BreakerSpacesOutFailedStartsAndOpens) {
  std::string bin = Fake("crash", "exit 1");
  ASSERT_FALSE(EnsureEngine(base::Ctx::Background(), Options(bin)));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(EnsureEngine(base::Ctx::Background(), Options(bin)));
  // The first failure sets a back-off that the second call waits out before it launches. The
  // script's own run time is included, so a lower bound is the most that can be checked.
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - t0), 0.24);

  // A cancelled caller does not wait out the back-off.
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  cancel();
  auto c = EnsureEngine(ctx, Options(bin));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));

  const auto now = engineCircuitBreaker::Clock::now();
  for (int i = 0; i < engineCircuitBreaker::threshold; ++i) {
    // Recording the failures directly opens the breaker without crashing that many engines and
    // waiting between them.
    engineBreaker().recordFailure(now);
  }
  // This executable would start properly, so the refusal can come from nothing but the breaker.
  auto open = EnsureEngine(base::Ctx::Background(), Options(SPINDRAKE_STANDIN_BIN));
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrEngineBreakerOpen));
  EXPECT_NE(open.error().message().find("(retry after "), std::string::npos);
  EXPECT_FALSE(fs::exists(dump_)) << "an engine was started while the breaker was open";
}

// Lowers the soft limit of open descriptors so that only `spare` more can
// be opened, until destroyed.
class SpareDescriptors {
 public:
  // Walks up from descriptor 0 and stops at the free one after the allowed number. With 0 to 2
  // open and spare 2, descriptors 3 and 4 are counted, 5 ends the loop, and a limit of 5 permits
  // numbers up to 4.
  explicit SpareDescriptors(int spare) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlim_t limit = 0;
    for (int free = 0; limit < old_.rlim_cur; ++limit) {
      // F_GETFD fails for a descriptor that isn't open, which makes it a cheap test for a free
      // number.
      if (fcntl(static_cast<int>(limit), F_GETFD) == -1 && ++free > spare) {
        break;
      }
    }
    rlimit lowered = old_;
    // The hard limit is left alone, so the destructor can raise the soft limit again without
    // privileges.
    lowered.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // A copy would restore the old limit when destroyed, while the original is still meant to hold
  // it down.
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;
  ~SpareDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// The engine's own pipes failing is no engine failure: each says which pipe,
// and the breaker counts none of them.
TEST_F(SupervisorTest, PipeFailuresSayWhichPipeAndAreNotCounted) {
  struct Case {
    const char* name;
    bool detached;
    int spare;  // /dev/null takes one, each pipe two
    std::string message;
  };
  // In the first case /dev/null leaves one descriptor of two, too few for the lifeline. With four,
  // the lifeline fits and leaves one, so stdout fails. A detached engine has no lifeline, so two
  // are enough to reach the stdout pipe.
  const std::vector<Case> cases = {
      {"lifeline", false, 2, "create stdin lifeline pipe for spin-drake-engine: pipe: "},
      {"stdout", false, 4, "create stdout pipe for spin-drake-engine: pipe: "},
      {"stdout of a detached engine", true, 2, "create stdout pipe for spin-drake-engine: pipe: "},
  };
  // Should a start get past the pipes, this script's exit would give another message and a counted
  // failure.
  const std::string bin = Fake("never", "exit 1");
  for (const Case& c : cases) {
    EngineOptions o = Options(bin);
    o.AuthToken = kSupervisorToken;
    o.Detached = c.detached;
    base::Result<std::unique_ptr<EngineHandle>> h;
    {
      // The limit is lifted at the end of this block, before the checks, which may need
      // descriptors themselves.
      SpareDescriptors limit(c.spare);
      h = EnsureEngine(base::Ctx::Background(), o);
    }
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(h.error().message().starts_with(c.message)) << c.name << ": " << h.error().message();
    // A counted failure would show as a wait above zero. The breaker isn't reset between cases, so
    // a count from an earlier one would show as well.
    auto wait = engineBreaker().checkBeforeSpawn(engineCircuitBreaker::Clock::now());
    ASSERT_TRUE(wait) << c.name;
    EXPECT_EQ(*wait, engineCircuitBreaker::Clock::duration::zero()) << c.name << ": counted as a failure";
  }
  EXPECT_FALSE(fs::exists(dump_));
}

// The flag is slipped in by the script, so the supervisor still believes in the lifeline and first
// waits for the engine to react to it.
TEST_F(SupervisorTest, CloseKillsAnEngineThatIgnoresEndOfStdin) {
  std::string bin = Fake("deaf", R"(exec "$STANDIN" "$@" --no-stdin-lifeline)");
  auto h = EnsureEngine(base::Ctx::Background(), Options(bin));
  ASSERT_TRUE(h) << h.error().message();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*h)->Close());
  double took = Seconds(std::chrono::steady_clock::now() - t0);
  // Close grants about 3 s before it kills. It still reports success, since the killing was its
  // own doing.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 6.0);
  EXPECT_TRUE((*h)->Cmd->Exited());
}

TEST_F(SupervisorTest, CloseReportsANonZeroExit) {
  std::string bin = Fake("exit4", R"("$STANDIN" "$@"; exit 4)");
  auto h = EnsureEngine(base::Ctx::Background(), Options(bin));
  ASSERT_TRUE(h) << h.error().message();
  auto closed = (*h)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 4");
  // The exit error is handed out once; a repeated Close succeeds.
  EXPECT_TRUE((*h)->Close());
}

TEST_F(SupervisorTest, DetachedStartHasNoLifeline) {
  EngineOptions o = Options(SPINDRAKE_STANDIN_BIN);
  o.Detached = true;
  auto h = EnsureEngine(base::Ctx::Background(), o);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->StdinLifeline, nullptr);
  // With no lifeline to watch, the engine has to be told so by the extra flag.
  EXPECT_EQ(Dump()["args"], base::Json::array({"--port", "0", "--no-stdin-lifeline"}));
  // Its own session, not our process group.
  EXPECT_EQ(getsid((*h)->Cmd->Pid()), (*h)->Cmd->Pid());
  EXPECT_TRUE((*h)->Close());  // killed after the grace period
  EXPECT_TRUE((*h)->Cmd->Exited());
}

TEST_F(SupervisorTest, KilledEngineMakesLaterCallsFailWith503) {
  auto h = EnsureEngine(base::Ctx::Background(), Options(SPINDRAKE_STANDIN_BIN));
  ASSERT_TRUE(h) << h.error().message();
  VexoClient client = VexoClient::New((*h)->APIURL, (*h)->AuthToken);
  client.AttachGRPC((*h)->GRPCBackend.get());
  // Proves that the connection works first, so the failures below come from the kill.
  ASSERT_TRUE(client.GetMetrics(base::Ctx::Background()));

  // Kills the process without going through Close, as a crash would.
  ASSERT_TRUE((*h)->Cmd->Kill());
  (void)(*h)->Cmd->Wait();
  auto [ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), 10s);
  auto t0 = std::chrono::steady_clock::now();
  auto metrics = client.GetMetrics(ctx);
  auto logs = client.GetDiagnosticLogs(ctx);
  cancel();
  // Staying below the 10 s deadline shows that the calls failed on the dead connection and not by
  // timing out.
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 9.0);
  ASSERT_FALSE(metrics);
  ASSERT_FALSE(logs);
  for (const base::Error* err : std::vector<const base::Error*>{&metrics.error(), &logs.error()}) {
    // A lost engine has to reach callers as an APIError with a status, not as a bare transport
    // error.
    const APIError* api = base::As<APIError>(*err);
    ASSERT_NE(api, nullptr) << err->message();
    EXPECT_EQ(api->StatusCode, 503) << err->message();
  }
  auto ping = client.Ping(base::Ctx::Background());
  EXPECT_FALSE(ping);

  auto closed = (*h)->Close();
  ASSERT_FALSE(closed);
  // Unlike a kill made by Close after its grace period, a death from outside is reported.
  EXPECT_EQ(closed.error().message(), "signal: killed");
}

}  // namespace
}  // namespace spindrake::vexoapi
