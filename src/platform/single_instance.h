#pragma once

// The single-instance lock and other advisory file locks: flock on a file,
// held as long as the descriptor is open (the kernel drops it when the
// process dies, like a handle closed at exit).

#include <memory>
#include <string>

#include "base/error.h"

namespace spindrake::platform {

// Another process holds the lock.
inline const base::ErrorClass ErrLockHeld{"lock is held by another process"};

class FileLock {
 public:
  // Opens (creating, mode 0600) and locks `path`. With `wait` it blocks until
  // the lock is free; without, a lock held elsewhere fails with ErrLockHeld.
  static base::Result<std::unique_ptr<FileLock>> Acquire(const std::string& path, bool wait);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Unlocks and closes; later calls do nothing.
  void Release();
  bool Held() const;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;  // -1 once released
};

// The name of the single-instance lock file in the per-user data directory.
inline constexpr const char* kSingleInstanceLockName = "Spindrake-SingleInstance.lock";

}  // namespace spindrake::platform
