#pragma once

// The HTTP listener and server, without the network library's headers.
// Connections are read and written by a couple of I/O threads; a request
// gets a handler thread only once its header has arrived, and gives it back
// when its handler returns, so idle and slow connections hold no thread.
// Answers that stream (event streams) run on a thread of their own for as
// long as they stay open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fd.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
struct DataSink;
}  // namespace httplib

namespace spindrake::server {

// What one client may cost the server.
struct HTTPLimits {
  // The request line and header fields together; 431 beyond.
  std::size_t maxHeaderBytes = std::size_t{64} << 10;
  // Header fields of one request; 431 beyond.
  std::size_t maxHeaderFields = 100;
  // The request target (path and query); 414 beyond.
  std::size_t maxTargetBytes = std::size_t{8} << 10;
  // Time to send a whole header, from the connection's start or, on a
  // kept-alive connection, from the request's first byte.
  std::chrono::milliseconds headerTimeout{10000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // Each wait for a piece of a body, and for an answer to be taken.
  std::chrono::milliseconds ioTimeout{30000};
  // Handler threads kept, those started at once for waiting requests (0:
  // three per processor this process may use, at least 4), the most there
  // may be (one more each time the waiting requests have not moved for the
  // stall time), and how long an extra one stays idle before it ends.
  std::size_t baseHandlerThreads = 4;
  std::size_t eagerHandlerThreads = 0;
  std::size_t maxHandlerThreads = 64;
  std::chrono::milliseconds handlerStall{20};
  std::chrono::milliseconds handlerLinger{5000};
  // Streamed answers open at once; 503 beyond.
  std::size_t maxStreams = 512;
  // Open connections; beyond, new ones are closed at once.
  std::size_t maxConnections = 20000;
  // Requests on one connection before it is closed.
  std::size_t keepAliveRequests = 1000;
};

class HTTPServer {
 public:
  // Runs on a handler thread for every request. `reader` streams the body
  // of POST, PUT, PATCH and DELETE requests (null for other methods, whose
  // body, if any, is in req.body already). The answer is written once the
  // handler returns; a content provider is called afterwards.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;

  HTTPServer();
  explicit HTTPServer(HTTPLimits limits);
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer();

  // The one handler of every request; set before Serve.
  void SetHandler(Handler handler);

  // Requests the filter says yes to (asked on an I/O thread, once the
  // request is read whole) are answered right there, without a handler
  // thread: only for answers made from memory at once, which never wait
  // (the embedded static files). Such a request has no context of its own
  // and no body reader. Set before Serve.
  using InlineFilter = std::function<bool(const httplib::Request&)>;
  void SetInlineFilter(InlineFilter filter);

  // Binds "host:port" (port "0" or empty takes a free one) with the
  // system's full listen backlog. May be called again for more addresses
  // (IPv4 and IPv6 loopback, say); the error reads like
  // "listen tcp 127.0.0.1:3000: bind: address already in use".
  base::Status Listen(const std::string& address);
  // The port of the first address bound, after Listen.
  int Port() const;

  // Serves on the bound listeners until Close; no error when closed. A
  // Close that comes first makes it return at once.
  base::Status Serve();
  // Stops accepting and ends every connection; Serve returns once every
  // handler and stream has finished, so nothing runs a handler after that.
  void Close();

  // What the server holds right now.
  struct Load {
    std::size_t connections = 0;
    std::size_t handlerThreads = 0;
    std::size_t streams = 0;
  };
  Load CurrentLoad() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Bytes shared with whoever else holds them (a cached file, a model),
// answered as they are: the server writes them to the socket without a copy,
// and the answer keeps them alive until it has gone out. Called as an
// ordinary content provider, it hands them over a megabyte at a time.
struct SharedBytesProvider {
  std::shared_ptr<const std::string> bytes;
  bool operator()(std::size_t offset, std::size_t length, httplib::DataSink& sink) const;
};
void SetSharedContent(httplib::Response& res, std::shared_ptr<const std::string> bytes,
                      const std::string& contentType);

// The bytes of an open file (`size` of them, as it was when opened), read a
// piece at a time as the answer goes out: a file of hundreds of megabytes
// costs the server a piece's worth of memory, not the file. A file that
// shrank meanwhile ends the answer short, on a connection that closes.
struct FileBodyProvider {
  std::shared_ptr<const base::UniqueFd> file;
  std::uint64_t size = 0;
  bool operator()(std::size_t offset, std::size_t length, httplib::DataSink& sink) const;
};
void SetFileContent(httplib::Response& res, std::shared_ptr<const base::UniqueFd> file, std::uint64_t size,
                    const std::string& contentType);

// The context of a request this server is answering. It ends when the
// client closes its connection once the request has been read (a browser
// that leaves the page), when the server stops, and once the answer has been
// sent. Engine calls made for the request take it, so that their work stops
// with it. A request the server did not read (one a test builds) has the
// background context.
base::Ctx RequestContext(const httplib::Request& req);

// The request's context given one deadline for all the engine calls made
// to answer it (vexoapi::WithEngineBudget), `budget` from the first time it
// is asked for; later calls, and RequestContext, return that same context.
base::Ctx RequestContextWithEngineBudget(const httplib::Request& req, std::chrono::milliseconds budget);

// Serves until `ctx` ends (then closes the server at once) or serving fails;
// `shutdown`, when given, runs on every way out.
base::Status serveHTTPUntilDone(const base::Ctx& ctx, HTTPServer& server, const std::function<void()>& shutdown);

}  // namespace spindrake::server
