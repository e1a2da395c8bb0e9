/*
 * Runs real child processes, mostly small /bin/sh scripts, to check how they are started, fed,
 * read, waited for and killed. Shell builds the options, Process::Start returns the child or the
 * reason it could not start, and the exit result comes back through Wait, WaitFor or OnExit.
 * Children that should keep running sleep for 30 seconds, well beyond the waits placed on them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spindrake::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(PipeEnd& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    // A read error ends the loop just as end of file does, so the caller gets what was read up to
    // then.
    if (!n || *n == 0) {
      return out;
    }
    out.append(buf, *n);
  }
}

ProcessOptions Shell(std::string script) {
  ProcessOptions o;
  o.Path = "/bin/sh";
  o.Args = {"-c", std::move(script)};
  return o;
}

// The last value wins and keeps its own position: A=1, B=2, A=3 gives B=2, A=3. Names are compared
// whole, so A does not touch AB.
TEST(DedupEnv, KeepsTheLastEntryOfEachNameInItsPlace) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"LD_LIBRARY_PATH=/old", "X=", "LD_LIBRARY_PATH=/old:/engine"}, {"X=", "LD_LIBRARY_PATH=/old:/engine"}},
      {{"A=1", "A=", "AB=2"}, {"A=", "AB=2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEnv(c.in), c.want);
  }
}

TEST(Process, PassesArgumentsEnvironmentAndDirectory) {
  char tmpl[] = "/tmp/spindrake-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // pwd may print the path with symbolic links resolved, so the expected path is resolved as well.
  std::string dir = std::filesystem::canonical(tmpl).string();
  ProcessOptions o = Shell("echo \"$0|$1\"; echo \"$FOO\"; pwd; echo \"${GONE-unset}\"");
  // After "-c script" the shell takes the next argument as $0 and the one after it as $1.
  o.Args.push_back("first arg");
  o.Args.push_back("second");
  // The given list replaces the environment, so PATH has to be supplied, GONE is unset, and the
  // later FOO wins.
  o.Env = std::vector<std::string>{"FOO=old", "PATH=/usr/bin:/bin", "FOO=new"};
  o.Dir = dir;
  o.PipeStdout = true;
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadAll(*(*p)->Stdout()), "first arg|second\nnew\n" + dir + "\nunset\n");
  EXPECT_TRUE((*p)->Wait());
  std::filesystem::remove_all(dir);
}

TEST(Process, WaitResultsReadLikeGo) {
  auto p = Process::Start(Shell("exit 3"));
  ASSERT_TRUE(p);
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  const ExitState* es = base::As<ExitState>(st.error());
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es->code, 3);

  // With exec the sleep replaces the shell, so the signal reaches the sleeping process itself and
  // not a parent shell.
  auto sleeper = Process::Start(Shell("exec sleep 30"));
  ASSERT_TRUE(sleeper);
  // There are two levels here: an empty optional means the time ran out, and a value holds the
  // exit status, which may itself be a failure.
  EXPECT_FALSE((*sleeper)->WaitFor(200ms).has_value());
  ASSERT_TRUE((*sleeper)->Kill());
  auto killed = (*sleeper)->WaitFor(5s);
  ASSERT_TRUE(killed.has_value());
  ASSERT_FALSE(*killed);
  EXPECT_EQ(killed->error().message(), "signal: killed");
  auto again = (*sleeper)->Kill();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrProcessDone));
}

TEST(Process, StartFailuresAreReportedAtStart) {
  ProcessOptions missing;
  missing.Path = "/nonexistent/spin-drake-engine";
  auto p = Process::Start(missing);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("/nonexistent/spin-drake-engine"), std::string::npos);
  EXPECT_NE(p.error().message().find("No such file"), std::string::npos) << p.error().message();

  ProcessOptions badDir = Shell("true");
  badDir.Dir = "/nonexistent-dir";
  auto q = Process::Start(badDir);
  ASSERT_FALSE(q);
  // A bad working directory is reported by Start, with the step and path named, and not as an exit
  // status of the child.
  EXPECT_NE(q.error().message().find("chdir /nonexistent-dir"), std::string::npos) << q.error().message();
}

TEST(Process, ChattyChildNeverBlocksOnItsOutput) {
  // 4 MiB on each stream, far beyond a pipe's buffer.
  ProcessOptions o = Shell("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 0");
  // The counters are shared with the sinks, so they live as long as either side needs them, and
  // atomic, so they can be read while a sink may be adding.
  auto errBytes = std::make_shared<std::atomic<size_t>>(0);
  auto outBytes = std::make_shared<std::atomic<size_t>>(0);
  o.StderrSink = [errBytes](std::string_view c) { *errBytes += c.size(); };
  o.StdoutSink = [outBytes](std::string_view c) { *outBytes += c.size(); };
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p);
  auto st = (*p)->WaitFor(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st);
  // The exit and the end of the output are separate events; without this wait the counts could be
  // read before the last bytes arrive.
  ASSERT_TRUE((*p)->WaitOutputClosed(5s));
  EXPECT_EQ(errBytes->load(), 4194304u);
  EXPECT_EQ(outBytes->load(), 4194304u);
}

TEST(Process, LifelineReachesEndOfFileThoughOtherChildrenRun) {
  // The second child must not inherit the first one's stdin write end.
  ProcessOptions reader = Shell("cat >/dev/null");
  reader.PipeStdin = true;
  auto a = Process::Start(std::move(reader));
  ASSERT_TRUE(a);
  auto b = Process::Start(Shell("exec sleep 30"));
  ASSERT_TRUE(b);
  ASSERT_TRUE((*a)->Stdin()->Write("hello\n"));
  ASSERT_TRUE((*a)->Stdin()->Close());
  // If the second child held a copy of the write end, cat would not see end of file until that
  // sleep ended, far beyond these 5 seconds.
  auto st = (*a)->WaitFor(5s);
  ASSERT_TRUE(st.has_value()) << "end of stdin never reached the child";
  EXPECT_TRUE(*st);
  EXPECT_FALSE((*a)->Stdin()->Close());  // closing twice is an error
}

TEST(Process, TiedChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> child;
  std::thread([&] {
    auto p = Process::Start(Shell("exec sleep 30"));
    ASSERT_TRUE(p);
    child = std::move(*p);
  }).join();
  // A failed ASSERT inside the thread only leaves its lambda, so the test has to check the result
  // here.
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->WaitFor(300ms).has_value()) << "the child died with its starting thread";
  // It leads its own process group.
  EXPECT_EQ(getpgid(child->Pid()), child->Pid());
  pid_t pid = child->Pid();
  child.reset();  // kills and reaps a tied child
  // Signal 0 only probes for the process. A killed but unreaped child would still be found, so the
  // failure shows it was reaped too.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, OnExitRunsOnceWithTheResult) {
  auto p = Process::Start(Shell("exit 7"));
  ASSERT_TRUE(p);
  std::mutex mu;
  std::vector<std::string> seen;
  (*p)->OnExit([&](const base::Status& st) {
    std::lock_guard l(mu);
    seen.push_back(st ? "ok" : st.error().message());
  });
  (void)(*p)->Wait();
  (*p)->OnExit([&](const base::Status& st) {
    std::lock_guard l(mu);
    seen.push_back(st ? "ok" : st.error().message());
  });
  // The first callback runs on the exit thread, possibly just after Wait returned.
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is released before the sleep, so a callback waiting to add its result can get in.
      std::lock_guard l(mu);
      if (seen.size() == 2) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(mu);
  // Both callbacks get the same result, including the second, which is registered after Wait has
  // returned. If one had not run within about 2 seconds, the list would be short and fail here.
  EXPECT_EQ(seen, (std::vector<std::string>{"exit status 7", "exit status 7"}));
}

}  // namespace
}  // namespace spindrake::platform
