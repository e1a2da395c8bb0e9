/*
 * Opens an address by starting a program that outlives the call, unless a replacement opener is
 * installed. OpenBrowser picks the opener; the default one finds its program with LookPath and
 * hands the full path to StartDetached. The replacement opener is the only state shared between
 * calls and is guarded by a mutex.
 */
#include "platform/browser.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/text_space.h"

namespace spindrake::platform {

namespace {

std::mutex& openerMu() {
  static std::mutex mu;
  return mu;
}
BrowserOpener& openerSlot() {
  static BrowserOpener opener;  // guarded by openerMu()
  return opener;
}

// Directories usually carry execute permission too, so the regular-file test keeps them from being
// taken for programs.
bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

base::Status defaultOpen(std::string_view url) {
  const char* chosen = std::getenv("SPINDRAKE_BROWSER");
  // The value is taken as one program name, not split into arguments; blank counts as unset.
  std::string program = chosen != nullptr ? std::string(base::TrimSpace(chosen)) : std::string();
  if (program.empty()) {
    program = "xdg-open";
  }
  const std::string path = LookPath(program);
  if (path.empty()) {
    return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", program));
  }
  return StartDetached(path, {std::string(url)});
}

}  // namespace

std::string LookPath(std::string_view program) {
  if (program.empty()) {
    return {};
  }
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return isExecutable(p) ? p : std::string();
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + std::string(program);
    if (isExecutable(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    path.remove_prefix(colon + 1);
  }
  return {};
}

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers refer into argvText, which must not change from here on. Everything is built
  // before fork because allocating in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    return base::Fail(base::Errorf("fork: {}", std::strerror(errno)));
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setsid();
    // The middle child exits at once, so the grandchild is orphaned and reaped elsewhere. Its
    // status tells only whether this second fork worked; a failed exec in the grandchild is not
    // reported to the caller.
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      ::_exit(grandchild < 0 ? 127 : 0);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Reaps the middle child, which exits promptly, so this wait is short. A signal may interrupt
  // it, hence the retry.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("start {}: fork failed", program));
  }
  return {};
}

base::Status OpenBrowser(std::string_view url) {
  BrowserOpener opener;
  {
    // The opener is copied under the lock and called after its release, so a slow opener blocks
    // nobody and may itself replace the opener.
    std::lock_guard lock(openerMu());
    opener = openerSlot();
  }
  return opener ? opener(url) : defaultOpen(url);
}

BrowserOpener SetBrowserOpenerForTest(BrowserOpener opener) {
  std::lock_guard lock(openerMu());
  BrowserOpener old = std::move(openerSlot());
  openerSlot() = std::move(opener);
  return old;
}

}  // namespace spindrake::platform
