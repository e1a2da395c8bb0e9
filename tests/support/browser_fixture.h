#pragma once

// The main loop of a browser test fixture: the browser talks to the
// application's own HTTP server, as it does in use, and a small control
// server next to it answers the test's questions about the stand-in engine.
// Prints "listening <application port> control <control port>" and serves
// until standard input closes.

#include <httplib.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "support/app_standin.h"

namespace spindrake::testsupport {

inline int ServeBrowserFixture(AppWithStandin& app, httplib::Server& control) {
  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::thread loop([&] { control.listen_after_bind(); });
  std::cout << "listening " << app.Port() << " control " << port << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  control.stop();
  loop.join();
  return 0;
}

}  // namespace spindrake::testsupport
