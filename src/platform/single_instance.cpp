/*
 * Takes an exclusive flock on a file and keeps the descriptor in a FileLock, whose release or
 * destruction gives the lock up.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spindrake::platform {

base::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path, bool wait) {
  // Close-on-exec keeps a started program from inheriting the descriptor and holding the lock
  // after this process has died.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  for (;;) {
    if (::flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB)) == 0) {
      break;
    }
    // Saved at once, because the close below may overwrite errno.
    const int e = errno;
    if (e == EINTR) {
      continue;
    }
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return base::Fail(base::Error(ErrLockHeld, fmt::format("lock {}: {}", path, ErrLockHeld.text)));
    }
    return base::Fail(base::Errorf("lock {}: {}", path, std::strerror(e)));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

bool FileLock::Held() const { return fd_ >= 0; }

}  // namespace spindrake::platform
