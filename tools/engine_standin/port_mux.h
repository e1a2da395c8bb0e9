#pragma once

// One loopback port for both protocols. The multiplexer accepts each
// connection itself and peeks at its first bytes: a connection that opens
// with the HTTP/2 preface ("PRI * HTTP/2.0") is handed, as a file descriptor,
// to the gRPC server; any other is relayed byte for byte to the HTTP server,
// which listens on a private ephemeral loopback port (cpp-httplib can only
// serve connections it accepted itself). The relay copies both directions
// and passes half-closes on, so keep-alive and streaming replies work as on a
// direct connection.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace spindrake::standin {

class PortMux {
 public:
  // `on_http2` takes ownership of the descriptor it is given.
  PortMux(std::function<void(int fd)> on_http2, int http_port);
  ~PortMux();
  PortMux(const PortMux&) = delete;
  PortMux& operator=(const PortMux&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free one) and starts accepting.
  base::Status Start(int port);
  int port() const { return port_; }
  // Stops accepting, ends every relayed connection and waits for them.
  void Stop();
  // Whether the client of the relayed connection that reached the HTTP
  // server from `relay_port` (the remote port that server sees) is still
  // there: false once it has closed its side or the relay has ended.
  bool ClientConnected(int relay_port) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Relay(int client);
  bool Stopping() const;

  std::function<void(int fd)> on_http2_;
  const int http_port_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd; readable once Stop was called
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // connection threads still running; guarded by mu_
  std::map<int, bool> relays_;  // client still sending, by relay port; guarded by mu_
};

}  // namespace spindrake::standin
