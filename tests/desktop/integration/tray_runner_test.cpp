// The tray runner in-process: its files, its menu actions, and the one
// shutdown order whichever way the tray ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/ctx.h"
#include "base/files.h"
#include "base/random.h"
#include "platform/browser.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "desktop/desktop_tray.h"
#include "server/http_server.h"
#include "server/http_server_impl.h"
#include "desktop/shutdown.h"

namespace spindrake::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture is shared by two threads in the tests that start a runner: the tray runs on one
// while the test drives it from the other. Callbacks from both sides append to events_, so the
// order of that list is what the tests compare.
class TrayRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and random suffix keep runs at the same time from sharing a lock or URL file.
    // The data directory is one level down, so the fake tools in root_/bin stay outside it. It is
    // not created here; the lock call below must cope with its absence.
    root_ = fs::temp_directory_path() / ("tray_" + std::to_string(::getpid()) + "_" + *base::RandomHex(4));
    dataDir_ = root_ / "Spindrake";
    fs::create_directories(root_ / "bin");
    http_.SetHandler([](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
      if (req.path == "/ping") {
        res.set_content("pong", "text/plain");
      } else {
        res.status = 404;
      }
    });
    // Port 0 lets the system pick a free port, so address_ can be built only after this call.
    // Listening just binds; requests are answered once the tray runner serves http_.
    ASSERT_TRUE(http_.Listen("127.0.0.1:0"));
    address_ = "http://localhost:" + std::to_string(http_.Port());
    auto release = tryAcquireSingleInstance(dataDir_.string());
    ASSERT_TRUE(release.has_value());
    release_ = *release;
    // The opener captures this, so the previous one is kept and TearDown puts it back before the
    // fixture goes away.
    oldOpener_ = platform::SetBrowserOpenerForTest([this](std::string_view url) -> base::Status {
      record("browser " + std::string(url));
      return {};
    });
  }
  void TearDown() override {
    platform::SetBrowserOpenerForTest(oldOpener_);
    // Empty if SetUp stopped before taking the lock. After a full shutdown release_ has already
    // run once, so it has to tolerate this second call.
    if (release_) {
      release_();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Probes by trying to take the same lock file the fixture holds. Holder and probe live in one
  // process, so this works only because a second acquire conflicts even there.
  bool lockFree() {
    auto l = platform::FileLock::Acquire((dataDir_ / platform::kSingleInstanceLockName).string(), false);
    return l.has_value();
  }
  bool serving() {
    httplib::Client c("127.0.0.1", http_.Port());
    c.set_connection_timeout(1s);
    // A refused or timed-out connection gives a result that tests false, so the status is read
    // only when a response arrived.
    auto res = c.Get("/ping");
    return res && res->status == 200;
  }

  // Start-up's shutdown: server, engine, then the lock, each noting what it
  // sees when it runs.
  std::function<void()> shutdownSteps() {
    // Held through a shared pointer so that copies of the returned function run one and the same
    // action. The strings the steps record are matched word for word by kShutdownOrder.
    auto action = std::make_shared<ShutdownAction>(ShutdownAction::Steps{
        .closeServer =
            [this] {
              record(std::string("close server; url file ") +
                     (fs::exists(dataDir_ / "active-url.txt") ? "present" : "gone"));
            },
        .closeEngine =
            [this]() -> base::Status {
              record(std::string("close engine; lock ") + (lockFree() ? "free" : "held"));
              return {};
            },
        .release =
            [this] {
              // Release comes before the probe; the other way round the event would always report
              // the lock as held.
              release_();
              record(std::string("release; lock ") + (lockFree() ? "free" : "held"));
            },
    });
    return [action] { (*action)(); };
  }

  // Blocks until the tray has ended and the shutdown steps have run, which is why tests that click
  // or cancel call it on a second thread.
  base::Status runTray(platform::HeadlessTray& tray, const base::Ctx& ctx, const std::function<void()>& stop) {
    return runWithDesktopTrayOn(tray, dataDir_.string(), ctx, stop, http_, address_, shutdownSteps());
  }

  fs::path root_;
  fs::path dataDir_;
  server::HTTPServer http_;
  std::string address_;
  std::function<void()> release_;
  platform::BrowserOpener oldOpener_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// Each entry pairs a step with the state it must find: the URL file is removed before the server
// closes, the lock outlives the engine's close, and it is free only after the last step. Keeping
// the lock to the end stops a second instance from starting while this one still winds down.
const std::vector<std::string> kShutdownOrder = {
    "close server; url file gone",
    "close engine; lock held",
    "release; lock free",
};

TEST_F(TrayRunnerTest, MenuActionsAndQuitRunTheShutdownOrderWithTheLockLast) {
  platform::HeadlessTray tray;
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  std::optional<base::Status> result;
  // ctx and cancel are structured bindings, which not every compiler lets a lambda capture
  // directly, so they are copied by name. The tray and result are taken by reference and must
  // outlive the thread.
  std::thread runner([&, ctx = ctx, cancel = cancel] {
    result = runTray(tray, ctx, [this, cancel] {
      record("stop");
      cancel();
    });
  });
  // The files, tooltip and menu are produced on the runner thread, so nothing below may be checked
  // before the tray reports ready.
  ASSERT_TRUE(tray.WaitReady(5s));
  EXPECT_TRUE(serving());
  EXPECT_EQ(base::ReadFile(dataDir_ / "active-url.txt").value_or(""), address_);
  EXPECT_FALSE(base::ReadFile(dataDir_ / "app-path.txt").value_or("").empty());
  EXPECT_EQ(tray.Tooltip(), "Spindrake (" + address_ + ")");
  EXPECT_GT(tray.IconSize(), 0u);
  const auto menu = tray.Menu();
  // The separator counts as an entry, which puts Quit at index 3.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].title, "Open Spindrake");
  EXPECT_EQ(menu[0].tooltip, "Open Spindrake in your web browser");
  EXPECT_EQ(menu[1].title, "Copy MCP Server Path");
  EXPECT_EQ(menu[1].tooltip, "Copy path to spindrake-mcp.exe to the clipboard");
  EXPECT_TRUE(menu[2].separator);
  EXPECT_EQ(menu[3].title, "Quit Spindrake");
  EXPECT_EQ(menu[3].tooltip, "Shut down Spindrake and CAM engine");

  // Copy: no MCP server exists anywhere, so the data directory's path goes
  // to the clipboard (a fake wl-copy records it).
  const fs::path copied = root_ / "copied";
  // The script names /bin/cat in full because PATH will hold nothing but root_/bin while it runs.
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "bin" / "wl-copy", "#!/bin/sh\n/bin/cat > \"" + copied.string() + "\"\n", 0755));
  // Saved so PATH can be put back. That happens only after the wait below, since the copy runs on
  // its own and may look up the tool after the click has returned.
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (root_ / "bin").string().c_str(), 1);
  EXPECT_TRUE(tray.ClickTitle("Open Spindrake"));
  EXPECT_TRUE(tray.ClickTitle("Copy MCP Server Path"));
  // The copy runs on its own; the fake tool's file is complete once it
  // holds the whole path.
  const std::string wantCopied = (dataDir_ / "spindrake-mcp.exe").string();
  // Polls for at most 200 x 25 ms, about five seconds, and ends as soon as the content matches. A
  // missing or half-written file just costs another round.
  for (int i = 0; i < 200 && base::ReadFile(copied).value_or("") != wantCopied; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(base::ReadFile(copied).value_or(""), wantCopied);

  EXPECT_TRUE(tray.ClickTitle("Quit Spindrake"));
  // Joining first makes the runner's write to result visible here without a lock.
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
  // The browser event comes from the Open click and the stop event from Quit. The copy click
  // records nothing, so the exact comparison also shows that no step ran twice.
  std::vector<std::string> want = {"browser " + address_, "stop"};
  want.insert(want.end(), kShutdownOrder.begin(), kShutdownOrder.end());
  EXPECT_EQ(events(), want);
  EXPECT_FALSE(serving());
  EXPECT_FALSE(fs::exists(dataDir_ / "active-url.txt"));
  // Unlike the URL file, the application path is left behind after shutdown.
  EXPECT_TRUE(fs::exists(dataDir_ / "app-path.txt"));
}

// The interrupt or termination signal (the context ending) ends the tray
// through the same exit callback as Quit.
TEST_F(TrayRunnerTest, SignalEndsTheTrayLikeQuit) {
  platform::HeadlessTray tray;
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  std::optional<base::Status> result;
  // This stop callback only records. The context is ended by the test itself, yet the callback
  // must still run exactly once, before the shutdown steps.
  std::thread runner([&, ctx = ctx] { result = runTray(tray, ctx, [this] { record("stop"); }); });
  ASSERT_TRUE(tray.WaitReady(5s));
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  std::vector<std::string> want = {"stop"};
  want.insert(want.end(), kShutdownOrder.begin(), kShutdownOrder.end());
  EXPECT_EQ(events(), want);
}

// With no stop callback and no cancelled context, the runner has to wind down its workers by
// itself; if one kept waiting, the join below would hang. The quit comes straight from the tray,
// not from a menu click.
TEST_F(TrayRunnerTest, QuitWithoutStopFunctionStillEndsEveryWorker) {
  platform::HeadlessTray tray;
  std::optional<base::Status> result;
  std::thread runner([&] { result = runTray(tray, base::Ctx::Background(), nullptr); });
  ASSERT_TRUE(tray.WaitReady(5s));
  tray.Quit();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(events(), kShutdownOrder);
}

TEST_F(TrayRunnerTest, ServingFailureEndsTheTrayAndIsReturned) {
  server::HTTPServer unbound;  // Serve fails at once: it was never bound
  platform::HeadlessTray tray;
  // Runs on the test's own thread, with no second thread to end the tray: the serving error alone
  // must make this call return. The shutdown steps still run in full, and the error is handed back
  // afterwards.
  auto st = runWithDesktopTrayOn(tray, dataDir_.string(), base::Ctx::Background(), nullptr, unbound, address_,
                                 shutdownSteps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: server is not listening");
  EXPECT_EQ(events(), kShutdownOrder);
}

TEST(ActiveURLTest, OnlyALoopbackAddressIsHandedOn) {
  const fs::path dir = fs::temp_directory_path() / ("active_" + std::to_string(::getpid()) + *base::RandomHex(3));
  fs::create_directories(dir);
  // A content of nullopt means no file at all, as opposed to a blank one; both fall back to port
  // 3000. Blanks around a good address are trimmed, but a blank inside it followed by more text
  // rejects the whole value, even though it starts with localhost.
  struct Case {
    std::optional<std::string> content;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://localhost:3000"},
      {"   \n", "http://localhost:3000"},
      {" http://localhost:4567\n", "http://localhost:4567"},
      {"http://127.0.0.1:80/", "http://127.0.0.1:80/"},
      {"file:///etc/passwd", "http://localhost:3000"},
      {"http://evil.example:3000", "http://localhost:3000"},
      {"http://localhost:3000 --new-window", "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    // The directory is shared by the cases, so the previous file is removed to make the
    // missing-file case hold wherever it stands in the table.
    fs::remove(dir / "active-url.txt");
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "active-url.txt", *c.content));
    }
    EXPECT_EQ(readActiveSpindrakeURL(dir.string()), c.want) << c.content.value_or("<missing>");
  }
  // The stable MCP copy is preferred once it exists.
  EXPECT_EQ(resolveMCPServerPath(dir.string()), (dir / "spindrake-mcp.exe").string());
  ASSERT_TRUE(base::WriteFileAtomic(dir / "spindrake-mcp.exe", "x", 0755));
  EXPECT_EQ(resolveMCPServerPath(dir.string()), (dir / "spindrake-mcp.exe").string());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace spindrake::desktop
