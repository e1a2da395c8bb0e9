// The transport's kept-alive connections, against a small scripted server
// that counts what it accepted and received.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "vexoapi/executor.h"

namespace spindrake::vexoapi {
namespace {

// How the scripted server treats one request.
enum class PoolAct {
  kAnswer,           // 200, the connection kept
  kAnswerThenClose,  // 200, then closed without saying so (an idle time-out)
  kDropUnanswered,   // closed once the request is read, with no answer
  kCutBody,          // headers and part of the body, then closed
  kHold,             // no answer until the client goes
};

class PoolTestServer {
 public:
  PoolTestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "test server could not listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~PoolTestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) {
      accept_thread_.join();
    }
    for (auto& t : conn_threads_) {
      t.join();
    }
    ::close(listen_fd_);
  }

  // Acts for the coming requests in arrival order; kAnswer once they run out.
  void Script(std::vector<PoolAct> acts) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), acts.begin(), acts.end());
  }
  // Answers wait until this many requests have arrived.
  void HoldAnswersUntil(int n) {
    std::lock_guard lock(mu_);
    hold_until_ = n;
  }

  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int received(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = received_.find(method + " " + path);
    return it == received_.end() ? 0 : it->second;
  }
  // Waits up to 2 s until the server has closed `n` connections.
  bool WaitClosed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_ >= n; });
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      const int n = ++accepted_;
      conn_threads_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }

  // Waits for input; false on end, reset or a quiet 5 s.
  static bool Fill(int fd, std::string& in) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      return false;
    }
    char piece[16 * 1024];
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) {
      return false;
    }
    in.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  static void Write(int fd, const std::string& s) {
    [[maybe_unused]] ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd, int conn) {
    std::string in;
    for (bool open = true; open;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, in)) {
          open = false;
          break;
        }
      }
      if (!open) {
        break;
      }
      const std::string head = base::ToLowerASCII(in.substr(0, end + 2));
      const std::string line = in.substr(0, in.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      const std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      std::size_t length = 0;
      if (std::size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 17));
      }
      while (in.size() < end + 4 + length && Fill(fd, in)) {
      }
      in.erase(0, std::min(in.size(), end + 4 + length));

      PoolAct act = PoolAct::kAnswer;
      {
        std::unique_lock lock(mu_);
        ++received_[method + " " + path];
        ++arrived_;
        if (!script_.empty()) {
          act = script_.front();
          script_.erase(script_.begin());
        }
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_ || arrived_ >= hold_until_; });
      }
      const std::string body = "conn " + std::to_string(conn);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
      switch (act) {
        case PoolAct::kAnswer:
        case PoolAct::kAnswerThenClose:
          Write(fd, method == "HEAD" ? answer : answer + body);
          open = act == PoolAct::kAnswer;
          break;
        case PoolAct::kDropUnanswered:
          open = false;
          break;
        case PoolAct::kCutBody:
          Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
          open = false;
          break;
        case PoolAct::kHold:
          while (Fill(fd, in)) {
          }
          open = false;
          break;
      }
    }
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      ::close(fd);
      ++closed_;
    }
    cv_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                      // guarded by mu_
  std::set<int> open_;                         // guarded by mu_
  std::vector<std::thread> conn_threads_;      // guarded by mu_
  std::vector<PoolAct> script_;                // guarded by mu_
  std::map<std::string, int> received_;        // guarded by mu_
  int accepted_ = 0;                           // guarded by mu_
  int arrived_ = 0;                            // guarded by mu_
  int closed_ = 0;                             // guarded by mu_
  int hold_until_ = 0;                         // guarded by mu_
};

base::Result<HTTPResponse> PoolSend(const HTTPTransport& t, const base::Ctx& ctx, const std::string& method,
                                    const std::string& url) {
  std::optional<std::string> body;
  if (method == "POST" || method == "PUT") {
    body = R"({"x":1})";
  }
  auto req = NewRequest(ctx, method, url, body);
  if (!req) {
    return base::Fail(req.error());
  }
  if (body) {
    req->headers.Set("Content-Type", "application/json");
  }
  return t.Do(*req);
}

// Calls one after another share one connection, whatever their method, and
// it is idle again after each.
TEST(HTTPTransportPoolTest, CallsInARowShareOneConnection) {
  const std::vector<std::vector<std::string>> cases = {
      {"GET", "GET", "GET"},
      {"POST", "PUT", "GET", "DELETE"},
      {"HEAD", "GET", "HEAD"},
  };
  for (const auto& methods : cases) {
    PoolTestServer srv;
    HTTPTransport transport(std::chrono::seconds(5));
    for (std::size_t i = 0; i < methods.size(); ++i) {
      const std::string label = methods[0] + "... call " + std::to_string(i) + " (" + methods[i] + ")";
      auto resp = PoolSend(transport, base::Ctx::Background(), methods[i], srv.URL("/v1/ping"));
      ASSERT_TRUE(resp) << label << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200) << label;
      EXPECT_EQ(resp->body, methods[i] == "HEAD" ? "" : "conn 1") << label;
      EXPECT_EQ(transport.IdleConnectionsForTest(), 1u) << label;
    }
    EXPECT_EQ(srv.accepted(), 1) << methods[0];
  }
}

// Idle connections are kept per host, at most eight each, and one idle for
// too long is not used again.
TEST(HTTPTransportPoolTest, IdleConnectionsPerHostAreBoundedAndAge) {
  PoolTestServer a, b;
  HTTPTransport transport(std::chrono::seconds(5));
  ASSERT_TRUE(PoolSend(transport, base::Ctx::Background(), "GET", a.URL("/x")));
  ASSERT_TRUE(PoolSend(transport, base::Ctx::Background(), "GET", b.URL("/x")));
  EXPECT_EQ(transport.IdleConnectionsForTest(), 2u) << "one per host";

  // Ten calls at once need ten connections; eight of them stay.
  constexpr int kCalls = 10;
  a.HoldAnswersUntil(1 + kCalls);
  std::atomic<int> fine = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto resp = PoolSend(transport, base::Ctx::Background(), "GET", a.URL("/x"));
      if (resp && resp->status == 200) {
        ++fine;
      }
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(fine, kCalls);
  EXPECT_EQ(a.accepted(), kCalls);
  EXPECT_EQ(transport.IdleConnectionsForTest(), 8u + 1u) << "eight for the busy host, one for the other";
  ASSERT_TRUE(PoolSend(transport, base::Ctx::Background(), "GET", a.URL("/x")));
  EXPECT_EQ(a.accepted(), kCalls) << "an idle one is reused";

  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto resp = PoolSend(transport, base::Ctx::Background(), "GET", a.URL("/x"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "conn " + std::to_string(kCalls + 1)) << "a connection idle too long is not reused";
  EXPECT_EQ(transport.IdleConnectionsForTest(), 1u + 1u) << "the aged ones of the busy host are dropped";
}

// A kept-alive connection the server ends: a GET or HEAD is sent once more
// on a new connection when nothing of an answer came; any other method is
// never sent twice. A connection whose exchange failed is not kept.
TEST(HTTPTransportPoolTest, ServerEndingAKeptAliveConnection) {
  struct Case {
    std::string label;
    std::optional<PoolAct> warm;  // a first GET on the connection, answered so
    PoolAct act;                  // for the call under test
    std::string method;
    bool ok;          // a response came back
    bool body_cut;    // ... with its body cut short
    int sent;         // times the server received the call under test
    int accepted;
    std::size_t idle;
  };
  const Case cases[] = {
      {"closed after the last answer, GET", PoolAct::kAnswerThenClose, PoolAct::kAnswer, "GET", true, false, 1, 2, 1},
      {"closed after the last answer, POST", PoolAct::kAnswerThenClose, PoolAct::kAnswer, "POST", true, false, 1, 2,
       1},
      {"dropped unanswered, GET", PoolAct::kAnswer, PoolAct::kDropUnanswered, "GET", true, false, 2, 2, 1},
      {"dropped unanswered, HEAD", PoolAct::kAnswer, PoolAct::kDropUnanswered, "HEAD", true, false, 2, 2, 1},
      {"dropped unanswered, POST", PoolAct::kAnswer, PoolAct::kDropUnanswered, "POST", false, false, 1, 1, 0},
      {"dropped unanswered, PUT", PoolAct::kAnswer, PoolAct::kDropUnanswered, "PUT", false, false, 1, 1, 0},
      {"dropped unanswered, DELETE", PoolAct::kAnswer, PoolAct::kDropUnanswered, "DELETE", false, false, 1, 1, 0},
      {"answer cut short, GET", PoolAct::kAnswer, PoolAct::kCutBody, "GET", true, true, 1, 1, 0},
      {"dropped on a new connection, GET", std::nullopt, PoolAct::kDropUnanswered, "GET", false, false, 1, 1, 0},
  };
  for (const auto& c : cases) {
    PoolTestServer srv;
    HTTPTransport transport(std::chrono::seconds(5));
    if (c.warm) {
      srv.Script({*c.warm});
      ASSERT_TRUE(PoolSend(transport, base::Ctx::Background(), "GET", srv.URL("/warm"))) << c.label;
      if (*c.warm == PoolAct::kAnswerThenClose) {
        // Closed before the next call goes out, not while it does.
        ASSERT_TRUE(srv.WaitClosed(1)) << c.label;
      }
    }
    srv.Script({c.act});
    auto resp = PoolSend(transport, base::Ctx::Background(), c.method, srv.URL("/v1/test"));
    EXPECT_EQ(resp.has_value(), c.ok) << c.label << ": " << (resp ? "" : resp.error().message());
    if (resp) {
      EXPECT_EQ(resp->status, 200) << c.label;
      EXPECT_EQ(resp->body_error.has_value(), c.body_cut) << c.label;
      if (!c.body_cut && c.method != "HEAD") {
        EXPECT_EQ(resp->body, "conn " + std::to_string(c.accepted)) << c.label;
      }
    }
    EXPECT_EQ(srv.received(c.method, "/v1/test"), c.sent) << c.label;
    EXPECT_EQ(srv.accepted(), c.accepted) << c.label;
    EXPECT_EQ(transport.IdleConnectionsForTest(), c.idle) << c.label;
  }
}

// A call that ended with its context, canceled by the caller or timed out
// by the transport, does not give its connection back; the next call opens
// a new one.
TEST(HTTPTransportPoolTest, CallEndedByItsContextDoesNotGiveItsConnectionBack) {
  struct Case {
    std::string label;
    bool cancel;  // by the caller; else the transport's own time-out
  };
  const Case cases[] = {{"canceled", true}, {"timed out", false}};
  for (const auto& c : cases) {
    PoolTestServer srv;
    HTTPTransport transport(c.cancel ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300));
    ASSERT_TRUE(PoolSend(transport, base::Ctx::Background(), "GET", srv.URL("/warm"))) << c.label;
    ASSERT_EQ(transport.IdleConnectionsForTest(), 1u) << c.label;

    srv.Script({PoolAct::kHold});
    auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
    }
    auto resp = PoolSend(transport, ctx, "GET", srv.URL("/held"));
    if (canceller.joinable()) {
      canceller.join();
    }
    cancel();
    ASSERT_FALSE(resp) << c.label;
    EXPECT_TRUE(base::Is(resp.error(), c.cancel ? base::ErrCanceled : base::ErrDeadlineExceeded))
        << c.label << ": " << resp.error().message();
    EXPECT_EQ(transport.IdleConnectionsForTest(), 0u) << c.label;
    EXPECT_EQ(srv.received("GET", "/held"), 1) << c.label << ": not sent again";

    auto next = PoolSend(transport, base::Ctx::Background(), "GET", srv.URL("/after"));
    ASSERT_TRUE(next) << c.label << ": " << next.error().message();
    EXPECT_EQ(next->body, "conn 2") << c.label;
    EXPECT_EQ(transport.IdleConnectionsForTest(), 1u) << c.label;
  }
}

}  // namespace
}  // namespace spindrake::vexoapi
