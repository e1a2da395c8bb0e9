// Serves the application, running against the in-process stand-in engine,
// to the pack panel browser tests on 127.0.0.1. Besides the application's
// routes it answers GET /__fixture/last-pack-update?id= with the body of the
// last pack update the stand-in received, and GET
// /__fixture/last-request?method=&path= with the body of the last call of any
// engine route (404 before the first), so the tests can tell what reached
// the engine. Prints "listening <port>" and serves until standard input
// closes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <iostream>
#include <string>
#include <thread>

#include "support/app_standin.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spindrake::testsupport::AppWithStandin app;
  if (::testing::Test::HasFailure()) {
    std::cerr << "application did not start\n";
    return 1;
  }

  httplib::Server front;
  front.Get("/__fixture/last-pack-update", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string path = "/v1/process/" + req.get_param_value("id") + "/pack";
    auto last = app.engine().controls().LastRequest("PUT", path);
    if (!last) {
      res.status = 404;
      res.set_content("no pack update for " + path, "text/plain");
      return;
    }
    res.set_content(last->body, "application/json");
  });
  front.Get("/__fixture/last-request", [&](const httplib::Request& req, httplib::Response& res) {
    auto last = app.engine().controls().LastRequest(req.get_param_value("method"), req.get_param_value("path"));
    if (!last) {
      res.status = 404;
      res.set_content("no request", "text/plain");
      return;
    }
    res.set_content(last->body, "application/json");
  });
  auto forward = [&](const httplib::Request& req, httplib::Response& res) {
    httplib::Client c = app.Client();
    httplib::Headers headers;
    for (const char* h : {"HX-Request", "Accept", "Content-Type"}) {
      if (req.has_header(h)) {
        headers.emplace(h, req.get_header_value(h));
      }
    }
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string type = req.get_header_value("Content-Type");
    const std::string bodyType = type.empty() ? "application/x-www-form-urlencoded" : type;
    httplib::Result r = req.method == "POST"  ? c.Post(target, headers, req.body, bodyType)
                        : req.method == "PUT" ? c.Put(target, headers, req.body, bodyType)
                                              : c.Get(target, headers);
    if (!r) {
      res.status = 502;
      res.set_content("application unreachable", "text/plain");
      return;
    }
    res.status = r->status;
    for (const auto& [k, v] : r->headers) {
      if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection") {
        res.set_header(k, v);
      }
    }
    res.body = r->body;
  };
  front.Get(".*", forward);
  front.Post(".*", forward);
  front.Put(".*", forward);

  const int port = front.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { front.listen_after_bind(); });
  std::cout << "listening " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  front.stop();
  serve.join();
  return 0;
}
