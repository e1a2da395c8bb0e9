/*
 * Turns SIGINT and SIGTERM into the cancelling of a context. The handler writes the signal number
 * to a pipe, and a thread reading the other end calls cancel, which a handler itself could not do,
 * being limited to async-signal-safe calls. Stop undoes this in order: default handling, wake-up
 * byte, join, then closing the pipe.
 */
#include "desktop/signal_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace spindrake::desktop {

namespace {

// Write end of the installed relay's pipe, or -1 when there is none.
std::atomic<int> gWakeFd{-1};

void onSignal(int signo) {
  int fd = gWakeFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

}  // namespace

struct SignalContext::relay {
  int readFd = -1;
  int writeFd = -1;
  std::thread thread;
  std::once_flag stopOnce;
};

std::unique_ptr<SignalContext> SignalContext::Install(const base::Ctx& parent) {
  auto sc = std::unique_ptr<SignalContext>(new SignalContext());
  auto [ctx, cancel] = base::Ctx::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  sc->relay_ = std::make_unique<relay>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return sc;  // no relay: the signals keep their default action
  }
  sc->relay_->readFd = fds[0];
  sc->relay_->writeFd = fds[1];
  gWakeFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int readFd = fds[0];
  sc->relay_->thread = std::thread([readFd, cancel] {
    unsigned char b = 0;
    while (true) {
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || b == 0) {
        return;  // Stop closed the pipe or asked us to leave
      }
      // The thread keeps reading after a cancel, so repeated signals are absorbed until Stop sends
      // the zero byte, which no signal number equals.
      cancel();
    }
  });
  return sc;
}

void SignalContext::Stop() {
  if (cancel_) {
    cancel_();
  }
  if (!relay_) {
    return;
  }
  std::call_once(relay_->stopOnce, [this] {
    // Negative when the pipe could not be created: no handler or thread exists to undo.
    if (relay_->writeFd < 0) {
      return;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    gWakeFd.store(-1);
    unsigned char zero = 0;
    [[maybe_unused]] auto n = ::write(relay_->writeFd, &zero, 1);
    if (relay_->thread.joinable()) {
      relay_->thread.join();
    }
    ::close(relay_->writeFd);
    ::close(relay_->readFd);
  });
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace spindrake::desktop
