// The desktop stand-ins: file locks, the headless tray, the clipboard chain
// and the browser opener, with fake programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/ctx.h"
#include "base/files.h"
#include "base/random.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "support/temp_dir.h"

namespace spindrake::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// Mode 0755 lets the script be run as a program. A failed ASSERT returns from this helper only, so
// the calling test carries on with the failure recorded.
void writeScript(const fs::path& p, const std::string& body) {
  ASSERT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body + "\n", 0755));
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left as an empty string. Two of these
  // in one scope are undone in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

bool waitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A shell redirection creates the file empty before the program writes to it, so existence
    // alone would be too early a sign.
    if (fs::exists(p) && fs::file_size(p) > 0) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(FileLockTest, SecondHolderIsTurnedAwayUntilRelease) {
  TempDir t{"desktop"};
  const std::string path = (t.path() / "x.lock").string();
  auto first = FileLock::Acquire(path, false);
  ASSERT_TRUE(first) << first.error().message();
  // The second attempt comes from the same process and is still refused, so the lock separates
  // holders and not just processes.
  auto second = FileLock::Acquire(path, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockHeld)) << second.error().message();

  // A waiting holder gets the lock as soon as the first lets go.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto w = FileLock::Acquire(path, true);
    got = w.has_value();
  });
  // Gives the waiter time to reach the lock. If it is slow to start, the check below passes
  // anyway, so the delay can hide a fault but not cause a false failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  (*first)->Release();
  (*first)->Release();  // a second release does nothing
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE((*first)->Held());

  auto missingDir = FileLock::Acquire((t.path() / "no/such/dir/x.lock").string(), false);
  ASSERT_FALSE(missingDir);
  // A path that cannot be opened must give a different error from a held lock, so that callers can
  // tell the two apart.
  EXPECT_FALSE(missingDir.error().Is(ErrLockHeld));
}

TEST(HeadlessTrayTest, MenuClicksReachTheWorkerAndQuitCountsOnce) {
  HeadlessTray tray;
  std::vector<std::string> events;
  std::mutex mu;
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  std::thread worker;
  std::thread runner([&] {
    tray.Run(
        [&] {
          tray.SetTooltip("tip");
          tray.AddMenuItem("Open", "open it");
          tray.AddSeparator();
          tray.AddMenuItem("Quit", "quit it");
          // The worker starts inside the ready callback and takes its own copy of the context. The
          // thread object is assigned on the runner thread, so the test joins it only after
          // joining the runner.
          worker = std::thread([&, ctx = ctx] {
            while (auto i = tray.WaitClick(ctx)) {
              std::lock_guard lock(mu);
              events.push_back("click " + std::to_string(*i));
            }
            std::lock_guard lock(mu);
            events.push_back("worker done");
          });
        },
        [&] {
          std::lock_guard lock(mu);
          events.push_back("exit");
        });
  });
  // The menu is filled by the ready callback on another thread, so it can be inspected only after
  // this wait.
  ASSERT_TRUE(tray.WaitReady(2s));
  // The separator counts as an item: Open is 0, the separator 1 and Quit 2. That is why the click
  // on Open is recorded as "click 0".
  EXPECT_EQ(tray.Menu().size(), 3u);
  EXPECT_TRUE(tray.Menu()[1].separator);
  tray.Click(1);   // the separator: ignored
  tray.Click(7);   // no such item: ignored
  EXPECT_TRUE(tray.ClickTitle("Open"));
  EXPECT_FALSE(tray.ClickTitle("Missing"));
  // Two threads quit at once, yet the exit callback must be recorded only once.
  std::thread q1([&] { tray.Quit(); });
  std::thread q2([&] { tray.Quit(); });
  q1.join();
  q2.join();
  runner.join();
  // Quit does not stop the worker; the context does.
  std::this_thread::sleep_for(50ms);
  cancel();
  worker.join();
  std::lock_guard lock(mu);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "exit"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "click 0"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "click 1"), 0);
  // The runner was joined, with "exit" already recorded, before the context was cancelled, so the
  // worker's last entry has to come after it.
  EXPECT_EQ(events.back(), "worker done");
  EXPECT_EQ(tray.Tooltip(), "tip");
}

TEST(ClipboardTest, ChainFallsThroughToTheFirstProgramThatWorks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> scripts;  // program, body
    std::string wantErr;                                       // empty: success
    std::string wantCopiedBy;
  } cases[] = {
      {"wayland works", {{"wl-copy", "/bin/cat > \"$OUT.wl-copy\""}}, "", "wl-copy"},
      {"wayland fails, xclip works",
       {{"wl-copy", "exit 1"}, {"xclip", "[ \"$1 $2\" = \"-selection clipboard\" ] || exit 9; /bin/cat > \"$OUT.xclip\""}},
       "",
       "xclip"},
      {"only xsel", {{"xsel", "[ \"$1 $2\" = \"--clipboard --input\" ] || exit 9; /bin/cat > \"$OUT.xsel\""}}, "", "xsel"},
      {"all fail", {{"wl-copy", "exit 1"}, {"xsel", "exit 3"}}, "xsel: exit status 3", ""},
      {"none installed", {}, "no clipboard program found (tried wl-copy, xclip, xsel)", ""},
  };
  // Every case gets a new directory, so no program or output is left over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t{"desktop"};
    for (const auto& [prog, body] : c.scripts) {
      writeScript(t.path() / prog, body);
    }
    // PATH holds only the fake programs, which hides the clipboard tools of the machine and is why
    // the scripts call /bin/cat by its full path.
    ScopedEnv path("PATH", t.path().string());
    ScopedEnv out("OUT", (t.path() / "copied").string());
    const std::string text = "/data dir/with \"quotes\"/spindrake-mcp.exe";
    auto st = CopyToClipboard(text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // Each script writes to a file ending in its own name, so the file found shows which program
      // took the text. In the second case wl-copy fails and copied.xclip holds it.
      EXPECT_EQ(base::ReadFile(t.path() / ("copied." + c.wantCopiedBy)).value_or(""), text);
    } else {
      ASSERT_FALSE(st);
      // When all fail, the error is that of the last program tried: wl-copy exits 1, xclip is
      // absent, and xsel's status 3 is reported.
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
  }
}

TEST(ClipboardTest, CommandGetsExtraEnvironmentAndReportsExitStatus) {
  TempDir t{"desktop"};
  writeScript(t.path() / "fake-clip", "printf '%s' \"$CLIP_TEXT\" > \"$1\"; exit \"$2\"");
  const std::string out = (t.path() / "out").string();
  // The value with spaces and quotes must arrive whole, which shows that the entry is passed on
  // without being split or read by a shell.
  ASSERT_TRUE(RunClipboardCommand((t.path() / "fake-clip").string(), {out, "0"}, "", {"CLIP_TEXT=a b \"c\""}));
  EXPECT_EQ(base::ReadFile(out).value_or(""), "a b \"c\"");
  auto failed = RunClipboardCommand((t.path() / "fake-clip").string(), {out, "4"}, "", {"CLIP_TEXT=x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");
  // A program that exits without reading its input is an error, not a crash.
  writeScript(t.path() / "no-read", "exit 2");
  // The 1 MiB input is more than a pipe normally holds, so the writer is still busy when the child
  // exits and meets a closed pipe.
  EXPECT_FALSE(RunClipboardCommand((t.path() / "no-read").string(), {}, std::string(1 << 20, 'x'), {}));
}

TEST(BrowserTest, OpenerIsTheChosenProgramStartedDetached) {
  TempDir t{"desktop"};
  const fs::path record = t.path() / "argv";
  // The script sleeps before it records anything, so a prompt return proves the opener did not
  // wait. The bar after each argument shows that the URL arrives as exactly one.
  writeScript(t.path() / "fake-browser", "sleep 2; printf '%s|' \"$@\" > \"" + record.string() + "\"");
  {
    ScopedEnv browser("SPINDRAKE_BROWSER", (t.path() / "fake-browser").string());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(OpenBrowser("http://localhost:4321"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not waited for
    ASSERT_TRUE(waitForFile(record, 10s));
    EXPECT_EQ(base::ReadFile(record).value_or(""), "http://localhost:4321|");
  }
  {
    ScopedEnv browser("SPINDRAKE_BROWSER", "");
    // The directory holds only fake-browser, so the search for xdg-open has to fail, even on a
    // machine that has it.
    ScopedEnv path("PATH", t.path().string());
    auto st = OpenBrowser("http://localhost:1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exec: xdg-open: executable file not found in $PATH");
  }
  std::string seen;
  auto old = SetBrowserOpenerForTest([&](std::string_view url) -> base::Status {
    seen = std::string(url);
    return {};
  });
  EXPECT_TRUE(OpenBrowser("http://localhost:9"));
  EXPECT_EQ(seen, "http://localhost:9");
  // The test opener refers to the local variable seen, so the previous one must be put back before
  // the test returns.
  SetBrowserOpenerForTest(old);
}

}  // namespace
}  // namespace spindrake::platform
