// Serves the real page templates on 127.0.0.1 for the browser tests: the
// start page with harmless data on "/", every page and session fragment
// with one hostile text per payload under "/xss/<n>/<template>", and the
// embedded static files under "/static/". Prints "listening <port>" and
// serves until its standard input closes.

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "fixtures.h"
#include "server/server.h"
#include "server/pages.h"

namespace {

namespace fs = std::filesystem;
using spindrake::base::Json;

// Each text aims at a different place in a page: element content, double- and single-quoted
// attributes, script blocks, textarea and title, link targets, script strings (the bytes e2 80 a8
// are U+2028, a line separator) and template syntax. Any that runs sets __pwned on the page's
// window, the iframe one through parent. The position in this list is the <n> of the "/xss/" path.
const std::vector<std::string> kPayloads = {
    "<script>window.__pwned=1</script>",
    "\"><img src=x onerror=\"window.__pwned=1\">",
    "'><svg onload=window.__pwned=1>",
    "</script><script>window.__pwned=1</script>",
    "</textarea></title><iframe srcdoc=\"<script>parent.__pwned=1</script>\">",
    "javascript:window.__pwned=1",
    "\xe2\x80\xa8\"; window.__pwned=1; //",
    "{{.}}<!--<script>window.__pwned=1</script>-->",
};

std::string contentType(const std::string& path) {
  struct Ext {
    const char* ext;
    const char* type;
  };
  static const Ext kTypes[] = {{".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
                               {".wasm", "application/wasm"},              {".html", "text/html; charset=utf-8"},
                               {".svg", "image/svg+xml"},                  {".png", "image/png"}};
  // Chosen by the end of the path, case-sensitively. Browsers compile streamed WebAssembly only
  // when it comes as application/wasm, so that entry matters for more than display.
  for (const Ext& e : kTypes) {
    if (path.ends_with(e.ext)) {
      return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

int main() {
  // The process id gives each running fixture its own rates directory and database.
  const fs::path dir = fs::temp_directory_path() / ("pages_browser_fixture_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto made = spindrake::server::Server::NewServer(
      nullptr, "", false,
      spindrake::server::ServerOptions{.shopRateDataDir = (dir / "rates").string(),
                                       .metaDataDir = (dir / "meta.db").string()});
  if (!made) {
    std::cerr << made.error().message() << "\n";
    return 1;
  }
  auto& server = **made;

  httplib::Server http;
  http.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    server.pages().render(res, "index.html", Json{{"Releases", Json::array({{{"version", "1.0.0"}, {"notes", "First."}}})}});
  });
  // The pattern allows digits for the payload and only lowercase letters and underscores before
  // .html, so a template name cannot contain a slash.
  http.Get(R"(/xss/(\d+)/([a-z_]+\.html))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = std::stoul(req.matches[1]);
    if (n >= kPayloads.size()) {
      res.status = 404;
      return;
    }
    Json data = spindrake::server::testing::fullPageData(kPayloads[n]);
    data.erase("DevMode");
    server.pages().render(res, req.matches[2].str(), std::move(data));
  });
  // Lets a client run n from 0 to count - 1 without knowing the list. "count" has no digits, so
  // the pattern above does not take it.
  http.Get("/xss/count", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(kPayloads.size()), "text/plain");
  });
  http.Get(R"(/static/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string path = "static/" + req.matches[1].str();
    auto body = spindrake::assets::EmbeddedAssets().ReadFile(path);
    if (!body) {
      res.status = 404;
      return;
    }
    res.set_content(std::move(*body), contentType(path));
  });
  // Runs after every handler, so the browser stores no response and each visit renders the page
  // anew.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
  });

  // The system picks a free port. Binding comes before the thread starts, so the port is known and
  // reserved when it is printed.
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::thread loop([&] { http.listen_after_bind(); });
  // std::endl also flushes; through a pipe the line could otherwise stay in the buffer while the
  // reader waits for the port.
  std::cout << "listening " << port << std::endl;
  char buf[256];
  // What arrives is ignored. read returns 0 once the other end closes, which also happens when the
  // parent process ends, so the fixture does not outlive it.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  // stop() makes listen_after_bind return; without it join would wait forever. Only then is the
  // server closed, when no handler can still use it, and its data directory goes last.
  http.stop();
  loop.join();
  (void)server.Close();
  fs::remove_all(dir);
  return 0;
}
