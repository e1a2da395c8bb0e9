// The HTTP server under the loads an attacker (or a busy page) can make:
// oversized headers, floods of slow or idle connections, bursts of requests
// and many open streams. Each is answered within a bound, and what it costs
// the server goes back to where it was.

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"

namespace spindrake::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sent until it closed or `limit` passed.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) {
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the server has closed `fd` (EOF or reset) within `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        return true;
      }
    }
  }
  return false;
}

int processThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// Room for `want` connections on each side (both ends live in this
// process); fewer when the system allows fewer.
int connectionsWeMayOpen(int want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const auto room = static_cast<long>(lim.rlim_cur) - 300;
  return static_cast<int>(std::min<long>(want, room / 2));
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond() && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A server with one small handler: "/slow" takes 50 ms, "/stream" is an
// open event stream, anything else answers "ok" at once.
class TestServer {
 public:
  explicit TestServer(HTTPLimits limits = {}) : http_(limits) {
    http_.SetHandler([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
      if (req.path == "/slow") {
        std::this_thread::sleep_for(50ms);
      }
      if (req.path == "/stream") {
        res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(20ms);
          if (stopStreams_) {
            sink.done();
            return true;
          }
          return sink.write(": keepalive\n\n", 13);
        });
        return;
      }
      res.set_content("ok", "text/plain");
    });
    EXPECT_TRUE(http_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_.Serve(); });
  }
  ~TestServer() {
    stopStreams_ = true;
    http_.Close();
    serving_.join();
  }
  int Port() const { return http_.Port(); }
  HTTPServer& http() { return http_; }
  void EndStreams() { stopStreams_ = true; }

  // One GET on a fresh connection: the status, or 0 on failure; `took`
  // says how long it took.
  int Get(const std::string& path, std::chrono::milliseconds* took = nullptr) {
    httplib::Client c("127.0.0.1", Port());
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    const auto start = Clock::now();
    auto res = c.Get(path);
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    return res ? res->status : 0;
  }

 private:
  HTTPServer http_;
  std::atomic<bool> stopStreams_{false};
  std::thread serving_;
};

std::string statusLineOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(HTTPServerLimits, OversizedHeadersAndTargetsAreRefused) {
  TestServer s;
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  std::string manyFields = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 150; ++i) {
    manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
  }
  const Case cases[] = {
      {"a huge header", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many fields", manyFields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a long target", "GET /" + std::string(9 << 10, 'p') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"no HTTP at all", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    int fd = connectTo(s.Port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    std::string answer = readUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_EQ(statusLineOf(answer), c.status) << c.what;
  }
  // The 50,000 header lines of 8 KB of the attack end at the first bound,
  // and the connection with them.
  int fd = connectTo(s.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n");
  const std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
  int sent = 0;
  while (sent < 50000 && sendAll(fd, line)) {
    ++sent;
  }
  EXPECT_LT(sent, 50000);
  ::close(fd);
  EXPECT_EQ(s.Get("/"), 200);
}

// Connections that send their header a byte at a time, or nothing, hold no
// handler thread, are closed after a bounded time, and do not keep others
// from being answered.
TEST(HTTPServerLimits, SlowAndIdleConnectionsAreBoundedAndOthersAreServed) {
  HTTPLimits limits;
  limits.headerTimeout = 1500ms;
  limits.idleTimeout = 1000ms;
  TestServer s(limits);
  const int n = connectionsWeMayOpen(1100);
  ASSERT_GE(n, 200);
  std::vector<int> slow;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(s.Port());
    ASSERT_GE(fd, 0) << i;
    sendAll(fd, "GET / HTTP/1.1\r\nHost: loc");
    slow.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return s.http().CurrentLoad().connections >= static_cast<std::size_t>(n); }, 10s));
  const std::size_t baseThreads = HTTPLimits{}.baseHandlerThreads;
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) {
      sendAll(fd, "a");
    }
    std::chrono::milliseconds took{};
    EXPECT_EQ(s.Get("/", &took), 200);
    EXPECT_LT(took, 1000ms) << "round " << round;
    EXPECT_LE(s.http().CurrentLoad().handlerThreads, baseThreads + 1);
    std::this_thread::sleep_for(100ms);
  }
  // The header time is up for all of them.
  int closed = 0;
  for (int fd : slow) {
    closed += closedByServer(fd, 3s) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, n);

  // A kept-alive connection that goes quiet is closed too.
  int fd = connectTo(s.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto start = Clock::now();
  std::string answer = readUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_GE(Clock::now() - start, 900ms);
}

// 100 open event streams and 200 clients at once: the streams each run on a
// thread of their own while open, ordinary requests share a bounded pool,
// and once it is all over the threads are gone again.
TEST(HTTPServerLimits, StreamsAndBurstsLeaveNoThreadsBehind) {
  HTTPLimits limits;
  limits.handlerLinger = 300ms;
  TestServer s(limits);
  const int before = processThreads();
  std::vector<int> streams;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(s.Port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    streams.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return s.http().CurrentLoad().streams == 100; }, 10s))
      << s.http().CurrentLoad().streams;

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", s.Port());
      c.set_read_timeout(10, 0);
      for (int k = 0; k < 5; ++k) {
        if (auto res = c.Get("/slow"); res && res->status == 200) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 1000);
  EXPECT_LE(s.http().CurrentLoad().handlerThreads, HTTPLimits{}.maxHandlerThreads);

  for (int fd : streams) {
    ::close(fd);
  }
  EXPECT_TRUE(waitFor([&] { return s.http().CurrentLoad().streams == 0; }, 5s));
  EXPECT_TRUE(waitFor([&] { return s.http().CurrentLoad().handlerThreads == HTTPLimits{}.baseHandlerThreads; }, 5s))
      << s.http().CurrentLoad().handlerThreads;
  // Stream threads end a second after their stream.
  EXPECT_TRUE(waitFor([&] { return processThreads() <= before + 2; }, 5s))
      << "threads before " << before << ", now " << processThreads();
}

// The basics a browser relies on: keep-alive, HEAD, a byte range, a body
// behind "Expect: 100-continue", a stream that ends and then the next request.
TEST(HTTPServerLimits, KeepAliveHeadRangesAndContinue) {
  HTTPServer http;
  http.SetHandler([](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (req.path == "/file") {
      auto data = std::make_shared<std::string>("0123456789");
      res.set_content_provider(data->size(), "text/plain", [data](std::size_t off, std::size_t len, httplib::DataSink& sink) {
        return sink.write(data->data() + off, len);
      });
      return;
    }
    if (req.path == "/echo" && reader != nullptr) {
      std::string body;
      (*reader)([&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
      });
      res.set_content(body, "text/plain");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)http.Serve(); });

  int fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n"
          "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=50-\r\n\r\n"
          "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answers = readUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_NE(answers.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Content-Range: bytes 2-4/10\r\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Content-Length: 3\r\n\r\n234HTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Content-Length: 10\r\n\r\nHTTP/1.1 416"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Content-Range: bytes */10\r\n"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("Connection: close\r\nContent-Length: 2\r\n\r\nok")) << answers;

  // curl's way with larger bodies: the body comes only after "100 Continue".
  fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = readUntilClosed(fd, 500ms);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "hello");
  std::string final = readUntilClosed(fd, 1s);
  ::close(fd);
  EXPECT_TRUE(final.starts_with("HTTP/1.1 200 OK\r\n")) << final;
  EXPECT_TRUE(final.ends_with("\r\n\r\nhello")) << final;

  http.Close();
  serving.join();
}

// Bytes shared with a cache go out from where they are, ranges and HEAD
// included, whether a handler thread answers or the I/O thread does; the
// latter needs no handler thread, so it answers while every one is busy.
TEST(HTTPServerLimits, SharedBytesAndInlineAnswers) {
  HTTPServer http(HTTPLimits{.baseHandlerThreads = 1, .maxHandlerThreads = 1});
  auto bytes = std::make_shared<const std::string>("0123456789");
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool release = false;
  http.SetHandler([&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    if (req.path == "/busy") {
      std::unique_lock lock(mu);
      busy = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      res.set_content("done", "text/plain");
      return;
    }
    SetSharedContent(res, bytes, "text/plain");
  });
  http.SetInlineFilter([](const httplib::Request& req) { return req.path.starts_with("/inline"); });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)http.Serve(); });

  for (std::string path : {"/threaded", "/inline"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(http.Port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n" + "HEAD " + path +
                    " HTTP/1.1\r\nHost: x\r\n\r\n" + "GET " + path +
                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answers = readUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_NE(answers.find("Content-Range: bytes 2-4/10\r\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("Content-Length: 3\r\n\r\n234HTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("Content-Length: 10\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("Content-Length: 10\r\n\r\n0123456789")) << answers;
  }

  int slow = connectTo(http.Port());
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return busy; }));
  }
  int fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = readUntilClosed(fd, 2s);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n0123456789")) << answer;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string done = readUntilClosed(slow, 5s);
  ::close(slow);
  EXPECT_TRUE(done.ends_with("done")) << done;

  http.Close();
  serving.join();
}

// A sized body given in pieces arrives whole; one whose provider fails part
// way goes out as far as it got, on a connection that then closes.
TEST(HTTPServerLimits, SizedProviderInPiecesAndCutShort) {
  HTTPServer http;
  http.SetHandler([](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    const bool cut = req.path == "/short";
    res.set_content_provider(10, "text/plain", [cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
      if (cut && off >= 4) {
        return false;
      }
      static const std::string data = "0123456789";
      return sink.write(data.data() + off, std::min<std::size_t>(len, cut ? 4 : 3));
    });
  });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)http.Serve(); });

  int fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /pieces HTTP/1.1\r\nHost: x\r\n\r\nGET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answers = readUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_NE(answers.find("Content-Length: 10\r\n\r\n0123456789HTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("Connection: close\r\nContent-Length: 4\r\n\r\n0123")) << answers;

  http.Close();
  serving.join();
}

// A file's bytes go out a piece at a time (ranges and HEAD as for any
// sized body) and keep-alive goes on behind them; a file that shrank after
// its size was taken ends its answer short, on a connection that closes.
TEST(HTTPServerLimits, FileBodiesInPiecesAndAFileThatShrank) {
  const std::string path = ::testing::TempDir() + "/file_body_" + std::to_string(::getpid());
  std::string data;
  for (int i = 0; data.size() < (std::size_t{3} << 20) + 7; ++i) {
    data += std::to_string(i) + ',';
  }
  std::ofstream(path, std::ios::binary) << data;
  HTTPServer http;
  http.SetHandler([&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    auto fd = std::make_shared<const base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (req.path == "/shrunk") {
      EXPECT_EQ(::truncate(path.c_str(), 1000), 0);
    }
    SetFileContent(res, fd, data.size(), "text/plain");
  });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)http.Serve(); });

  const std::string length = "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n";
  int fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=300000-300009\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answers = readUntilClosed(fd, 10s);
  ::close(fd);
  EXPECT_NE(answers.find("Content-Length: 10\r\n\r\n" + data.substr(300000, 10) + "HTTP/1.1 200 OK\r\n"),
            std::string::npos)
      << answers.substr(0, 500);
  EXPECT_NE(answers.find(length + "HTTP/1.1 200 OK\r\n"), std::string::npos) << answers.substr(0, 500);
  EXPECT_TRUE(answers.ends_with(length + data)) << answers.size();

  fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /shrunk HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  answers = readUntilClosed(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(answers.ends_with(length + data.substr(0, 1000))) << answers.substr(0, 500);

  http.Close();
  serving.join();
  ::unlink(path.c_str());
}

// A connection's last answer under the keep-alive bound says it closes, so
// that the client does not send its next request into a closed socket.
TEST(HTTPServerLimits, TheLastKeptAliveAnswerSaysItCloses) {
  HTTPServer http(HTTPLimits{.keepAliveRequests = 2});
  http.SetHandler([](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)http.Serve(); });
  int fd = connectTo(http.Port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  sendAll(fd, request + request + request);
  std::string answers = readUntilClosed(fd, 5s);
  ::close(fd);
  const auto first = answers.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(first, std::string::npos) << answers;
  const auto second = answers.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(answers.find("Connection: close"), answers.find("Connection: close", second)) << answers;
  EXPECT_NE(answers.find("Connection: close", second), std::string::npos) << answers;
  EXPECT_EQ(answers.find("HTTP/1.1", second + 1), std::string::npos) << "no third answer: " << answers;
  http.Close();
  serving.join();
}

// A handler's request context: it ends when the client goes away once the
// request is read, when the server closes and once the answer is out, and
// stays live for a pipelining client whose next request is waiting.
class ContextServer {
 public:
  ContextServer() {
    http_.SetHandler([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
      if (reader != nullptr) {
        std::string body;
        (*reader)([&](const char* d, std::size_t n) {
          body.append(d, n);
          return true;
        });
      }
      const base::Ctx ctx = RequestContext(req);
      {
        std::lock_guard lock(mu_);
        last_ = ctx;
      }
      ++started_;
      const auto start = Clock::now();
      const auto wait = req.path == "/brief" ? 60ms : req.path == "/short" ? 300ms : 10s;
      const bool ended = ctx.WaitFor(wait);
      endedAfter_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ended_ = ended;
      ++finished_;
      res.set_content(ended ? "ended" : "live", "text/plain");
    });
    EXPECT_TRUE(http_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_.Serve(); });
  }
  ~ContextServer() {
    http_.Close();
    serving_.join();
  }
  HTTPServer& http() { return http_; }
  base::Ctx last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::milliseconds> endedAfter_{};

 private:
  HTTPServer http_;
  std::mutex mu_;
  base::Ctx last_;  // guarded by mu_
  std::thread serving_;
};

TEST(HTTPServerRequestContext, EndsWhenTheClientLeavesOnceTheRequestIsRead) {
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"GET", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST with its body", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"POST with a body larger than the prefetch",
       "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x')},
  };
  for (const Case& c : cases) {
    ContextServer s;
    int fd = connectTo(s.http().Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request)) << c.name;
    ASSERT_TRUE(waitFor([&] { return s.started_ == 1; }, 5s)) << c.name;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.last().Done()) << c.name << ": live while the client waits";
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return s.finished_ == 1; }, 3s)) << c.name;
    EXPECT_TRUE(s.ended_) << c.name;
    EXPECT_LT(s.endedAfter_.load(), 1500ms) << c.name;
  }
}

// Header and body in two writes, as HTTP clients send them: the socket may
// report bytes a read has already taken as readable, which is no client
// leaving. Many connections, so that the order of events varies.
TEST(HTTPServerRequestContext, LiveWhileTheClientWaitsForItsAnswer) {
  ContextServer s;
  int ended = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(s.http().Port());
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_TRUE(sendAll(fd, "POST /brief HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(sendAll(fd, "hello"));
    const std::string answer = readUntilClosed(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    ended += answer.ends_with("ended") ? 1 : 0;
  }
  EXPECT_EQ(ended, 0);
}

TEST(HTTPServerRequestContext, LiveForAPipelinedRequestAndEndedOnceAnswered) {
  ContextServer s;
  int fd = connectTo(s.http().Port());
  ASSERT_GE(fd, 0);
  // The second request is on the socket while the first is answered.
  ASSERT_TRUE(sendAll(fd,
                      "GET /short HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answers = readUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_EQ(s.finished_, 2);
  const auto first = answers.find("\r\n\r\nlive");
  ASSERT_NE(first, std::string::npos) << answers;
  EXPECT_NE(answers.find("\r\n\r\nlive", first + 1), std::string::npos) << answers;
  EXPECT_EQ(answers.find("ended"), std::string::npos) << answers;
  // Once answered, the request's work has nobody to serve.
  EXPECT_TRUE(waitFor([&] { return s.last().Done(); }, 1s));
}

TEST(HTTPServerRequestContext, EndsWhenTheServerCloses) {
  auto s = std::make_unique<ContextServer>();
  int fd = connectTo(s->http().Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waitFor([&] { return s->started_ == 1; }, 5s));
  const auto start = Clock::now();
  s.reset();  // closes the server and waits for its handlers
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(fd);
}

}  // namespace
}  // namespace spindrake::server
