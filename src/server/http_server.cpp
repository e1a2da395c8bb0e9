#include "server/http_server_impl.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>


#include "base/netaddr.h"
#include "server/task_pool.h"

namespace spindrake::server {

namespace {

std::string errnoText(int err) {
  std::string text = err != 0 ? std::strerror(err) : "cannot bind";
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

RequestView requestViewOf(const httplib::Request& req) {
  RequestView v;
  v.Method = req.method;
  v.Path = req.path;
  v.Headers.reserve(req.headers.size());
  for (const auto& [k, val] : req.headers) {
    // httplib adds these itself; they are not the client's.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    v.Headers.emplace_back(k, val);
  }
  v.RemoteAddr = base::JoinHostPort(req.remote_addr, std::to_string(req.remote_port));
  return v;
}

HTTPServer::HTTPServer() : impl_(std::make_unique<Impl>()) {
  impl_->svr.new_task_queue = [] { return new GrowingTaskPool(kInitialHTTPWorkers, kMaxHTTPWorkers); };
}

HTTPServer::~HTTPServer() {
  if (impl_->svr.is_running()) {
    impl_->svr.stop();
  }
}

base::Status HTTPServer::Listen(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split) {
    return base::Fail(base::Wrapf(split.error(), "listen tcp {}: {}", address));
  }
  const auto& [host, port] = *split;
  errno = 0;
  int bound = -1;
  if (port.empty() || port == "0") {
    bound = impl_->svr.bind_to_any_port(host);
  } else {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || p < 0 || p > 65535) {
      return base::Fail(base::Errorf("listen tcp {}: address {}: invalid port", address, port));
    }
    bound = impl_->svr.bind_to_port(host, static_cast<int>(p)) ? static_cast<int>(p) : -1;
  }
  const int bindErr = errno;
  if (bound < 0) {
    return base::Fail(base::Errorf("listen tcp {}: bind: {}", address, errnoText(bindErr)));
  }
  impl_->port = bound;
  impl_->bound = true;
  return {};
}

int HTTPServer::Port() const { return impl_->port; }

base::Status HTTPServer::Serve() {
  if (!impl_->bound) {
    return base::Fail(std::string("http: server is not listening"));
  }
  impl_->svr.listen_after_bind();
  return {};
}

void HTTPServer::Close() { impl_->svr.stop(); }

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
  while (!result) {
    if (ctxDone) {
      // A stop that comes before the serve loop has started is lost, so it
      // is repeated until serving has ended.
      lock.unlock();
      server.Close();
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(20));
      continue;
    }
    cv.wait(lock);
  }
  base::Status st = std::move(*result);
  lock.unlock();
  serving.join();
  return st;
}

}  // namespace spindrake::server
