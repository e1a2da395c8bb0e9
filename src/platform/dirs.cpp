/*
 * Finds the per-user folders, the running executable and the working directory, reporting failures
 * as errors. The three folder functions share XDGDir and differ only in variable and fallback;
 * nothing here creates a folder or checks that it exists. The other two ask the system and enlarge
 * their buffer until the path fits.
 */
#include "platform/dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace spindrake::platform {

namespace {

base::Result<std::string> XDGDir(const EnvLookup& lookup, std::string_view var, std::string_view homeRel) {
  EnvLookup env = OrProcessEnv(lookup);
  std::string dir = env(var);
  if (!dir.empty()) {
    // A relative value is an error, not a reason to fall back to $HOME, so a bad setting is
    // noticed.
    if (dir.front() != '/') {
      return base::Fail(base::Errorf("path in ${} is relative", var));
    }
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) {
    return base::Fail(base::Errorf("neither ${} nor $HOME are defined", var));
  }
  // Avoids doubled slashes: HOME="/home/a//" gives "/home/a/.config".
  while (home.size() > 1 && home.back() == '/') {
    home.pop_back();
  }
  return home + "/" + std::string(homeRel);
}

}  // namespace

base::Result<std::string> UserConfigDir(const EnvLookup& lookup) {
  return XDGDir(lookup, "XDG_CONFIG_HOME", ".config");
}

base::Result<std::string> UserCacheDir(const EnvLookup& lookup) {
  return XDGDir(lookup, "XDG_CACHE_HOME", ".cache");
}

base::Result<std::string> UserDataDir(const EnvLookup& lookup) {
  return XDGDir(lookup, "XDG_DATA_HOME", ".local/share");
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return base::Fail(base::Errorf("readlink /proc/self/exe: {}", std::strerror(errno)));
    }
    // readlink cuts long paths silently and adds no terminating zero. A completely filled buffer
    // may therefore hold a cut path, so only a shorter result is accepted; otherwise the size
    // doubles, 4096 to 8192 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a replaced executable; the path is still the best answer.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      return std::string(buf.data());
    }
    // ERANGE means only that the buffer is too small. Other errors, such as a working directory
    // that has been removed, would not improve with a retry.
    if (errno != ERANGE) {
      return base::Fail(base::Errorf("getwd: {}", std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace spindrake::platform
