/*
 * Forks small process trees and checks how they end: a child that called TieChildToParent is
 * killed once its parent exits, and a group registered with AddSupervisedGroup dies as a whole on
 * KillSupervisedGroups. Pids of grandchildren travel back to the test through pipes, and
 * SubreaperScope makes those processes waitable once their own parent is gone. Forked processes
 * stay out of the test framework: they _exit or pause until a signal ends them.
 */
#include "platform/process_tie.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace spindrake::platform {
namespace {

// Makes this process the reaper of orphaned descendants for one test, so
// their end can be observed with waitpid.
class SubreaperScope {
 public:
  SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits for `pid` to end, up to about 5 s; returns its wait status or -1.
int WaitEnd(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    // Both 0 (still running) and -1 (not yet a child of this process) lead to another round, so a
    // grandchild may be waited for before it has been handed over.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // On Linux -1 reads neither as exited nor as signaled, so callers' WIFEXITED and WIFSIGNALED
  // checks fail on a timeout.
  return -1;
}

TEST(CreationFlags, KeepTheWindowsValues) {
  EXPECT_EQ(CreationFlags(false), 0x8000000u);
  EXPECT_EQ(CreationFlags(true), 0x8000208u);
}

TEST(ProcessTie, ChildDiesWithItsParent) {
  SubreaperScope reaper;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int armed[2];
  ASSERT_EQ(pipe(armed), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // Taken before the fork, because getpid in the child would give the child's own pid.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
      if (TieChildToParent(parent) != 0) {
        _exit(3);
      }
      const char one = 1;
      (void)!write(armed[1], &one, 1);
      for (;;) {
        pause();
      }
    }
    // Leave only once the child has armed its death signal (or failed to).
    close(armed[1]);
    // With the write ends here and in the test process closed, a child that exits unarmed gives
    // end of file instead of a read that hangs.
    char one = 0;
    (void)!read(armed[0], &one, 1);
    (void)!write(fds[1], &child, sizeof child);
    _exit(0);
  }
  close(armed[0]);
  close(armed[1]);
  close(fds[1]);
  pid_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  int middleStatus = WaitEnd(middle);
  ASSERT_TRUE(WIFEXITED(middleStatus));
  // Middle was reaped first, so by now the child has been passed to this process and waitpid can
  // see it.
  int childStatus = WaitEnd(child);
  ASSERT_TRUE(WIFSIGNALED(childStatus)) << "status " << childStatus;
  EXPECT_EQ(WTERMSIG(childStatus), SIGKILL);
}

TEST(ProcessTie, SupervisedGroupKillReachesGrandchildren) {
  SubreaperScope reaper;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = getpid();
  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    if (TieChildToParent(parent) != 0) {
      _exit(3);
    }
    pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) {
        pause();
      }
    }
    (void)!write(fds[1], &grandchild, sizeof grandchild);
    for (;;) {
      pause();
    }
  }
  close(fds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);

  // A plain fork stays in its parent's group, so this succeeds only because TieChildToParent gave
  // the leader its own; the pid read above shows that call is over.
  ASSERT_TRUE(AddSupervisedGroup(leader).has_value());
  KillSupervisedGroups();
  int leaderStatus = WaitEnd(leader);
  ASSERT_TRUE(WIFSIGNALED(leaderStatus));
  EXPECT_EQ(WTERMSIG(leaderStatus), SIGKILL);
  int grandStatus = WaitEnd(grandchild);
  ASSERT_TRUE(WIFSIGNALED(grandStatus));
  EXPECT_EQ(WTERMSIG(grandStatus), SIGKILL);
}

TEST(ProcessTie, RefusesAProcessThatDoesNotLeadItsGroup) {
  EXPECT_FALSE(AddSupervisedGroup(0).has_value());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
      pause();
    }
  }
  // The child inherited the test's group, so its pid is no group id. It is killed before the
  // assertions, which could otherwise return and leave it behind.
  auto st = AddSupervisedGroup(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("does not lead its own process group"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::platform
