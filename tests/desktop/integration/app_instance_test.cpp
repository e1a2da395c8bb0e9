// The application as a desktop program: the bundled engine found and spawned
// with no engine flags, one instance per user (a second start hands the
// address to the browser and ends), and the files of the running instance.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace spindrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private LOCALAPPDATA and home for the instances of one test.
class Desk {
 public:
  Desk() {
    root_ = fs::temp_directory_path() / ("desk_" + std::to_string(::getpid()) + "_" + *base::RandomHex(4));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "local");
    // One line per opening; an opening made under CI says so.
    const std::string script =
        "#!/bin/sh\nprintf '%s%s\\n' \"$*\" \"${CI:+ (CI)}\" >> \"" + browserLog().string() + "\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(root_ / "fake-browser", script, 0755));
  }
  ~Desk() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path dataDir() const { return root_ / "local" / "Spindrake"; }
  fs::path browserLog() const { return root_ / "browser.log"; }
  std::vector<std::string> env(bool ci) const {
    std::vector<std::string> env;
    for (const auto& e : platform::ProcessEnviron()) {
      if (e.starts_with("VEXO_") || e.starts_with("PORT=") || e.starts_with("XDG_") || e.starts_with("HOME=") ||
          e.starts_with("CI=") || e.starts_with("LOCALAPPDATA=") || e.starts_with("SPINDRAKE_")) {
        continue;
      }
      env.push_back(e);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("LOCALAPPDATA=" + (root_ / "local").string());
    env.push_back("SPINDRAKE_BROWSER=" + (root_ / "fake-browser").string());
    if (ci) {
      env.push_back("CI=true");
    }
    return env;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

class App {
 public:
  App(const Desk& desk, std::vector<std::string> args, bool ci) {
    platform::ProcessOptions opts;
    opts.Path = SPINDRAKE_APP_BIN;
    opts.Args = std::move(args);
    opts.Env = desk.env(ci);
    opts.Dir = (desk.root() / "home").string();
    opts.StdoutSink = [this](std::string_view c) { append(out_, c); };
    opts.StderrSink = [this](std::string_view c) { append(err_, c); };
    auto p = platform::Process::Start(std::move(opts));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) {
      proc_ = std::move(*p);
    }
  }
  ~App() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  std::string waitStdout(const std::regex& re, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::smatch m;
    cv_.wait_for(lock, limit, [&] { return std::regex_search(out_, m, re); });
    return std::regex_search(out_, m, re) ? m[1].str() : std::string();
  }
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto st = proc_->WaitFor(limit);
    if (!st) {
      return std::nullopt;
    }
    (void)proc_->WaitOutputClosed(2s);
    if (*st) {
      return 0;
    }
    const auto* es = st->error().As<platform::ExitState>();
    return es ? es->code : -1;
  }
  std::string logs() {
    std::lock_guard lock(mu_);
    return "stdout:\n" + out_ + "\nstderr:\n" + err_;
  }
  pid_t pid() const { return proc_->Pid(); }

 private:
  void append(std::string& s, std::string_view c) {
    std::lock_guard lock(mu_);
    s.append(c);
    cv_.notify_all();
  }
  std::unique_ptr<platform::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
};

// Children of `parent` whose executable lies under `dir`.
std::vector<pid_t> childrenRunningFrom(pid_t parent, const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    std::error_code e2;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", e2);
    if (e2 || exe.string().rfind(dir.string(), 0) != 0) {
      continue;
    }
    auto stat = base::ReadFile(entry.path() / "stat");
    if (!stat) {
      continue;
    }
    const auto close = stat->rfind(')');
    if (close != std::string::npos && close + 4 < stat->size() && std::stoi(stat->substr(close + 4)) == parent) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool lockIsFree(const fs::path& dataDir) {
  auto lock = platform::FileLock::Acquire((dataDir / platform::kSingleInstanceLockName).string(), false);
  return lock.has_value();
}

TEST(AppInstanceTest, SecondStartOpensTheFirstAndExitsWhileTheFirstServesItsBundledEngine) {
  Desk desk;
  App first(desk, {"-port", "0", "-no-browser"}, /*ci=*/false);
  const std::string port = first.waitStdout(std::regex(R"( Listening on: http://localhost:(\d+)\n)"), 60s);
  ASSERT_FALSE(port.empty()) << first.logs();
  EXPECT_NE(first.logs().find(" Connected to Vexo API: http://127.0.0.1:"), std::string::npos) << first.logs();

  // The bundle was unpacked for this build, and its engine is our child.
  const fs::path runtimeRoot = desk.dataDir() / "runtime";
  std::vector<fs::path> tags;
  for (const auto& e : fs::directory_iterator(runtimeRoot)) {
    tags.push_back(e.path());
  }
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(base::ReadFile(tags[0] / ".ready").value_or(""), tags[0].filename().string());
  EXPECT_TRUE(fs::exists(tags[0] / "examples"));
  EXPECT_TRUE(fs::exists(desk.dataDir() / "spindrake-mcp.exe"));
  EXPECT_EQ(childrenRunningFrom(first.pid(), tags[0]).size(), 1u) << "bundled engine not running";

  const std::string address = "http://localhost:" + port;
  // The banner comes just before the tray runner writes its files.
  for (int i = 0; i < 100 && !fs::exists(desk.dataDir() / "app-path.txt"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::ReadFile(desk.dataDir() / "active-url.txt").value_or(""), address);
  EXPECT_EQ(base::ReadFile(desk.dataDir() / "app-path.txt").value_or("").empty(), false);
  EXPECT_FALSE(lockIsFree(desk.dataDir()));

  {
    App second(desk, {"-port", "0"}, /*ci=*/false);
    auto code = second.waitExit(10s);
    ASSERT_TRUE(code.has_value()) << "second instance still running\n" << second.logs();
    EXPECT_EQ(*code, 0) << second.logs();
    EXPECT_EQ(second.logs().find("Listening on"), std::string::npos) << second.logs();
  }
  // The openings happen after the instances have gone: wait for them.
  auto openedLines = [&](std::size_t lines) {
    std::string opened;
    for (int i = 0; i < 200; ++i) {
      opened = base::ReadFile(desk.browserLog()).value_or("");
      if (static_cast<std::size_t>(std::count(opened.begin(), opened.end(), '\n')) >= lines) {
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    return opened;
  };
  EXPECT_EQ(openedLines(1), address + "\n");

  {
    // With CI set the second start opens nothing, and still ends with 0.
    App quiet(desk, {"-port", "0"}, /*ci=*/true);
    auto code = quiet.waitExit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  {
    // A later start without CI opens again; an opening of the quiet one,
    // begun before, would show beside it.
    App again(desk, {"-port", "0"}, /*ci=*/false);
    auto code = again.waitExit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  EXPECT_EQ(openedLines(2), address + "\n" + address + "\n");

  httplib::Client http("127.0.0.1", std::stoi(port));
  auto res = http.Get("/api/auth/me");
  ASSERT_TRUE(res) << "the first instance stopped answering";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"authenticated\":false}\n");

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  auto code = first.waitExit(15s);
  ASSERT_TRUE(code.has_value()) << first.logs();
  EXPECT_EQ(*code, 0) << first.logs();
  EXPECT_FALSE(fs::exists(desk.dataDir() / "active-url.txt"));
  EXPECT_TRUE(fs::exists(desk.dataDir() / "app-path.txt"));
  EXPECT_TRUE(lockIsFree(desk.dataDir()));
}

TEST(AppInstanceTest, WithoutTrayTheLockHoldsAndTheReadyBundleIsReused) {
  Desk desk;
  fs::create_directories(desk.dataDir());
  {
    // Another instance holds the lock: a start without the tray must not
    // serve the same data folder beside it.
    auto held = platform::FileLock::Acquire((desk.dataDir() / platform::kSingleInstanceLockName).string(), false);
    ASSERT_TRUE(held);
    App second(desk, {"-port", "0", "-no-browser", "-no-tray"}, /*ci=*/true);
    auto code = second.waitExit(10s);
    ASSERT_TRUE(code.has_value()) << "second instance still running\n" << second.logs();
    EXPECT_EQ(*code, 0) << second.logs();
    EXPECT_EQ(second.logs().find("Listening on"), std::string::npos) << second.logs();
  }
  for (int round = 0; round < 2; ++round) {
    App app(desk, {"-port", "0", "-no-browser", "-no-tray"}, /*ci=*/true);
    const std::string port = app.waitStdout(std::regex(R"( Listening on: http://localhost:(\d+)\n)"), 60s);
    ASSERT_FALSE(port.empty()) << app.logs();
    EXPECT_FALSE(lockIsFree(desk.dataDir()));
    if (round == 0) {
      // Marks the ready directory: a second start must not unpack again.
      for (const auto& e : fs::directory_iterator(desk.dataDir() / "runtime")) {
        ASSERT_TRUE(base::WriteFileAtomic(e.path() / "kept", "x"));
      }
    } else {
      for (const auto& e : fs::directory_iterator(desk.dataDir() / "runtime")) {
        EXPECT_TRUE(fs::exists(e.path() / "kept")) << e.path();
      }
    }
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto code = app.waitExit(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << app.logs();
    EXPECT_TRUE(lockIsFree(desk.dataDir()));
  }
}

}  // namespace
}  // namespace spindrake
