/*
 * Accepts loopback connections on one thread and gives each a detached thread, which peeks at the
 * first bytes and then passes the descriptor to the HTTP/2 callback or serves HTTP/1.1 itself.
 * Stop writes to the eventfd and this code never reads it, so it stays readable for every thread
 * that polls it. active_ lets Stop wait for the detached threads before it closes the descriptors
 * they share. Both callbacks run on connection threads, so they can be called concurrently.
 */
#include "engine_standin/port_mux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace spindrake::standin {

namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0";
// A client that sends nothing this long after connecting is dropped.
constexpr int kFirstBytesTimeoutMs = 10000;

// kGone covers a client that closed, failed or stayed silent, and also a stop during the peek.
enum class ConnKind { kHTTP2, kOther, kGone };

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

PortMux::PortMux(std::function<void(int fd)> on_http2, HTTPHandler on_http)
    : on_http2_(std::move(on_http2)), on_http_(std::move(on_http)) {}

PortMux::~PortMux() { Stop(); }

base::Status PortMux::Start(int port) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || listen_fd_ < 0) {
    return base::Fail(base::Errorf("stand-in engine: socket: {}", std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    return base::Fail(base::Errorf("stand-in engine: could not bind 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  // With port 0 the kernel chooses at bind, so the real port is read back before accepting starts.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

bool PortMux::Stopping() const {
  pollfd p{wake_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void PortMux::Stop() {
  // Not started or already stopped, which makes the destructor's call after an explicit Stop
  // harmless.
  if (wake_fd_ < 0) {
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  // The accept thread ends first, so active_ can only fall during the wait below.
  if (accept_thread_.joinable()) {
    accept_thread_.join();
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
  }
  CloseFd(listen_fd_);
  CloseFd(wake_fd_);
}

void PortMux::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (p[1].revents != 0) {
      return;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    {
      // Counted before the thread exists, so Stop cannot see zero while one is about to start.
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fd] {
      Serve(fd);
      // Notifying under the lock keeps Stop from returning, and cv_ from being destroyed, before
      // notify_all is done.
      std::lock_guard lock(mu_);
      if (--active_ == 0) {
        cv_.notify_all();
      }
    }).detach();
  }
}

void PortMux::Serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Peek until the bytes either are the HTTP/2 preface or cannot become it.
  ConnKind kind = ConnKind::kGone;
  // A silent client uses up the limit in 200 polls of 50 ms.
  int waited_ms = 0;
  char buf[16];
  while (waited_ms < kFirstBytesTimeoutMs) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, 50);
    if (r < 0 && errno != EINTR) {
      break;
    }
    if (p[1].revents != 0) {
      break;
    }
    if (r <= 0 || p[0].revents == 0) {
      waited_ms += 50;
      continue;
    }
    ssize_t n = ::recv(fd, buf, kHTTP2Preface.size(), MSG_PEEK);
    if (n <= 0) {
      break;
    }
    std::string_view got(buf, static_cast<size_t>(n));
    // "GET" is settled at its first byte; "POST" needs two, since "P" alone could still become the
    // preface.
    if (!kHTTP2Preface.starts_with(got)) {
      kind = ConnKind::kOther;
      break;
    }
    if (got.size() == kHTTP2Preface.size()) {
      kind = ConnKind::kHTTP2;
      break;
    }
    // Part of the preface so far: the rest is on its way.
    ::usleep(5000);
    // Peeked bytes keep the socket readable and poll returns at once, so the pause paces the loop
    // and has to count as waiting.
    waited_ms += 5;
  }
  switch (kind) {
    case ConnKind::kHTTP2: {
      // The peeked bytes are still unread: the gRPC transport reads the
      // preface itself. It expects a non-blocking socket.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      // Once the callback returns, this connection no longer counts in active_, and Stop does not
      // wait for it.
      on_http2_(fd);
      return;
    }
    case ConnKind::kOther:
      ServeHTTP(fd);
      return;
    case ConnKind::kGone:
      ::close(fd);
      return;
  }
}

void PortMux::ServeHTTP(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Stays -1 when the peer is unknown; the erase below then finds nothing.
  int client_port = -1;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    client_port = ntohs(peer.sin_port);
    std::lock_guard lock(mu_);
    http_[client_port] = fd;
  }
  ServeHTTPConnection(fd, wake_fd_, on_http_);
  {
    // Forgotten before it closes, so that no one polls a reused descriptor.
    std::lock_guard lock(mu_);
    http_.erase(client_port);
  }
  ::close(fd);
}

bool PortMux::ClientConnected(int client_port) const {
  std::lock_guard lock(mu_);
  auto it = http_.find(client_port);
  if (it == http_.end()) {
    return false;
  }
  // Polled under mu_, so ServeHTTP cannot close the descriptor meanwhile; the zero timeout keeps
  // the lock short.
  pollfd p{it->second, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

}  // namespace spindrake::standin
