// Serves the application, running against the in-process stand-in engine,
// to the session page browser test on 127.0.0.1, through a thin forwarder:
// every request goes to the application as it is and its answer comes back
// unchanged. Prints "listening <port>" and serves until standard input
// closes.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "engine_standin/controls.h"
#include "support/app_standin.h"

using spindrake::base::Json;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spindrake::testsupport::AppWithStandin app;
  if (::testing::Test::HasFailure()) {
    std::cerr << "application did not start\n";
    return 1;
  }
  httplib::Server front;
  auto forward = [&](const httplib::Request& req, httplib::Response& res) {
    httplib::Client c = app.Client();
    httplib::Headers headers;
    for (const char* h : {"HX-Request", "Accept", "Content-Type", "Range"}) {
      if (req.has_header(h)) {
        headers.emplace(h, req.get_header_value(h));
      }
    }
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string type = req.get_header_value("Content-Type");
    const std::string bodyType = type.empty() ? "application/x-www-form-urlencoded" : type;
    auto send = [&]() -> httplib::Result {
      if (req.method == "POST") {
        return c.Post(target, headers, req.body, bodyType);
      }
      if (req.method == "PUT") {
        return c.Put(target, headers, req.body, bodyType);
      }
      if (req.method == "DELETE") {
        return c.Delete(target, headers);
      }
      return c.Get(target, headers);
    };
    httplib::Result r = send();
    if (!r) {
      res.status = 502;
      res.set_content("forward failed", "text/plain");
      return;
    }
    res.status = r->status;
    for (const char* h : {"Content-Disposition", "HX-Trigger", "Location"}) {
      if (r->has_header(h)) {
        res.set_header(h, r->get_header_value(h));
      }
    }
    res.set_content(r->body, r->get_header_value("Content-Type"));
  };
  // The feature patches the stand-in received, oldest first, for tests that
  // check what an edit in the page sent.
  front.Get("/__test/feature-patches", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& p : app.engine().controls().FeaturePatches()) {
      out.push_back(Json{{"session_id", p.session_id}, {"feature_id", p.feature_id}, {"batch", p.batch}, {"patch", p.patch}});
    }
    res.set_content(out.dump(), "application/json");
  });
  // The last request the stand-in received for a method and path (query
  // "method" and "path"), for tests that check what a control in the page
  // sent; 404 when there was none.
  front.Get("/__test/last-request", [&](const httplib::Request& req, httplib::Response& res) {
    auto r = app.engine().controls().LastRequest(req.get_param_value("method"), req.get_param_value("path"));
    if (!r) {
      res.status = 404;
      return;
    }
    res.set_content(Json{{"method", r->method}, {"path", r->path}, {"query", r->query}, {"body", r->body}}.dump(),
                    "application/json");
  });
  // A fault or delay for the stand-in's next calls of one route, for tests
  // that need an engine call to be slow or to fail (the stand-in's fault
  // JSON: "method", "path", "status", "body", "delay_ms", "count", ...).
  front.Post("/__test/fault", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = spindrake::base::ParseJSON(req.body);
    auto fault = body ? spindrake::standin::FaultFromJSON(*body) : std::nullopt;
    if (!fault) {
      res.status = 400;
      return;
    }
    app.engine().controls().AddFault(std::move(*fault));
    res.status = 204;
  });
  // Route handlers, not a pre-routing hook, so that request bodies are read.
  front.Get(".*", forward);
  front.Post(".*", forward);
  front.Put(".*", forward);
  front.Delete(".*", forward);

  const int port = front.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::thread loop([&] { front.listen_after_bind(); });
  std::cout << "listening " << port << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  front.stop();
  loop.join();
  return 0;
}
