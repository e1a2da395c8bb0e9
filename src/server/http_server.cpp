// The HTTP server on Boost.Asio and Beast (kept to this file: the headers
// are heavy). Reading a request's header and waiting on idle connections is
// done by a couple of I/O threads for every connection at once; a request
// reaches a handler thread of a bounded pool only once its header has been
// read, under limits of size, field count and time, so a flood of slow or
// idle connections costs sockets, not threads, and answers to other clients
// go on. Handlers see the request and answer types of cpp-httplib, which are
// plain data.

#include "server/http_server_impl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <latch>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "platform/os.h"
#include "server/task_pool.h"
#include "vexoapi/engine_budget.h"

namespace spindrake::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Body bytes read before a handler runs, so that a small body sent slowly
// holds no handler thread; the rest is read by the handler as it goes.
constexpr std::size_t kPrefetchBytes = std::size_t{64} << 10;
// The most a method without a body reader (GET, say) may bring along.
constexpr std::size_t kPlainBodyLimit = std::size_t{4} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// The first read of a kept-alive connection's next request.
constexpr std::size_t kFirstRead = std::size_t{8} << 10;
// A piece of a request body handed to the handler at once.
constexpr std::size_t kBodyPiece = std::size_t{1} << 20;
constexpr int kIOThreads = 2;
// Stream threads end this long after their stream did.
constexpr std::chrono::milliseconds kStreamLinger{1000};
// A connection refused for its header is read from (and the rest thrown
// away) this long at most before it is closed, so the client sees the
// answer instead of a reset.
constexpr std::chrono::milliseconds kDrainTime{1000};
// ... and this much is read at most.
constexpr std::size_t kDrainBytes = std::size_t{1} << 20;

std::string errnoText(int err) {
  std::string text = err != 0 ? std::strerror(err) : "cannot bind";
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
  }
}

// Percent escapes decoded; a path with a malformed one is kept as written.
std::string decodePath(std::string_view p) {
  auto decoded = base::PathUnescape(p);
  return decoded ? std::move(*decoded) : std::string(p);
}

// "bytes=0-99", "bytes=100-", "bytes=-50" and lists of them; nothing when
// the header is not of that form.
httplib::Ranges parseRanges(std::string_view v) {
  httplib::Ranges out;
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) {
    return out;
  }
  v.remove_prefix(kUnit.size());
  auto number = [](std::string_view s, ssize_t& n) {
    if (s.empty() || s.size() > 18) {
      return false;
    }
    n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        return false;
      }
      n = n * 10 + (c - '0');
    }
    return true;
  };
  while (!v.empty()) {
    const auto comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    while (!part.empty() && part.back() == ' ') {
      part.remove_suffix(1);
    }
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      return {};
    }
    ssize_t first = -1;
    ssize_t last = -1;
    const std::string_view a = part.substr(0, dash);
    const std::string_view b = part.substr(dash + 1);
    if ((!a.empty() && !number(a, first)) || (!b.empty() && !number(b, last)) || (a.empty() && b.empty()) ||
        (first >= 0 && last >= 0 && last < first)) {
      return {};
    }
    out.emplace_back(first, last);
  }
  return out;
}

// Headers the server writes itself.
bool isFramingHeader(std::string_view name) {
  return base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Transfer-Encoding") ||
         base::EqualFoldASCII(name, "Connection");
}

void appendHeaders(std::string& out, const httplib::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // A line break would start a header of the value's choosing.
    if (isFramingHeader(name) || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

bool statusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

void raiseOpenFileLimit() {
  // Every connection is a descriptor: a flood of them must not use up the
  // few the process starts with and stop it accepting anyone else.
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

class Connection;

// The context of each request a handler is answering, by the request's
// address, so that code holding only the request can reach it.
struct RequestContexts {
  std::mutex mu;
  std::unordered_map<const httplib::Request*, base::Ctx> byRequest;  // guarded by mu
};

RequestContexts& requestContexts() {
  static RequestContexts r;
  return r;
}

// Request handlers mostly compute: a few per processor keep the processors
// busy while some wait on the engine, without sharing them out so thinly
// that every answer comes late.
std::size_t EagerHandlerThreads(const HTTPLimits& l) {
  if (l.eagerHandlerThreads != 0) {
    return l.eagerHandlerThreads;
  }
  return std::max<std::size_t>(4, 3 * platform::UsableCPUs());
}

}  // namespace

// The batched build includes this file into another, which makes g++ see a
// file-local type inside Impl as a linkage hazard; Impl never leaves this
// file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct HTTPServer::Impl {
  explicit Impl(HTTPLimits l)
      : limits(l),
        handlers(l.baseHandlerThreads, EagerHandlerThreads(l), l.maxHandlerThreads, l.handlerLinger, l.handlerStall),
        streamThreads(0, l.maxStreams, kStreamLinger) {
    std::tie(root, cancelRoot) = base::Ctx::WithCancel(base::Ctx::Background());
  }

  struct Listener {
    explicit Listener(net::io_context& ioc) : acceptor(ioc) {}
    tcp::acceptor acceptor;
    tcp::endpoint peer;  // of the connection being accepted
    // The address every connection arrives at, when the listener is bound
    // to one (not to every interface).
    std::optional<tcp::endpoint> local;
  };
  void accept(Listener& l);
  void forget(std::list<std::weak_ptr<Connection>>::iterator it);

  const HTTPLimits limits;
  // Declared first, so that they go last: connections still queued in them
  // are destroyed with them, after everything else here. One per I/O thread,
  // each run by its thread alone, so a connection's work needs no strand and
  // the threads share no queue.
  std::vector<std::unique_ptr<net::io_context>> iocs = [] {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < kIOThreads; ++i) {
      v.push_back(std::make_unique<net::io_context>(1));
    }
    return v;
  }();
  // Each listener once per context, on the same socket, so that every I/O
  // thread accepts connections of its own and serves them where they came in.
  std::vector<std::unique_ptr<Listener>> acceptors;
  int port = 0;
  Handler handler;
  HTTPServer::InlineFilter inlineFilter;
  WorkerPool handlers;
  WorkerPool streamThreads;
  std::atomic<bool> stopping{false};
  // Every request's context derives from it; cancelled when the server stops.
  base::Ctx root;
  base::CancelFunc cancelRoot;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> streams{0};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                            // guarded by mu
  std::list<std::weak_ptr<Connection>> conns;     // guarded by mu
};
#pragma GCC diagnostic pop

namespace {

// One client connection. Everything that touches the socket runs on the
// connection's I/O thread (its strand, below); a handler or stream thread
// asks the strand to read or write and waits for the result, so the two
// never touch it at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HTTPServer::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  ~Connection() { endRequestCtx(); }

  // `remote` and `local` as the listener knows them (no system call each).
  void Start(std::list<std::weak_ptr<Connection>>::iterator self, const tcp::endpoint& remote,
             const std::optional<tcp::endpoint>& local) {
    self_ = self;
    error_code ec;
    // Once: each request of the connection carries them.
    remoteAddr_ = remote.address().to_string();
    remotePort_ = remote.port();
    if (local) {
      localAddr_ = local->address().to_string();
      localPort_ = local->port();
    } else if (auto at = sock_.local_endpoint(ec); !ec) {
      localAddr_ = at.address().to_string();
      localPort_ = at.port();
    }
    // On the connection's own thread already.
    readRequest(true);
  }

  // From any thread: ends the connection, and with it any read or write it
  // is waiting for.
  void Abort() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  // ---- on the strand

  // Every read and write is timed. The timer keeps one wait, for the
  // earliest deadline it was given; when it fires before the current
  // deadline it waits again, so arming and disarming for each operation
  // costs no timer call.
  void arm(std::chrono::milliseconds d) {
    armed_ = true;
    deadline_ = SteadyClock::now() + d;
    if (!timerPending_ || timer_.expiry() > deadline_) {
      waitForDeadline();
    }
  }
  void waitForDeadline() {
    timerPending_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == net::error::operation_aborted) {
        return;  // replaced by a wait for an earlier deadline, or closing
      }
      self->timerPending_ = false;
      if (self->closed_ || !self->armed_) {
        return;
      }
      if (self->deadline_ > SteadyClock::now()) {
        self->waitForDeadline();
        return;
      }
      self->timedOut_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
      self->sock_.close(ignored);
    });
  }
  void disarm() { armed_ = false; }

  // Nagle's wait only holds back the last piece of what is written while
  // the connection stays open (closing sends it at once): a connection
  // that ends after its answer is spared the setting, a system call.
  void noDelay() {
    if (!noDelay_) {
      noDelay_ = true;
      error_code ec;
      sock_.set_option(tcp::no_delay(true), ec);
    }
  }

  void closeNow() {
    if (closed_) {
      return;
    }
    closed_ = true;
    cancelRequestCtx();
    disarm();
    timer_.cancel();
    // Closing sends what is left and the end; a shutdown first would only
    // cost a system call.
    error_code ec;
    sock_.close(ec);
    srv_.forget(self_);
  }

  void readRequest(bool first) {
    if (closed_ || srv_.stopping) {
      closeNow();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.maxHeaderBytes));
    // Bodies are bounded per route by the router, not here. (The largest
    // number, not "none": this Beast compares a length with "none" as
    // larger, refusing every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_.reset();
    res_.reset();
    prefetched_.clear();
    continueSent_ = false;
    if (first || buf_.size() > 0) {
      readHeader();
      return;
    }
    // A kept-alive connection waits for its next request under the idle
    // time; the header's own time starts with its first bytes. (A read, not
    // a wait for readiness, which costs the poller a change per request.)
    arm(srv_.limits.idleTimeout);
    sock_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->disarm();
      if (ec) {
        self->closeNow();
        return;
      }
      self->buf_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    arm(srv_.limits.headerTimeout);
    http::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->disarm();
      self->onHeader(ec);
    });
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit) {
      refuse(431, "Request Header Fields Too Large");
      return;
    }
    if (ec) {
      // A client that went away or took too long gets no answer; one that
      // sent no HTTP gets a 400.
      if (timedOut_ || closed_ || ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        closeNow();
      } else {
        refuse(400, "Bad Request");
      }
      return;
    }
    const auto& msg = parser_->get();
    if (static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) > srv_.limits.maxHeaderFields) {
      refuse(431, "Request Header Fields Too Large");
      return;
    }
    if (msg.target().size() > srv_.limits.maxTargetBytes) {
      refuse(414, "URI Too Long");
      return;
    }
    buildRequest();
    keepAlive_ = parser_->keep_alive();
    const std::string& method = req_->method;
    readerMethod_ = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    expectContinue_ = base::EqualFoldASCII(std::string_view(msg[http::field::expect]), "100-continue");
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (!readerMethod_) {
      // A body where none is read: taken whole, under a small bound.
      prefetch(kPlainBodyLimit + 1, [this] {
        if (prefetched_.size() > kPlainBodyLimit || !parser_->is_done()) {
          refuse(413, "Payload Too Large");
          return;
        }
        req_->body = std::move(prefetched_);
        prefetched_.clear();
        dispatch();
      });
      return;
    }
    if (expectContinue_) {
      // The client waits for our word before sending; the handler gives
      // it by reading.
      dispatch();
      return;
    }
    // A body larger than the prefetch goes to the handler at once: it may
    // refuse it by its declared length, with no byte of it read.
    if (auto length = parser_->content_length(); length && *length > kPrefetchBytes) {
      dispatch();
      return;
    }
    prefetch(kPrefetchBytes, [this] { dispatch(); });
  }

  void buildRequest() {
    const auto& msg = parser_->get();
    req_ = std::make_unique<httplib::Request>();
    res_ = std::make_unique<httplib::Response>();
    httplib::Request& r = *req_;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    const std::string_view target = r.target;
    r.path = decodePath(target.substr(0, target.find('?')));
    for (const auto& field : msg) {
      r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    r.remote_addr = remoteAddr_;
    r.remote_port = remotePort_;
    r.local_addr = localAddr_;
    r.local_port = localPort_;
    if (auto it = r.headers.find("Range"); it != r.headers.end()) {
      r.ranges = parseRanges(it->second);
    }
    if (auto q = target.find('?'); q != std::string_view::npos) {
      // Pair by pair, so that one malformed pair loses only itself.
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        const auto amp = query.find('&');
        if (auto pair = base::ParseQuery(query.substr(0, amp))) {
          for (auto& [k, vs] : *pair) {
            for (auto& v : vs) {
              r.params.emplace(k, std::move(v));
            }
          }
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      }
    }
  }

  // One piece of the body into `chunk_`; `done(ec, bytes)` on the strand.
  // Socket reads go on until the piece is full (or the body ends), so that
  // a large body crosses to the handler's thread in few hand-overs.
  template <class Done>
  void readBodyPiece(Done done) {
    chunk_.resize(kBodyPiece);
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    fillBodyPiece(std::move(done));
  }

  template <class Done>
  void fillBodyPiece(Done done) {
    // Room for a whole read: the socket is read as far as the buffer has
    // room, and one left at its header size reads a large body in tiny bits.
    if (buf_.capacity() - buf_.size() < kReadChunk) {
      buf_.reserve(buf_.size() + kReadChunk);
    }
    arm(srv_.limits.ioTimeout);
    http::async_read_some(sock_, buf_, *parser_,
                          [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
                            self->disarm();
                            if (ec == http::error::need_buffer) {
                              ec = {};
                            }
                            const std::size_t room = self->parser_->get().body().size;
                            if (!ec && room > 0 && !self->parser_->is_done() && !self->closed_) {
                              self->fillBodyPiece(std::move(done));
                              return;
                            }
                            done(ec, std::string_view(self->chunk_.data(), self->chunk_.size() - room));
                          });
  }

  template <class Then>
  void prefetch(std::size_t limit, Then then) {
    if (parser_->is_done() || prefetched_.size() >= limit) {
      then();
      return;
    }
    readBodyPiece([this, limit, then = std::move(then)](error_code ec, std::string_view data) mutable {
      if (ec) {
        closeNow();
        return;
      }
      prefetched_.append(data);
      prefetch(limit, std::move(then));
    });
  }

  void dispatch() {
    if (parser_->is_done() && !readerMethod_ && srv_.inlineFilter && srv_.inlineFilter(*req_)) {
      answerInline();
      return;
    }
    beginRequestCtx();
    if (parser_->is_done()) {
      watchPeer(false);
    }
    auto self = shared_from_this();
    if (!srv_.handlers.Submit([self] { self->runHandler(); })) {
      closeNow();
    }
  }

  // The request's context lives from its dispatch until its answer has gone
  // out (or the connection has ended), and is reachable by the request.
  void beginRequestCtx() {
    auto [ctx, cancel] = base::Ctx::WithCancel(srv_.root);
    cancelReq_ = std::move(cancel);
    auto& reg = requestContexts();
    std::lock_guard lock(reg.mu);
    reg.byRequest.insert_or_assign(req_.get(), std::move(ctx));
  }
  void cancelRequestCtx() {
    if (cancelReq_) {
      cancelReq_();
    }
  }
  void endRequestCtx() {
    if (!cancelReq_) {
      return;
    }
    cancelReq_();
    cancelReq_ = nullptr;
    auto& reg = requestContexts();
    std::lock_guard lock(reg.mu);
    reg.byRequest.erase(req_.get());
  }

  // A refusal before any handler ran; the connection ends after it.
  void refuse(int status, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"
                      "Content-Length: " +
                      std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + std::string(text) + "\n";
    auto buf = std::make_shared<std::string>(std::move(out));
    arm(srv_.limits.ioTimeout);
    net::async_write(sock_, net::buffer(*buf), [self = shared_from_this(), buf](error_code ec, std::size_t) {
      self->disarm();
      if (ec) {
        self->closeNow();
        return;
      }
      error_code ignored;
      self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drainStart_ = SteadyClock::now();
      self->drain();
    });
  }

  void drain() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainStart_ + kDrainTime -
                                                                            SteadyClock::now());
    if (closed_ || left.count() <= 0 || drained_ >= kDrainBytes) {
      closeNow();
      return;
    }
    chunk_.resize(kReadChunk);
    arm(left);
    sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->disarm();
      if (ec) {
        self->closeNow();
        return;
      }
      self->drained_ += n;
      self->drain();
    });
  }

  void afterAnswer(bool reuse) {
    ++served_;
    endRequestCtx();
    req_.reset();
    res_.reset();
    if (reuse && keepAlive_ && served_ < srv_.limits.keepAliveRequests && !srv_.stopping && !closed_) {
      readRequest(false);
      return;
    }
    closeNow();
  }

  // Once the request is read (and while a stream is open) the client has
  // nothing to send, so the socket reads as ended only when it goes away:
  // the request's context then ends, and a stream stops. Bytes to read are
  // the next request of a pipelining client, left for later.
  void watchPeer(bool streaming) {
    if (closed_ || watching_) {
      return;
    }
    watching_ = true;
    awaitPeer(streaming);
  }
  void awaitPeer(bool streaming) {
    const std::uint64_t gen = ++watchGen_;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen, streaming](error_code ec) {
      if (!self->watching_ || gen != self->watchGen_) {
        return;  // stopped, perhaps already watching again
      }
      switch (ec ? PeerState::Gone : self->peekPeer()) {
        case PeerState::Quiet:
          // A readiness left over from bytes an earlier read already took.
          self->awaitPeer(streaming);
          return;
        case PeerState::Gone:
          self->watching_ = false;
          self->peerGone_ = true;
          self->cancelRequestCtx();
          return;
        case PeerState::Sent:
          self->watching_ = false;
          if (streaming) {
            self->keepAlive_ = false;  // it sent more: not ours to read now
          }
          return;
      }
    });
  }
  enum class PeerState { Quiet, Gone, Sent };
  // Looks at the socket without taking anything from it.
  PeerState peekPeer() {
    char byte = 0;
    const ssize_t n = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      return PeerState::Sent;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return PeerState::Quiet;
    }
    return PeerState::Gone;  // ended (0) or reset
  }
  void stopWatch() {
    if (!watching_) {
      return;
    }
    watching_ = false;
    ++watchGen_;
    error_code ignored;
    sock_.cancel(ignored);
  }

  // ---- from a handler or stream thread

  // Runs `op(done)` on the strand and waits for `done(value)`.
  template <class T, class Op>
  T onStrand(Op op) {
    std::promise<T> p;
    auto f = p.get_future();
    net::post(sock_.get_executor(), [this, &p, op = std::move(op)]() mutable {
      op([&p](T v) { p.set_value(std::move(v)); });
    });
    return f.get();
  }

  bool write(std::string data) {
    auto buf = std::make_shared<std::string>(std::move(data));
    return onStrand<bool>([this, buf](auto done) {
      if (closed_) {
        done(false);
        return;
      }
      noDelay();  // a stream's pieces go out as they come
      arm(srv_.limits.ioTimeout);
      net::async_write(sock_, net::buffer(*buf),
                       [self = shared_from_this(), buf, done = std::move(done)](error_code ec, std::size_t) {
                         self->disarm();
                         done(!ec);
                       });
    });
  }

  struct Piece {
    error_code ec;
    std::vector<char> buf;  // the bytes, at its start
    std::size_t size = 0;
    bool last = false;  // the body ends with it
  };

  // Asks the strand for the body's next piece, which the future gives. The
  // piece is read into the strand's buffer, which goes to the handler with
  // it; `room` (an earlier piece's buffer, done with) takes its place, so
  // that pieces are neither copied nor allocated one by one.
  std::future<Piece> requestPiece(std::vector<char> room) {
    auto promise = std::make_shared<std::promise<Piece>>();
    auto piece = promise->get_future();
    net::post(sock_.get_executor(), [self = shared_from_this(), promise, room = std::move(room)]() mutable {
      if (self->closed_) {
        promise->set_value(Piece{net::error::operation_aborted, {}, 0, false});
        return;
      }
      self->readBodyPiece([self, promise, room = std::move(room)](error_code ec, std::string_view data) mutable {
        Piece got{ec, std::move(self->chunk_), data.size(), !ec && self->parser_->is_done()};
        self->chunk_ = std::move(room);
        if (got.last) {
          self->watchPeer(false);
        }
        promise->set_value(std::move(got));
      });
    });
    return piece;
  }

  // The strand reads the next piece while the receiver takes the last one,
  // so that a large upload is read from the socket and stored at once.
  bool readBody(const httplib::ContentReceiver& receiver) {
    if (!prefetched_.empty()) {
      std::string data = std::move(prefetched_);
      prefetched_.clear();
      if (!receiver(data.data(), data.size())) {
        return false;
      }
    }
    if (expectContinue_ && !continueSent_ && !parser_->is_done()) {
      continueSent_ = true;
      if (!write("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
    }
    if (parser_->is_done()) {
      return true;
    }
    std::vector<char> spare;
    std::future<Piece> next = requestPiece({});
    while (true) {
      Piece piece = next.get();
      if (piece.ec) {
        return false;
      }
      if (!piece.last) {
        next = requestPiece(std::move(spare));
      }
      if (piece.size > 0 && !receiver(piece.buf.data(), piece.size)) {
        if (!piece.last) {
          // The read under way uses the parser the caller looks at next:
          // it is stopped and waited for.
          net::post(sock_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->sock_.cancel(ignored);
          });
          (void)next.get();
        }
        return false;
      }
      if (piece.last) {
        return true;
      }
      spare = std::move(piece.buf);
    }
  }

  void callHandler(const httplib::ContentReader* reader) {
    try {
      srv_.handler(*req_, *res_, reader);
    } catch (const std::exception& e) {
      base::Logf("http: handler for {} {} failed: {}", req_->method, req_->path, e.what());
      replaceAnswer(500, "Internal Server Error");
    }
  }

  void runHandler() {
    httplib::ContentReader reader(
        [this](httplib::ContentReceiver receiver) { return readBody(receiver); },
        // Multipart forms are parsed by the router from the plain bytes.
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    callHandler(readerMethod_ ? &reader : nullptr);
    // The peer watch stops ahead of the answer. A whole answer goes in the
    // same hand-over as the stop, one wake of the I/O thread per request; a
    // streamed one is written from its own thread, so the stop goes first.
    const bool mayStream = static_cast<bool>(res_->content_provider_);
    if (mayStream) {
      net::post(sock_.get_executor(), [self = shared_from_this()] { self->stopWatch(); });
    }
    auto answer = settleAnswer();
    if (!mayStream || answer) {
      net::post(sock_.get_executor(), [self = shared_from_this(), mayStream, answer = std::move(answer)]() mutable {
        if (!mayStream) {
          self->stopWatch();
        }
        if (answer) {
          self->writeAnswer(std::move(answer));
        }
      });
    }
  }

  // On the strand: a request the server was told to answer here, from
  // memory, without the hand-over to a handler thread and back.
  void answerInline() {
    callHandler(nullptr);
    if (auto answer = settleAnswer()) {
      writeAnswer(std::move(answer));
    }
  }

  // The head, then `part` of `body`: the answer's own bytes, or bytes held
  // elsewhere too, sent from where they are.
  struct Answer {
    std::string head;
    std::shared_ptr<const std::string> body;
    std::string_view part;
    // A body sent from a file behind the head: `fileLeft` bytes from
    // `fileAt` on.
    std::shared_ptr<const base::UniqueFd> file;
    std::uint64_t fileAt = 0;
    std::uint64_t fileLeft = 0;
  };

  // The head, then the file by sendfile(2): the kernel hands its pages to
  // the socket, with no copy through this process and no buffer held here.
  // The head goes ahead in the same segment when the socket takes it at once.
  void writeFileAnswer(std::shared_ptr<Answer> answer) {
    if (closed_) {
      return;
    }
    const std::string& head = answer->head;
    const ssize_t n = ::send(sock_.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(head.size())) {
      sendFilePieces(std::move(answer));
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      afterAnswer(false);
      return;
    }
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    arm(srv_.limits.ioTimeout);
    net::async_write(sock_, net::buffer(head.data() + sent, head.size() - sent),
                     [self = shared_from_this(), answer](error_code ec, std::size_t) mutable {
                       self->disarm();
                       if (ec) {
                         self->afterAnswer(false);
                         return;
                       }
                       self->sendFilePieces(std::move(answer));
                     });
  }

  // As much of the file as the socket takes; then a wait until it takes more.
  // A file that ends early (it shrank) ends the answer short, on a connection
  // that closes.
  void sendFilePieces(std::shared_ptr<Answer> answer) {
    if (closed_) {
      return;
    }
    Answer& a = *answer;
    error_code ec;
    // Set once: asio makes it so for its first read, and each setting is a system call.
    if (!sock_.native_non_blocking()) {
      sock_.native_non_blocking(true, ec);
    }
    while (a.fileLeft > 0 && !ec) {
      auto at = static_cast<off_t>(a.fileAt);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(a.fileLeft, std::uint64_t{1} << 30));
      const ssize_t n = ::sendfile(sock_.native_handle(), a.file->get(), &at, want);
      if (n > 0) {
        a.fileAt += static_cast<std::uint64_t>(n);
        a.fileLeft -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(srv_.limits.ioTimeout);
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), answer](error_code waited) mutable {
          self->disarm();
          if (waited) {
            self->afterAnswer(false);
            return;
          }
          self->sendFilePieces(std::move(answer));
        });
        return;
      }
      break;
    }
    afterAnswer(a.fileLeft == 0 && !ec);
  }

  void writeAnswer(std::shared_ptr<Answer> answer) {
    if (closed_) {
      return;
    }
    if (keepAlive_) {
      noDelay();
    }
    if (answer->file) {
      writeFileAnswer(std::move(answer));
      return;
    }
    arm(srv_.limits.ioTimeout);
    const std::array<net::const_buffer, 2> bufs{net::buffer(answer->head),
                                                net::buffer(answer->part.data(), answer->part.size())};
    net::async_write(sock_, bufs, [self = shared_from_this(), answer](error_code ec, std::size_t) {
      self->disarm();
      self->afterAnswer(!ec);
    });
  }

  // The framing decisions once the handler has returned. A streamed answer
  // goes to a stream thread (nothing is returned); any other is returned
  // whole, to be written.
  std::shared_ptr<Answer> settleAnswer() {
    // A body the handler left unread cannot be told apart from the next
    // request.
    if (!parser_->is_done()) {
      keepAlive_ = false;
    }
    if (auto c = res_->get_header_value("Connection"); base::EqualFoldASCII(c, "close")) {
      keepAlive_ = false;
    }
    // The connection's last answer says so, and the client opens a new one
    // instead of finding this one closed under its next request.
    if (served_ + 1 >= srv_.limits.keepAliveRequests || srv_.stopping) {
      keepAlive_ = false;
    }
    httplib::Response& res = *res_;
    if (res.content_provider_ && (res.is_chunked_content_provider_ || res.content_length_ == 0)) {
      if (++srv_.streams > srv_.limits.maxStreams ||
          !srv_.streamThreads.Submit([self = shared_from_this()] { self->runStream(); })) {
        --srv_.streams;
        replaceAnswer(503, "Too many open streams");
        keepAlive_ = false;
      } else {
        return nullptr;
      }
    }
    return std::make_shared<Answer>(serializeWhole());
  }

  // The handler's answer gives way to a plain one; whatever it held is
  // released as an answer that was not sent.
  void replaceAnswer(int status, std::string_view text) {
    auto plain = std::make_unique<httplib::Response>();
    plain->status = status;
    plain->set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    std::swap(res_, plain);
    plain->content_provider_success_ = false;
  }

  std::string head(int status, bool chunked) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) + "\r\n";
    appendHeaders(out, res_->headers);
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (req_->version == "HTTP/1.0" || base::EqualFoldASCII(res_->get_header_value("Connection"), "keep-alive")) {
      out += "Connection: keep-alive\r\n";
    }
    return out;
  }

  // The whole answer of a handler that did not stream: its body, or what its
  // content provider gives (a range of it, when one was asked for).
  Answer serializeWhole() {
    httplib::Response& res = *res_;
    int status = res.status == -1 ? 200 : res.status;
    const bool headOnly = req_->method == "HEAD";
    const bool provided = static_cast<bool>(res.content_provider_);
    const std::size_t length = provided ? res.content_length_ : res.body.size();
    std::size_t first = 0;
    std::size_t count = length;
    if (!req_->ranges.empty() && status == 200) {
      if (req_->ranges.size() == 1) {
        auto [a, b] = req_->ranges.front();
        std::size_t from = 0;
        std::size_t to = 0;  // exclusive
        bool ok = true;
        if (a < 0) {
          const auto suffix = static_cast<std::size_t>(b);
          from = suffix >= length ? 0 : length - suffix;
          to = length;
          ok = suffix > 0 && length > 0;
        } else {
          from = static_cast<std::size_t>(a);
          to = b < 0 ? length : std::min(length, static_cast<std::size_t>(b) + 1);
          ok = from < length;
        }
        if (!ok) {
          res.headers.emplace("Content-Range", "bytes */" + std::to_string(length));
          std::string out = head(416, false);
          out += "Content-Length: 0\r\n\r\n";
          return Answer{std::move(out), {}};
        }
        status = 206;
        first = from;
        count = to - from;
        res.headers.emplace("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                                 std::to_string(length));
      }
      // Several ranges at once are answered whole (a server may do so).
    }
    std::string body;
    if (!headOnly && !statusHasNoBody(status)) {
      if (!provided) {
        body = first == 0 && count == res.body.size() ? std::move(res.body) : res.body.substr(first, count);
      } else if (const auto* shared = res.content_provider_.target<SharedBytesProvider>();
                 shared != nullptr && shared->bytes && shared->bytes->size() == length) {
        res.content_provider_success_ = true;
        return Answer{head(status, false) + "Content-Length: " + std::to_string(count) + "\r\n\r\n", shared->bytes,
                      std::string_view(*shared->bytes).substr(first, count)};
      } else if (const auto* file = res.content_provider_.target<FileBodyProvider>();
                 file != nullptr && file->file && file->size == length) {
        res.content_provider_success_ = true;
        return Answer{.head = head(status, false) + "Content-Length: " + std::to_string(count) + "\r\n\r\n",
                      .body = nullptr,
                      .part = {},
                      .file = file->file,
                      .fileAt = first,
                      .fileLeft = count};
      } else {
        // The provider writes behind the head, so a large body (a model of
        // hundreds of megabytes) is held once here, not twice.
        std::string whole = head(status, false) + "Content-Length: " + std::to_string(count) + "\r\n\r\n";
        const std::size_t bodyAt = whole.size();
        whole.reserve(bodyAt + count);
        std::size_t offset = first;
        const std::size_t end = first + count;
        httplib::DataSink sink;
        bool failed = false;
        sink.write = [&](const char* d, std::size_t n) {
          whole.append(d, n);
          offset += n;
          return true;
        };
        sink.is_writable = [] { return true; };
        sink.done = [] {};
        while (offset < end) {
          const std::size_t before = offset;
          if (!res.content_provider_(offset, end - offset, sink) || offset == before) {
            failed = true;
            break;
          }
        }
        res.content_provider_success_ = !failed;
        if (whole.size() > bodyAt + count) {
          whole.resize(bodyAt + count);
        }
        if (!failed) {
          return Answer{std::move(whole), {}};
        }
        // A short body goes out as what it is, on a connection that closes.
        keepAlive_ = false;
        body = whole.substr(bodyAt);
      }
    }
    std::string out = head(status, false);
    if (!statusHasNoBody(status)) {
      out += "Content-Length: " + std::to_string(headOnly ? count : body.size()) + "\r\n";
    }
    out += "\r\n";
    auto owned = std::make_shared<const std::string>(std::move(body));
    const std::string_view part = *owned;
    return Answer{std::move(out), std::move(owned), part};
  }

  // A streamed answer, on a stream thread until it ends.
  void runStream() {
    httplib::Response& res = *res_;
    const bool chunked = res.is_chunked_content_provider_;
    const bool headOnly = req_->method == "HEAD";
    if (!chunked) {
      keepAlive_ = false;  // its end is the connection's end
    }
    const int status = res.status == -1 ? 200 : res.status;
    bool ok = write(head(status, chunked && !headOnly) + "\r\n");
    bool done = headOnly;
    if (ok && !headOnly) {
      net::post(sock_.get_executor(), [self = shared_from_this()] { self->watchPeer(true); });
      std::size_t offset = 0;
      httplib::DataSink sink;
      sink.write = [&](const char* d, std::size_t n) {
        if (peerGone_ || srv_.stopping) {
          return false;
        }
        std::string frame;
        if (chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          frame = size;
          frame.append(d, n);
          frame += "\r\n";
        } else {
          frame.assign(d, n);
        }
        if (n == 0) {
          return true;  // an empty chunk would end the stream
        }
        if (!write(std::move(frame))) {
          peerGone_ = true;
          return false;
        }
        offset += n;
        return true;
      };
      sink.is_writable = [this] { return !peerGone_ && !srv_.stopping; };
      sink.done = [&done] { done = true; };
      while (!done && !peerGone_ && !srv_.stopping) {
        // The library keeps a provider without length behind the same
        // signature; the length it is given means nothing to it.
        if (!res.content_provider_(offset, 0, sink)) {
          break;
        }
      }
      if (done && chunked) {
        done = write("0\r\n\r\n");
      }
    }
    res.content_provider_success_ = done;
    res_.reset();  // its releaser runs here, off the strand
    --srv_.streams;
    const bool reuse = done && !peerGone_;
    net::post(sock_.get_executor(), [self = shared_from_this(), reuse] {
      self->stopWatch();
      self->afterAnswer(reuse);
    });
  }

  HTTPServer::Impl& srv_;
  tcp::socket sock_;
  net::steady_timer timer_;
  std::list<std::weak_ptr<Connection>>::iterator self_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;
  // Of the request being answered. A handler or stream thread owns them
  // while it runs; the strand does otherwise.
  std::unique_ptr<httplib::Request> req_;
  std::unique_ptr<httplib::Response> res_;
  std::string prefetched_;
  std::string remoteAddr_;
  int remotePort_ = -1;
  std::string localAddr_;
  int localPort_ = -1;
  bool readerMethod_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool keepAlive_ = true;
  bool noDelay_ = false;  // TCP_NODELAY set
  std::size_t served_ = 0;
  // On the strand only.
  bool armed_ = false;
  bool timerPending_ = false;
  SteadyClock::time_point deadline_{};
  bool timedOut_ = false;
  bool closed_ = false;
  bool watching_ = false;
  std::uint64_t watchGen_ = 0;  // tells a stopped watch's completion from a live one
  base::CancelFunc cancelReq_;  // ends the current request's context
  SteadyClock::time_point drainStart_{};
  std::size_t drained_ = 0;
  std::atomic<bool> peerGone_{false};
};

}  // namespace

void HTTPServer::Impl::accept(Listener& l) {
  l.acceptor.async_accept(l.peer, [this, &l](error_code ec, tcp::socket sock) {
    if (stopping) {
      return;
    }
    if (ec) {
      if (ec == net::error::operation_aborted) {
        return;
      }
      // Out of descriptors, say: wait a little instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(l.acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, &l, timer](error_code) {
        if (!stopping) {
          accept(l);
        }
      });
      return;
    }
    if (connections >= limits.maxConnections) {
      error_code ignored;
      sock.close(ignored);
    } else {
      auto conn = std::make_shared<Connection>(*this, std::move(sock));
      std::list<std::weak_ptr<Connection>>::iterator it;
      {
        std::lock_guard lock(mu);
        it = conns.insert(conns.end(), conn);
      }
      ++connections;
      conn->Start(it, l.peer, l.local);
    }
    accept(l);
  });
}

void HTTPServer::Impl::forget(std::list<std::weak_ptr<Connection>>::iterator it) {
  std::lock_guard lock(mu);
  conns.erase(it);
  --connections;
}

HTTPServer::HTTPServer() : HTTPServer(HTTPLimits{}) {}

HTTPServer::HTTPServer(HTTPLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HTTPServer::~HTTPServer() { Close(); }

void HTTPServer::SetHandler(Handler handler) { impl_->handler = std::move(handler); }

void HTTPServer::SetInlineFilter(InlineFilter filter) { impl_->inlineFilter = std::move(filter); }

base::Status HTTPServer::Listen(const std::string& address) {
  raiseOpenFileLimit();
  auto split = base::SplitHostPort(address);
  if (!split) {
    return base::Fail(base::Wrapf(split.error(), "listen tcp {}: {}", address));
  }
  const auto& [host, portText] = *split;
  int port = 0;
  if (!portText.empty()) {
    char* end = nullptr;
    long p = std::strtol(portText.c_str(), &end, 10);
    if (end == portText.c_str() || *end != '\0' || p < 0 || p > 65535) {
      return base::Fail(base::Errorf("listen tcp {}: address {}: invalid port", address, portText));
    }
    port = static_cast<int>(p);
  }
  error_code ec;
  net::ip::address ip = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) {
    return base::Fail(base::Errorf("listen tcp {}: lookup {}: no such host", address, host));
  }
  auto listener = std::make_unique<Impl::Listener>(*impl_->iocs.front());
  tcp::acceptor* acceptor = &listener->acceptor;
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto fail = [&](std::string_view op) {
    return base::Fail(base::Errorf("listen tcp {}: {}: {}", address, op, errnoText(ec.value())));
  };
  if (acceptor->open(ep.protocol(), ec); ec) {
    return fail("socket");
  }
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ip.is_v6()) {
    // "::" must not take the IPv4 side too: that has its own listener.
    acceptor->set_option(net::ip::v6_only(true), ec);
  }
  if (acceptor->bind(ep, ec); ec) {
    return fail("bind");
  }
  // The system's full backlog: a burst of connections (a page's assets,
  // many tabs, a flood) waits in the queue instead of being dropped.
  if (acceptor->listen(net::socket_base::max_listen_connections, ec); ec) {
    return fail("listen");
  }
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (impl_->acceptors.empty()) {
    impl_->port = bound.port();
  }
  if (!ec && !ip.is_unspecified()) {
    listener->local = bound;
  }
  const int fd = acceptor->native_handle();
  const std::optional<tcp::endpoint> local = listener->local;
  impl_->acceptors.push_back(std::move(listener));
  for (std::size_t i = 1; i < impl_->iocs.size(); ++i) {
    // Without a copy of the descriptor that thread gets no connections of
    // its own, which costs speed only.
    const int copy = ::dup(fd);
    if (copy < 0) {
      break;
    }
    auto more = std::make_unique<Impl::Listener>(*impl_->iocs[i]);
    if (more->acceptor.assign(ep.protocol(), copy, ec); ec) {
      ::close(copy);
      break;
    }
    more->local = local;
    impl_->acceptors.push_back(std::move(more));
  }
  return {};
}

int HTTPServer::Port() const { return impl_->port; }

base::Status HTTPServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) {
      return {};
    }
  }
  if (s.acceptors.empty()) {
    return base::Fail(std::string("http: server is not listening"));
  }
  if (!s.handler) {
    // Nothing routed: every request is one for nothing here.
    s.handler = [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    };
  }
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (auto& ioc : s.iocs) {
    work.push_back(net::make_work_guard(*ioc));
  }
  for (auto& a : s.acceptors) {
    net::post(a->acceptor.get_executor(), [&s, l = a.get()] { s.accept(*l); });
  }
  std::vector<std::thread> io;
  for (auto& ioc : s.iocs) {
    io.emplace_back([&ioc = *ioc] { ioc.run(); });
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&s] { return s.closed; });
  }
  s.stopping = true;
  s.cancelRoot();
  // No new connection, and every open one ends; what handlers and streams
  // wait for fails at once, so they finish soon.
  // Each listener is closed on its own thread.
  std::latch closedListeners(static_cast<std::ptrdiff_t>(s.acceptors.size()));
  for (auto& a : s.acceptors) {
    net::post(a->acceptor.get_executor(), [l = a.get(), &closedListeners] {
      error_code ignored;
      l->acceptor.close(ignored);
      closedListeners.count_down();
    });
  }
  closedListeners.wait();
  std::promise<void> stopped;
  net::post(*s.iocs.front(), [&s, &stopped] {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(s.mu);
      for (auto& w : s.conns) {
        if (auto c = w.lock()) {
          open.push_back(std::move(c));
        }
      }
    }
    for (auto& c : open) {
      c->Abort();
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
  s.handlers.Shutdown();
  s.streamThreads.Shutdown();
  work.clear();
  for (auto& ioc : s.iocs) {
    ioc->stop();
  }
  for (auto& t : io) {
    t.join();
  }
  return {};
}

void HTTPServer::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  impl_->cv.notify_all();
}

HTTPServer::Load HTTPServer::CurrentLoad() const {
  Load l;
  l.connections = impl_->connections;
  l.handlerThreads = impl_->handlers.Threads();
  l.streams = impl_->streams;
  return l;
}

bool SharedBytesProvider::operator()(std::size_t offset, std::size_t length, httplib::DataSink& sink) const {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (!bytes || offset >= bytes->size()) {
    return false;
  }
  return sink.write(bytes->data() + offset, std::min({length, bytes->size() - offset, kPiece}));
}

void SetSharedContent(httplib::Response& res, std::shared_ptr<const std::string> bytes,
                      const std::string& contentType) {
  if (!bytes || bytes->empty()) {
    res.set_content("", contentType);
    return;
  }
  const std::size_t size = bytes->size();
  res.set_content_provider(size, contentType, SharedBytesProvider{std::move(bytes)});
}

bool FileBodyProvider::operator()(std::size_t offset, std::size_t length, httplib::DataSink& sink) const {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (!file || offset >= size) {
    return false;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({length, size - offset, kPiece}));
  auto piece = base::ReadFileAt(file->get(), offset, want);
  if (!piece || piece->empty()) {
    return false;
  }
  return sink.write(piece->data(), piece->size());
}

void SetFileContent(httplib::Response& res, std::shared_ptr<const base::UniqueFd> file, std::uint64_t size,
                    const std::string& contentType) {
  if (!file || size == 0) {
    res.set_content("", contentType);
    return;
  }
  res.set_content_provider(static_cast<std::size_t>(size), contentType, FileBodyProvider{std::move(file), size});
}

base::Ctx RequestContext(const httplib::Request& req) {
  auto& reg = requestContexts();
  std::lock_guard lock(reg.mu);
  auto it = reg.byRequest.find(&req);
  return it == reg.byRequest.end() ? base::Ctx::Background() : it->second;
}

base::Ctx RequestContextWithEngineBudget(const httplib::Request& req, std::chrono::milliseconds budget) {
  auto& reg = requestContexts();
  std::lock_guard lock(reg.mu);
  auto it = reg.byRequest.find(&req);
  if (it == reg.byRequest.end()) {
    return vexoapi::WithEngineBudget(base::Ctx::Background(), budget);
  }
  // The first ask sets the deadline; a context that has one keeps it.
  it->second = vexoapi::WithEngineBudget(it->second, budget);
  return it->second;
}

RequestView requestViewOf(const httplib::Request& req) {
  RequestView v;
  v.Method = req.method;
  v.Path = req.path;
  v.Headers.reserve(req.headers.size());
  for (const auto& [k, val] : req.headers) {
    // Set by the HTTP library of earlier days; never the client's own.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    v.Headers.emplace_back(k, val);
  }
  v.RemoteAddr = base::JoinHostPort(req.remote_addr, std::to_string(req.remote_port));
  return v;
}

base::Status serveHTTPUntilDone(const base::Ctx& ctx, HTTPServer& server, const std::function<void()>& shutdown) {
  struct runOnExit {
    const std::function<void()>& fn;
    ~runOnExit() {
      if (fn) {
        fn();
      }
    }
  } onExit{shutdown};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;  // guarded by mu; room for one result
  bool ctxDone = false;                // guarded by mu

  std::thread serving([&] {
    auto st = server.Serve();
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });
  auto reg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ctxDone = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value() || ctxDone; });
  if (!result) {
    lock.unlock();
    server.Close();
    lock.lock();
    cv.wait(lock, [&] { return result.has_value(); });
  }
  base::Status st = std::move(*result);
  lock.unlock();
  serving.join();
  return st;
}

}  // namespace spindrake::server
