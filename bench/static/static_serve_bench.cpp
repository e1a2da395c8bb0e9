// Serves the application's routes on 127.0.0.1 (port from the first
// argument, 0 for a free one), prints "port N" once listening and runs until
// standard input ends. Used by run.sh.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "server/routes.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace spindrake::server;
  namespace fs = std::filesystem;
  std::string port = argc > 1 ? argv[1] : "0";
  std::string tmpl = (fs::temp_directory_path() / "static-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  auto server = Server::NewServer(nullptr, "", false, ServerOptions{tmpl + "/rates", tmpl + "/meta"});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  HTTPServer http;
  buildRouter(**server, false, http);
  if (auto st = http.Listen("127.0.0.1:" + port); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("port %d\n", http.Port());
  std::fflush(stdout);
  std::thread serving([&] { (void)http.Serve(); });
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  http.Close();
  serving.join();
  (void)(*server)->Close();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
