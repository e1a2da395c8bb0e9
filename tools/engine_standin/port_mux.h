#pragma once

// One loopback port for both protocols. The multiplexer accepts each
// connection itself and peeks at its first bytes: a connection that opens
// with the HTTP/2 preface ("PRI * HTTP/2.0") is handed, as a file descriptor,
// to the gRPC server; any other is served as HTTP/1.1 on its own thread
// (http_conn.h), with keep-alive and streamed answers.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "engine_standin/http_conn.h"

namespace spindrake::standin {

class PortMux {
 public:
  // `on_http2` takes ownership of the descriptor it is given; `on_http`
  // answers each HTTP/1.1 request.
  PortMux(std::function<void(int fd)> on_http2, HTTPHandler on_http);
  ~PortMux();
  PortMux(const PortMux&) = delete;
  PortMux& operator=(const PortMux&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free one) and starts accepting.
  base::Status Start(int port);
  int port() const { return port_; }
  // Stops accepting, ends every HTTP connection and waits for them.
  void Stop();
  // Whether the client of the HTTP connection from `client_port` (the
  // request's remote port) is still there: false once it has closed its
  // side or the connection has ended.
  bool ClientConnected(int client_port) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void ServeHTTP(int fd);
  bool Stopping() const;

  std::function<void(int fd)> on_http2_;
  HTTPHandler on_http_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd; readable once Stop was called
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // connection threads still running; guarded by mu_
  std::map<int, int> http_;  // open HTTP connections by client port; guarded by mu_
};

}  // namespace spindrake::standin
