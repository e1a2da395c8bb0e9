/*
 * Ties a child to this process from both sides. TieChildToParent runs in the forked child and arms
 * the kernel's death signal; the other functions work in the parent, where a mutex-guarded list of
 * process groups is killed on request or at normal exit.
 */
#include "platform/process_tie.h"

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace spindrake::platform {

namespace {

struct SupervisedGroups {
  std::mutex mu;
  std::vector<pid_t> groups;  // guarded by mu
};

SupervisedGroups& Groups() {
  // Never destroyed: the exit handler may run after static destructors.
  static auto* g = new SupervisedGroups();
  return *g;
}

void KillAtExit() { KillSupervisedGroups(); }

}  // namespace

int TieChildToParent(pid_t parent) noexcept {
  // The group id becomes the child's own pid, which is what AddSupervisedGroup checks for.
  if (::setpgid(0, 0) != 0) {
    return errno;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return errno;
  }
  // The parent may have died before the death signal was armed.
  if (::getppid() != parent) {
    return ESRCH;
  }
  return 0;
}

base::Status AddSupervisedGroup(pid_t pid) {
  if (pid <= 0) {
    return base::Fail(base::Errorf("invalid process id {}", pid));
  }
  pid_t pgid = ::getpgid(pid);
  if (pgid < 0) {
    return base::Fail(base::Errorf("getpgid(pid={}): {}", pid, std::strerror(errno)));
  }
  // A child still in our own group is refused, because killing that group would hit this process
  // too.
  if (pgid != pid) {
    return base::Fail(base::Errorf("process {} does not lead its own process group", pid));
  }
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(KillAtExit); });
  auto& g = Groups();
  std::lock_guard lock(g.mu);
  if (std::find(g.groups.begin(), g.groups.end(), pgid) == g.groups.end()) {
    g.groups.push_back(pgid);
  }
  return {};
}

void ReleaseSupervisedGroup(pid_t pgid) {
  auto& g = Groups();
  // Shares the lock with KillSupervisedGroups, so once this returns no kill can take the id from
  // the list. An id that was not recorded is ignored.
  std::lock_guard lock(g.mu);
  std::erase(g.groups, pgid);
}

void KillSupervisedGroups() {
  auto& g = Groups();
  std::lock_guard lock(g.mu);
  for (pid_t pgid : g.groups) {
    ::kill(-pgid, SIGKILL);
  }
  // Killed groups are not kept: their ids may be reused once reaped.
  g.groups.clear();
}

base::Status KillProcessGroup(pid_t pgid) {
  // 0 must not reach kill: it would signal the caller's own group.
  if (pgid <= 0) {
    return base::Fail(base::Errorf("invalid process group {}", pgid));
  }
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) {
    return base::Fail(base::Errorf("kill process group {}: {}", pgid, std::strerror(errno)));
  }
  return {};
}

}  // namespace spindrake::platform
