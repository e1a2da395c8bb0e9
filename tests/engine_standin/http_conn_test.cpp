// HTTP/1.1 as the stand-in serves it on its own connections, checked on the
// wire: raw bytes go out, the answer is parsed here, so that framing,
// keep-alive and interim answers are seen as a client library would hide them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "engine_standin/standin.h"

namespace spindrake::standin {
namespace {

constexpr const char* kConnToken = "http-conn-test-token";
constexpr int kWireWaitMs = 2000;

struct WireAnswer {
  int status = 0;  // 0: nothing came; -1: not an HTTP/1.1 status line
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int chunks = 0;  // data chunks of a chunked body

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection to the stand-in, spoken by hand.
class Wire {
 public:
  explicit Wire(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{kWireWaitMs / 1000, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
  }
  ~Wire() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the peer takes no more.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer (an interim 1xx is an answer of its own). With
  // `head_only` no body is read, whatever the headers announce.
  WireAnswer Read(bool head_only = false) {
    WireAnswer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        return a;
      }
    }
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) {
      a.status = -1;
      return a;
    }
    a.status = std::stoi(head.substr(9, 3));
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      a.headers[base::ToLowerASCII(line.substr(0, colon))] = value;
    }
    if (a.status / 100 == 1 || head_only) {
      return a;
    }
    if (base::ToLowerASCII(a.Header("transfer-encoding")) == "chunked") {
      for (;;) {
        std::string line;
        if (!Line(line)) {
          a.status = -1;
          return a;
        }
        const std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          while (Line(line) && !line.empty()) {
          }
          return a;
        }
        if (!Need(size + 2)) {
          a.status = -1;
          return a;
        }
        a.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        ++a.chunks;
      }
    }
    const std::size_t length = std::stoul(a.Header("content-length").empty() ? "0" : a.Header("content-length"));
    if (!Need(length)) {
      a.status = -1;
      return a;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Whether the peer ends the connection, in order or by a reset, without
  // sending anything more.
  bool Closed() {
    if (!buf_.empty()) {
      return false;
    }
    return !Fill() && eof_;
  }

 private:
  // Appends what arrives within the wait; false on end, reset or time-out.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWireWaitMs) <= 0) {
      return false;
    }
    char piece[64 * 1024];
    ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buf_.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) {
        return false;
      }
    }
    return true;
  }

  bool Line(std::string& line) {
    std::size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) {
        return false;
      }
    }
    line = buf_.substr(0, eol);
    buf_.erase(0, eol + 2);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::string Auth() { return std::string("Authorization: Bearer ") + kConnToken + "\r\n"; }

std::string GetRequest(const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() + extra + "\r\n";
}

// PUT /v1/preferences echoes its JSON patch as "preferences".
std::string PutPreferences(const std::string& body) {
  return "PUT /v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

base::Json EchoedPreferences(const WireAnswer& a) {
  auto j = base::ParseJSON(a.body);
  return j && j->is_object() && j->contains("preferences") ? (*j)["preferences"] : base::Json();
}

class StandinHTTPConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kConnToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
  }

  std::unique_ptr<EngineStandin> engine_;
};

// Several requests on one connection, one at a time and then all written at
// once: every answer comes back whole and in the order asked.
TEST_F(StandinHTTPConnTest, KeptAliveConnectionAnswersInOrder) {
  struct Step {
    std::string request;
    int status;
    std::string body_has;
  };
  const std::vector<Step> steps = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "\"vexo-cam-api\""},
      {GetRequest("/v1/process/fx-round-tube/status"), 200, "\"fx-round-tube\""},
      {PutPreferences(R"({"material":"Aluminium"})"), 200, "\"Aluminium\""},
      {"GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, "unauthorized"},
      {GetRequest("/v1/process/fx-rect-tube/status"), 200, "\"fx-rect-tube\""},
      {GetRequest("/v1/process/nope"), 404, "SESSION_NOT_FOUND"},
      {PutPreferences(R"({"material":"Brass"})"), 200, "\"Brass\""},
  };
  Wire w(engine_->port());
  ASSERT_TRUE(w.connected());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(w.Send(steps[i].request)) << i;
    WireAnswer a = w.Read();
    EXPECT_EQ(a.status, steps[i].status) << i;
    EXPECT_NE(a.body.find(steps[i].body_has), std::string::npos) << i << ": " << a.body;
    EXPECT_EQ(base::ToLowerASCII(a.Header("connection")), "keep-alive") << i;
  }
  std::string all;
  for (const auto& s : steps) {
    all += s.request;
  }
  ASSERT_TRUE(w.Send(all));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    WireAnswer a = w.Read();
    EXPECT_EQ(a.status, steps[i].status) << "pipelined " << i;
    EXPECT_NE(a.body.find(steps[i].body_has), std::string::npos) << "pipelined " << i << ": " << a.body;
  }
  EXPECT_EQ(engine_->controls().CallCount("PUT", "/v1/preferences"), 4);
}

// Whether a connection stays open after its answer, by version and the
// client's Connection header.
TEST_F(StandinHTTPConnTest, ConnectionHeaderDecidesWhetherItStaysOpen) {
  struct Case {
    std::string version, connection;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Keep-Alive", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.version + " Connection: " + c.connection;
    Wire w(engine_->port());
    ASSERT_TRUE(w.connected());
    std::string req = "GET /health " + c.version + "\r\nHost: 127.0.0.1\r\n";
    if (!c.connection.empty()) {
      req += "Connection: " + c.connection + "\r\n";
    }
    ASSERT_TRUE(w.Send(req + "\r\n")) << label;
    WireAnswer a = w.Read();
    EXPECT_EQ(a.status, 200) << label;
    EXPECT_EQ(base::ToLowerASCII(a.Header("connection")), c.kept ? "keep-alive" : "close") << label;
    if (c.kept) {
      ASSERT_TRUE(w.Send(GetRequest("/v1/ping"))) << label;
      EXPECT_EQ(w.Read().status, 200) << label << ": a second request on the same connection";
    } else {
      EXPECT_TRUE(w.Closed()) << label;
    }
  }
}

// A body framed by Content-Length or chunked, with or without
// "Expect: 100-continue", reaches the route whole. With the expectation, the
// interim 100 must come before the client sends any of the body.
TEST_F(StandinHTTPConnTest, RequestBodiesByLengthOrChunksWithOrWithoutContinue) {
  const std::string patch = R"({"material":"Mild Steel","amperage":65})";
  struct Case {
    std::string label;
    std::string framing;  // header lines that frame the body
    std::string body;     // the body as sent
    bool expect_continue;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string sized = "Content-Length: " + std::to_string(patch.size()) + "\r\n";
  auto chunk = [](std::string_view data, std::string_view ext = {}) {
    char size[20];
    auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
    return std::string(size, end) + std::string(ext) + "\r\n" + std::string(data) + "\r\n";
  };
  const std::string_view p = patch;
  const Case cases[] = {
      {"content-length", sized, patch, false},
      {"chunked", chunked, chunk(p.substr(0, 5)) + chunk(p.substr(5, 26)) + chunk(p.substr(31)) + "0\r\n\r\n", false},
      {"chunked, extension and trailer", chunked,
       chunk(p.substr(0, 12), ";name=value") + chunk(p.substr(12)) + "0\r\nX-Trailer: yes\r\n\r\n", false},
      {"chunked, upper-case size", chunked, "1B\r\n" + patch.substr(0, 27) + "\r\n" + chunk(p.substr(27)) + "0\r\n\r\n",
       false},
      {"content-length, 100-continue", sized, patch, true},
      {"chunked, 100-continue", chunked, chunk(p.substr(0, 28)) + chunk(p.substr(28)) + "0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Wire w(engine_->port());
    ASSERT_TRUE(w.connected());
    std::string head = "PUT /v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() +
                       "Content-Type: application/json\r\n" + c.framing;
    if (c.expect_continue) {
      head += "Expect: 100-continue\r\n";
    }
    ASSERT_TRUE(w.Send(head + "\r\n")) << c.label;
    if (c.expect_continue) {
      WireAnswer interim = w.Read();
      EXPECT_EQ(interim.status, 100) << c.label;
      EXPECT_TRUE(interim.body.empty()) << c.label;
    }
    ASSERT_TRUE(w.Send(c.body)) << c.label;
    WireAnswer a = w.Read();
    ASSERT_EQ(a.status, 200) << c.label << ": " << a.body;
    EXPECT_EQ(EchoedPreferences(a), base::ParseJSON(patch).value()) << c.label;
    // The connection is still in step: the next request is answered.
    ASSERT_TRUE(w.Send(GetRequest("/v1/ping"))) << c.label;
    EXPECT_EQ(w.Read().status, 200) << c.label;
  }
  // Without a body to wait for there is no interim answer.
  Wire w(engine_->port());
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.Send(GetRequest("/v1/ping", "Expect: 100-continue\r\n")));
  EXPECT_EQ(w.Read().status, 200);
}

// Requests that cannot be served: each is answered with its status (or not
// at all when its body framing is broken), the connection is closed, and
// the routes never see it.
TEST_F(StandinHTTPConnTest, BadRequestsAreRefusedAndTheConnectionClosed) {
  const std::string put = "PUT /v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth();
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  auto with_header = [&](std::size_t value_bytes) {
    return "PUT /v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(value_bytes, 'a') +
           "\r\nContent-Length: 2\r\n\r\n{}";
  };
  struct Case {
    std::string label;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"header just over the limit", with_header(64 * 1024), 431},
      {"header far over the limit", with_header(1024 * 1024), 431},
      {"request line without spaces", "GARBAGE\r\n\r\n", 400},
      {"request line without a version", "PUT /v1/preferences\r\n\r\n", 400},
      {"request line of another protocol", "PUT /v1/preferences SPDY/3\r\n\r\n", 400},
      {"header line without a colon", "PUT /v1/preferences HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"content-length not a number", put + "Content-Length: 2x\r\n\r\n{}", 400},
      {"content-length negative", put + "Content-Length: -1\r\n\r\n", 400},
      {"content-length over the body limit", put + "Content-Length: 268435457\r\n\r\n", 413},
      {"chunk over the body limit", chunked + "10000001\r\n", 413},
      {"chunks adding up past the body limit", chunked + "1\r\n{\r\nffffffffffffffff\r\n", 413},
      {"chunk size not hex", chunked + "zz\r\n{}\r\n0\r\n\r\n", 0},
      {"chunk without its line end", chunked + "2\r\n{}XX0\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    Wire w(engine_->port());
    ASSERT_TRUE(w.connected());
    w.Send(c.bytes);  // the server may stop reading part way
    WireAnswer a = w.Read();
    EXPECT_EQ(a.status, c.status) << c.label;
    if (a.status != 0) {
      EXPECT_EQ(base::ToLowerASCII(a.Header("connection")), "close") << c.label;
    }
    EXPECT_TRUE(w.Closed()) << c.label;
    EXPECT_EQ(engine_->controls().CallCount("PUT", "/v1/preferences"), 0) << c.label;
  }
  // A large header under the limit is served.
  Wire w(engine_->port());
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.Send(put + "X-Big: " + std::string(60 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(w.Read().status, 200);
}

// HEAD answers the headers GET would, with no body on the wire: the next
// answer on the connection starts right after them.
TEST_F(StandinHTTPConnTest, HeadSendsHeadersWithoutABody) {
  const std::string path = "/api/sessions/fx-rect-tube/smart-cam?scope=all";
  Wire w(engine_->port());
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.Send(GetRequest(path)));
  WireAnswer get = w.Read();
  ASSERT_EQ(get.status, 200) << get.body;
  ASSERT_FALSE(get.body.empty());

  ASSERT_TRUE(w.Send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() + "\r\n" + GetRequest("/health")));
  WireAnswer head = w.Read(/*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("content-type"), get.Header("content-type"));
  WireAnswer next = w.Read();
  EXPECT_EQ(next.status, 200) << "bytes after the HEAD answer's headers";
  EXPECT_NE(next.body.find("vexo-cam-api"), std::string::npos);
}

// An event stream is written chunk by chunk as it is produced and arrives
// in full, ended by the last chunk; the connection then serves on.
TEST_F(StandinHTTPConnTest, StreamedAnswerArrivesInFull) {
  constexpr int kEvents = 150;
  SessionStore::EventScript script;
  for (int i = 0; i < kEvents; ++i) {
    script.events.push_back({{"event_type", "progress"}, {"progress", i}, {"stage", "stage-" + std::to_string(i)}});
  }
  script.events.push_back({{"event_type", "complete"}, {"progress", 100}, {"stage", "done"}});
  engine_->sessions().ScriptEvents("fx-rect-tube", script);

  Wire w(engine_->port());
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.Send(GetRequest("/v1/process/fx-rect-tube/events")));
  WireAnswer a = w.Read();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(base::ToLowerASCII(a.Header("transfer-encoding")), "chunked");
  EXPECT_TRUE(a.Header("content-length").empty());
  EXPECT_EQ(a.Header("content-type"), "text/event-stream");
  EXPECT_EQ(a.chunks, kEvents + 1);

  std::vector<std::string> events;
  for (std::size_t pos = 0; pos < a.body.size();) {
    const std::size_t end = a.body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << "a cut event at " << pos;
    events.push_back(a.body.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents + 1));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_TRUE(events[i].starts_with("event: progress\ndata: ")) << events[i];
    EXPECT_NE(events[i].find("\"stage\":\"stage-" + std::to_string(i) + "\""), std::string::npos) << events[i];
  }
  EXPECT_TRUE(events.back().starts_with("event: complete\n")) << events.back();

  ASSERT_TRUE(w.Send(GetRequest("/v1/ping")));
  EXPECT_EQ(w.Read().status, 200);
}

}  // namespace
}  // namespace spindrake::standin
