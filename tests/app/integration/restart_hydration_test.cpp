// The application and its engine are stopped and started again: a session
// stored before the restart is rebuilt in the new engine by one hydration.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "app/services.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/env.h"
#include "platform/process.h"
#include "vexoapi/client.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the application with a private home; the engine it spawns
// writes its launch (port, token) to `dump`.
class App {
 public:
  // Builds the child's environment from this process's own, starts the application and returns at
  // once; WaitServing tells when it is ready. The object must stay in place while the process
  // lives, because the output sink holds its address.
  App(const fs::path& home, const fs::path& dump, const std::string& forgotten) : dump_(dump) {
    std::vector<std::string> env;
    for (const auto& e : platform::ProcessEnviron()) {
      // Inherited settings are removed before the test's own are added. Otherwise a developer's
      // home, port or engine variables could reach the child, or a name could appear twice with
      // two values.
      if (!e.starts_with("VEXO_") && !e.starts_with("PORT=") && !e.starts_with("XDG_") && !e.starts_with("HOME=") &&
          !e.starts_with("SPINDRAKE_")) {
        env.push_back(e);
      }
    }
    for (std::string e : {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                          std::string("CI=true"), "SPINDRAKE_STANDIN_DUMP=" + dump.string(),
                          "SPINDRAKE_STANDIN_FORGOTTEN=" + forgotten}) {
      env.push_back(e);
    }
    platform::ProcessOptions opts;
    opts.Path = SPINDRAKE_APP_BIN;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The application is
    // therefore recognised by its banner and not by a known address.
    opts.Args = {"-port", "0", "-no-browser", "-no-tray", "-spawn-engine", "-engine-bin", SPINDRAKE_STANDIN_BIN};
    opts.Env = env;
    opts.Dir = home.string();
    // The output arrives in chunks while the test may be waiting, so each append is made under the
    // lock and wakes the waiter.
    opts.StdoutSink = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      out_.append(chunk);
      cv_.notify_all();
    };
    auto p = platform::Process::Start(std::move(opts));
    // A constructor cannot use the ASSERT macros, so a failed start is recorded here and leaves
    // proc_ null. WaitServing then runs into its timeout and the test ends there.
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) {
      proc_ = std::move(*p);
    }
  }
  ~App() { Stop(); }

  bool WaitServing() {
    std::unique_lock lock(mu_);
    // The predicate searches all output so far. A banner split over two chunks is found, and so is
    // one printed before the wait began.
    return cv_.wait_for(lock, 30s, [&] { return out_.find(" Listening on: http://") != std::string::npos; });
  }
  // A client of the engine this run started: its address from the banner,
  // its token from the launch record.
  std::optional<vexoapi::VexoClient> EngineClient() {
    std::smatch m;
    // The match results point into this string, and m[1] is still read at the end, so the copy has
    // to outlive the search.
    const std::string banner = out();
    if (!std::regex_search(banner, m, std::regex(R"(Connected to Vexo API: (http://127\.0\.0\.1:\d+))"))) {
      return std::nullopt;
    }
    // The temporary stream lives until the end of this full expression, long enough for the string
    // to be read from its buffer.
    auto text = base::ParseJSON(std::string(std::istreambuf_iterator<char>(std::ifstream(dump_).rdbuf()), {}));
    if (!text) {
      return std::nullopt;
    }
    std::string token;
    for (const auto& e : (*text)["env"]) {
      const std::string s = e.get<std::string>();
      // Entries have the form NAME=value, so "VEXO_ENGINE_TOKEN=abc" gives "abc".
      if (s.starts_with("VEXO_ENGINE_TOKEN=")) {
        token = s.substr(std::string_view("VEXO_ENGINE_TOKEN=").size());
      }
    }
    return vexoapi::VexoClient::New(m[1].str(), token);
  }
  // Asks for an orderly end first, kills after six seconds without one, and waits in either case
  // so that no zombie stays. Resetting proc_ makes a second call do nothing, which the destructor
  // relies on after an explicit Stop.
  void Stop() {
    if (proc_ && !proc_->Exited()) {
      ::kill(proc_->Pid(), SIGTERM);
      if (!proc_->WaitFor(6s)) {
        (void)proc_->Kill();
      }
      (void)proc_->Wait();
    }
    proc_.reset();
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  fs::path dump_;
  // Declared before the lock and the buffer, so by itself it would be destroyed after them. Stop
  // in the destructor ends the process while the sink can still use both.
  std::unique_ptr<platform::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
};

int hydrateCalls(const vexoapi::VexoClient& c) {
  auto r = c.get(base::Ctx(), c.BaseURL + "/__standin/calls?method=POST&path=%2Fv1%2Fprocess%2Fhydrate");
  auto j = r && r->status == 200 ? base::ParseJSON(r->body) : base::Result<base::Json>(base::Fail("no reply"));
  return j ? j->value("count", -1) : -1;
}

TEST(RestartHydrationTest, AStoredSessionSurvivesARestartOfBothProcesses) {
  const fs::path home = fs::temp_directory_path() / ("restart_hydration_" + *base::RandomHex(6));
  fs::create_directories(home);
  // Both runs' services open this same database file, which is how the snapshot gets across the
  // restart.
  const std::string db = (home / "config" / "vexo-macos" / "session_metadata.db").string();
  std::string id;
  {
    App app(home, home / "launch1.json", "");
    ASSERT_TRUE(app.WaitServing()) << app.out();
    auto engine = app.EngineClient();
    ASSERT_TRUE(engine.has_value());
    auto created = engine->CreateProcess(base::Ctx(), "bracket.step", false);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    id = created->ProcessID;
    ASSERT_FALSE(id.empty());
    auto shared = std::make_shared<vexoapi::VexoClient>(*engine);
    auto services = Services::NewServices({.client = shared, .metaDataDir = db});
    // The snapshot must be written while the first engine still runs, as that engine is the one
    // holding the session.
    ASSERT_TRUE(services->sessionStore.PersistSessionSnapshot(base::Ctx::Background(), nullptr, id));
    (void)services->Close();
    // Both processes of the first run are to be gone before the second run starts in the same
    // home.
    app.Stop();
  }
  // The new engine holds nothing of the old one.
  App app(home, home / "launch2.json", id);
  // The second run got the session's id as its forgotten one and writes its launch to another
  // file, so the first run's token cannot be read by mistake.
  ASSERT_TRUE(app.WaitServing()) << app.out();
  auto engine = app.EngineClient();
  ASSERT_TRUE(engine.has_value());
  auto shared = std::make_shared<vexoapi::VexoClient>(*engine);
  // Nothing below calls these services directly, but they must exist before the detail is asked
  // for: their hydrator reads the stored snapshot and sends it through the shared client.
  auto services = Services::NewServices({.client = shared, .metaDataDir = db});
  auto detail = shared->GetProcessDetailWithoutPreview(base::Ctx(), id);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(hydrateCalls(*shared), 1);
  auto again = shared->GetProcessDetailWithoutPreview(base::Ctx(), id);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  // The rebuilt session stays in the engine, so the repeated call adds no hydration.
  EXPECT_EQ(hydrateCalls(*shared), 1);
  (void)services->Close();
  // The application is stopped before its home is removed, so that it cannot write there during
  // the removal.
  app.Stop();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace spindrake::app
