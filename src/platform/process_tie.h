#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error.h"

namespace spindrake::platform {

// Windows process-creation values, kept so callers can state what a Windows
// build would pass. Nothing here applies them.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
// Job-object values of the kill-on-close tie.
inline constexpr std::uint32_t kJobObjectExtendedLimitInformation = 9;
inline constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x2000;
inline constexpr std::uint32_t kProcessTerminateAndSetQuota = 0x0101;

// The creation flags of the engine process: no console window, plus detached
// and a new process group when it is meant to outlive us.
constexpr std::uint32_t CreationFlags(bool detached) {
  return detached ? (kCreateNoWindow | kDetachedProcess | kCreateNewProcessGroup) : kCreateNoWindow;
}

// The Linux stand-in for a kill-on-close job object, in two halves.
//
// In the child, between fork and exec: TieChildToParent puts the child into
// a process group of its own and asks the kernel to SIGKILL it when the
// forking thread dies (so fork from a thread that lives as long as the
// application). It uses async-signal-safe calls only and returns 0 or an
// errno value; ESRCH means the parent was already gone.
int TieChildToParent(pid_t parent) noexcept;

// In the parent: AddSupervisedGroup records the child's process group so
// that KillSupervisedGroups (run at normal exit as well) kills the child and
// whatever it started. The child must lead its own group (TieChildToParent).
base::Status AddSupervisedGroup(pid_t pid);
// Forgets a group. Call it after killing the group and before reaping its
// leader, so that a later kill can never reach a reused id.
void ReleaseSupervisedGroup(pid_t pgid);
// Sends SIGKILL to every recorded group and forgets them.
void KillSupervisedGroups();

// SIGKILL to every process of the group; a group already gone is no error.
base::Status KillProcessGroup(pid_t pgid);

}  // namespace spindrake::platform
