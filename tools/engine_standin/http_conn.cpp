/*
 * Runs HTTP/1.1 on one already accepted socket, one request after another on the calling thread.
 * Bytes collect in a buffer with a read position: the head is found and parsed, the body is taken
 * by length or by chunks, the handler fills a response, and the answer is written before the next
 * request is looked at. Waits for input also watch a wake descriptor, so a stop ends an idle
 * connection at once. Most failures end the connection, since the place where the next request
 * starts can no longer be relied on.
 */
#include "engine_standin/http_conn.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/text_space.h"

namespace spindrake::standin {

namespace {

// The most one recv adds to the buffer. It may hold the end of one request and the start of the
// next.
constexpr std::size_t kReadPiece = 64 * 1024;

// Only the value is lowered, so the token must be given in lower case. It is a substring search:
// "Upgrade, Close" contains "close".
bool HasToken(std::string_view value, std::string_view token) {
  return base::ToLowerASCII(std::string(value)).find(token) != std::string::npos;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
  }
}

// One object serves one connection for its whole life. It borrows the descriptors and the handler,
// and closes neither descriptor.
class Conn {
 public:
  Conn(int fd, int wake_fd, const HTTPHandler& handler, const HTTPConnLimits& limits)
      : fd_(fd), wake_(wake_fd), handler_(handler), limits_(limits) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      AddressOf(a, &remoteAddr_, &remotePort_);
    }
    // getpeername wrote the actual address size into len, so it is set back to the full room
    // before the next call.
    len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      AddressOf(a, &localAddr_, &localPort_);
    }
    // A client that stops taking an answer cannot hold its thread for ever.
    timeval tv{};
    // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500 * 1000 =
    // 500000 us.
    tv.tv_sec = static_cast<time_t>(limits_.idle.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limits_.idle.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void Run() {
    while (ServeOne()) {
    }
  }

 private:
  // Another address family leaves the text empty and the port at -1, the same port value as when
  // the lookup fails.
  static void AddressOf(const sockaddr_storage& a, std::string* addr, int* port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      *port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      *port = ntohs(in6->sin6_port);
    }
    *addr = text;
  }

  // Reads more of the request; false on end of stream, error, stop or a
  // wait that ran out.
  bool Fill() {
    for (;;) {
      // Waits for the client and the wake descriptor together, so recv is called when there is
      // something to read and does not block past a stop.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(limits_.idle.count()));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      // A wake-up wins even if request bytes are ready too. Zero means that the wait ran out.
      if (r <= 0 || p[1].revents != 0) {
        return false;
      }
      const std::size_t old = in_.size();
      // The buffer grows before the read and is cut back to what arrived, so after an end of
      // stream or an error it holds just the earlier bytes.
      in_.resize(old + kReadPiece);
      ssize_t n = ::recv(fd_, in_.data() + old, kReadPiece, 0);
      if (n < 0 && errno == EINTR) {
        in_.resize(old);
        continue;
      }
      in_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      return n > 0;
    }
  }

  bool WriteAll(const char* data, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
      // end the process.
      ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        // With the send timeout set in the constructor, a blocking send that runs out reports
        // EAGAIN. The client gets one more idle period to make room before the write fails.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, static_cast<int>(limits_.idle.count())) <= 0) {
            return false;
          }
          continue;
        }
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Head and body in one write, so that neither waits for the other.
  bool WriteTwo(std::string_view head, std::string_view body) {
    // iovec has no const form; sendmsg only reads from these buffers.
    iovec v[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    std::size_t total = head.size() + body.size();
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t w;
    do {
      w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      return false;
    }
    // The kernel may take part of the data. With a 100-byte head, a 1000-byte body and 300 bytes
    // sent, 200 bytes of body are gone and the other 800 follow from offset 200.
    std::size_t done = static_cast<std::size_t>(w);
    if (done == total) {
      return true;
    }
    if (done < head.size()) {
      return WriteAll(head.data() + done, head.size() - done) && WriteAll(body.data(), body.size());
    }
    done -= head.size();
    return WriteAll(body.data() + done, body.size() - done);
  }

  // Says "close" because callers return false right after it. A failed write needs no handling for
  // the same reason.
  void Refuse(int status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    WriteAll(head.data(), head.size());
  }

  // Takes `n` bytes of body from the input; false when they never come.
  bool TakeBytes(std::size_t n, std::string& out) {
    // pos_ stays within in_, so this difference is the count of unread bytes and cannot wrap.
    while (in_.size() - pos_ < n) {
      if (!Fill()) {
        return false;
      }
    }
    out.append(in_, pos_, n);
    pos_ += n;
    return true;
  }

  // Accepts both "\r\n" and a bare "\n" as line ends and leaves them out of the line. Nothing is
  // consumed when it fails.
  bool TakeLine(std::string& line) {
    std::size_t eol;
    while ((eol = in_.find('\n', pos_)) == std::string::npos) {
      // Bounds a line whose end has not come yet; otherwise a client could make the buffer grow
      // without limit.
      if (in_.size() - pos_ > limits_.maxHeaderBytes || !Fill()) {
        return false;
      }
    }
    line.assign(in_, pos_, eol - pos_);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    pos_ = eol + 1;
    return true;
  }

  // Appends decoded chunks to the body until the zero-size chunk. A false result means bad
  // framing, a lost connection or, with tooLarge_ set, a body over the limit.
  bool ReadChunked(std::string& body) {
    std::string line;
    for (;;) {
      if (!TakeLine(line)) {
        return false;
      }
      // Anything after ';' is a chunk extension and is ignored: "1a;x=y" is read as hexadecimal
      // 1a, so 26 bytes.
      std::string_view size_text = base::TrimSpace(std::string_view(line).substr(0, line.find(';')));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      // The whole text must be a number that fits, so an empty size, "1g" and an overflowing value
      // are refused.
      if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
        return false;
      }
      if (size == 0) {
        // Trailer fields up to the empty line.
        do {
          if (!TakeLine(line)) {
            return false;
          }
        } while (!line.empty());
        return true;
      }
      // Compared so that a huge size cannot wrap the sum below the limit.
      if (size > limits_.maxBodyBytes - body.size()) {
        tooLarge_ = true;
        return false;
      }
      std::string crlf;
      // The line end after the data is not part of the chunk; anything else before it means the
      // size was wrong.
      if (!TakeBytes(size, body) || !TakeLine(crlf) || !crlf.empty()) {
        return false;
      }
    }
  }

  // Drops what the last request used of the input.
  void Compact() {
    // Bytes after pos_ stay, because a client may send its next request before it has read this
    // answer.
    in_.erase(0, pos_);
    pos_ = 0;
  }

  // Returns true only if the answer went out whole and the connection may carry another request;
  // false ends Run.
  bool ServeOne() {
    Compact();
    // The head, up to its empty line.
    std::size_t head_end;
    for (;;) {
      head_end = in_.find("\r\n\r\n");
      std::size_t skip = 4;
      // Either blank-line form ends the head, and the earlier one wins. Otherwise a "\r\n\r\n"
      // inside the body could be taken for the end of a head that uses bare line feeds.
      if (std::size_t lf = in_.find("\n\n"); lf != std::string::npos && (head_end == std::string::npos || lf < head_end)) {
        head_end = lf;
        skip = 2;
      }
      if (head_end != std::string::npos) {
        head_end += skip;
        break;
      }
      if (in_.size() > limits_.maxHeaderBytes) {
        Refuse(431);
        return false;
      }
      if (!Fill()) {
        return false;
      }
    }
    // The end of the head can arrive in the same piece that crosses the limit, which the check in
    // the loop does not see.
    if (head_end > limits_.maxHeaderBytes) {
      Refuse(431);
      return false;
    }
    httplib::Request req;
    std::string line;
    if (!TakeLine(line)) {
      return false;
    }
    {
      // "GET /a HTTP/1.1" has its spaces at 3 and 6, which gives "GET", "/a" and "HTTP/1.1".
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) {
        Refuse(400);
        return false;
      }
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      req.version = line.substr(b + 1);
      if (!req.version.starts_with("HTTP/1.") || req.target.empty()) {
        Refuse(400);
        return false;
      }
    }
    while (pos_ < head_end) {
      if (!TakeLine(line)) {
        return false;
      }
      if (line.empty()) {
        break;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
        Refuse(400);
        return false;
      }
      req.headers.emplace(std::string(base::TrimSpace(std::string_view(line).substr(0, colon))),
                          std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    pos_ = head_end;

    const std::size_t q = req.target.find('?');
    // The path is decoded without turning '+' into a space. The target stays as sent, and the
    // routes split that one, so an escaped slash does not become a separator.
    req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
    if (q != std::string::npos) {
      httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
    }
    req.remote_addr = remoteAddr_;
    req.remote_port = remotePort_;
    req.local_addr = localAddr_;
    req.local_port = localPort_;
    req.set_header("REMOTE_ADDR", remoteAddr_);
    req.set_header("REMOTE_PORT", std::to_string(remotePort_));
    req.set_header("LOCAL_ADDR", localAddr_);
    req.set_header("LOCAL_PORT", std::to_string(localPort_));

    // With chunked encoding a Content-Length is ignored, so the body has one source for its
    // length.
    const bool chunked = HasToken(req.get_header_value("Transfer-Encoding"), "chunked");
    std::size_t length = 0;
    if (!chunked && req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      // The text must be digits throughout: "12x", "-1" and an empty value get 400.
      if (ec != std::errc() || end != text.data() + text.size()) {
        Refuse(400);
        return false;
      }
      if (length > limits_.maxBodyBytes) {
        Refuse(413);
        return false;
      }
    }
    // Such a client holds its body back until this line arrives. It is sent after the length
    // check, so a body declared too large is refused before it is sent.
    if ((chunked || length > 0) && HasToken(req.get_header_value("Expect"), "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteAll(kContinue.data(), kContinue.size())) {
        return false;
      }
    }
    if (chunked) {
      if (!ReadChunked(req.body)) {
        // A body over the limit gets an answer; broken framing or a lost client just ends the
        // connection.
        if (tooLarge_) {
          Refuse(413);
        }
        return false;
      }
    } else if (length > 0 && !TakeBytes(length, req.body)) {
      return false;
    }

    const std::string connection = req.get_header_value("Connection");
    // HTTP/1.1 keeps the connection unless told to close; other 1.x versions close unless
    // keep-alive is asked for.
    bool keep = req.version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

    httplib::Response res;
    handler_(req, res);
    // cpp-httplib starts a response at -1, so this is a handler that set no status.
    if (res.status == -1) {
      res.status = 200;
    }
    if (HasToken(res.get_header_value("Connection"), "close")) {
      keep = false;
    }
    return WriteAnswer(req, res, keep) && keep;
  }

  bool WriteAnswer(const httplib::Request& req, httplib::Response& res, bool keep) {
    const bool head_only = req.method == "HEAD";
    const bool provided = static_cast<bool>(res.content_provider_);
    const bool chunked = provided && res.is_chunked_content_provider_;
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
    // The headers that frame the body are written below from what is really sent, so the handler's
    // own values are left out to avoid a second, differing one.
    for (const auto& [k, v] : res.headers) {
      if (!base::EqualFoldASCII(k, "Content-Length") && !base::EqualFoldASCII(k, "Connection") &&
          !base::EqualFoldASCII(k, "Transfer-Encoding")) {
        head += k + ": " + v + "\r\n";
      }
    }
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(provided ? res.content_length_ : res.body.size()) + "\r\n";
    }
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // HEAD gets the same headers as the full answer, its length included, but no body and no call
    // to the content provider.
    if (head_only) {
      return WriteAll(head.data(), head.size());
    }
    if (!provided) {
      return WriteTwo(head, res.body);
    }
    if (!WriteAll(head.data(), head.size())) {
      return false;
    }
    return chunked ? WriteChunked(res) : WriteSized(res);
  }

  // A poll with zero timeout looks without waiting. A client that has shut its sending side also
  // counts as gone, so a provider can stop early.
  bool Writable() {
    pollfd p{fd_, POLLOUT | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0;
  }

  // Calls the provider again and again until it reports done, fails or a write fails. The length
  // passed is 0, as the total is not known.
  bool WriteChunked(httplib::Response& res) {
    bool ok = true;
    bool done = false;
    std::size_t offset = 0;
    httplib::DataSink sink;
    sink.write = [&](const char* d, std::size_t n) {
      if (!ok) {
        return false;
      }
      // A zero-size chunk would end the body, so an empty write sends nothing.
      if (n > 0) {
        char size[32];
        // Two bytes are kept free for the line end: 26 bytes of data get the size line "1a\r\n".
        auto [end, ec] = std::to_chars(size, size + sizeof size - 2, n, 16);
        (void)ec;
        *end++ = '\r';
        *end++ = '\n';
        ok = WriteAll(size, static_cast<std::size_t>(end - size)) && WriteAll(d, n) && WriteAll("\r\n", 2);
        offset += n;
      }
      return ok;
    };
    sink.is_writable = [&] { return ok && Writable(); };
    sink.done = [&] {
      // Guards against a second call, which would put a stray end marker in front of the next
      // answer.
      if (!done) {
        done = true;
        ok = ok && WriteAll("0\r\n\r\n", 5);
      }
    };
    while (ok && !done) {
      // No end marker is sent here. The connection closes instead, so the client can see that the
      // body is incomplete.
      if (!res.content_provider_(offset, 0, sink)) {
        return false;
      }
    }
    return ok;
  }

  bool WriteSized(httplib::Response& res) {
    bool ok = true;
    std::size_t offset = 0;
    httplib::DataSink sink;
    sink.write = [&](const char* d, std::size_t n) {
      ok = ok && WriteAll(d, n);
      offset += n;
      return ok;
    };
    sink.is_writable = [&] { return ok && Writable(); };
    sink.done = [] {};
    while (ok && offset < res.content_length_) {
      const std::size_t before = offset;
      // The length is already promised in the head, so a provider that adds nothing counts as
      // failed; otherwise this loop would spin for ever.
      if (!res.content_provider_(offset, res.content_length_ - offset, sink) || offset == before) {
        return false;
      }
    }
    return ok;
  }

  const int fd_;
  const int wake_;
  // A reference, so the handler must outlive the connection, while the limits are copied.
  const HTTPHandler& handler_;
  const HTTPConnLimits limits_;
  std::string in_;
  std::size_t pos_ = 0;  // how much of in_ the current request has used
  // Set by ReadChunked to tell a body over the limit from a broken one. It needs no reset, since
  // the connection ends then.
  bool tooLarge_ = false;
  std::string remoteAddr_, localAddr_;
  int remotePort_ = -1, localPort_ = -1;
};

}  // namespace

// Blocks the calling thread until the connection is finished; the caller still owns both
// descriptors afterwards.
void ServeHTTPConnection(int fd, int wake_fd, const HTTPHandler& handler, const HTTPConnLimits& limits) {
  Conn(fd, wake_fd, handler, limits).Run();
}

}  // namespace spindrake::standin
