#pragma once

// HTTP/1.1 served straight on a connection the port multiplexer accepted:
// requests are read one after another (kept alive), handed to the engine's
// routes as cpp-httplib requests, and their answers written back whole (a
// chunked content provider as it produces). A blocked read costs nothing,
// so an idle kept-alive connection takes no CPU while it waits.

#include <chrono>
#include <cstddef>
#include <functional>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::standin {

using HTTPHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct HTTPConnLimits {
  std::size_t maxHeaderBytes = std::size_t{64} << 10;  // 431 beyond
  std::size_t maxBodyBytes = std::size_t{256} << 20;   // 413 beyond
  // A kept-alive connection waiting for its next request, and each wait for
  // more of a request once it has begun.
  std::chrono::milliseconds idle{5000};
};

// Serves `fd` until the client closes it, a request is malformed, a wait
// runs out or `wake_fd` (an eventfd, readable once the server stops)
// becomes readable. Does not close `fd`.
void ServeHTTPConnection(int fd, int wake_fd, const HTTPHandler& handler, const HTTPConnLimits& limits = {});

}  // namespace spindrake::standin
