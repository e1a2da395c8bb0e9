// The application, running against the in-process stand-in engine, for the
// pack panel browser tests on 127.0.0.1. Its control server answers GET
// /__fixture/last-pack-update?id= with the body of the last pack update the
// stand-in received, and GET /__fixture/last-request?method=&path= with the
// body of the last call of any engine route (404 before the first), so the
// tests can tell what reached the engine. With SPINDRAKE_FIXTURE_GRPC=1
// the application reaches the engine over gRPC, the road it takes when it
// starts the engine itself.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/app_standin.h"
#include "support/browser_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* grpc = std::getenv("SPINDRAKE_FIXTURE_GRPC");
  spindrake::testsupport::AppWithStandin app({.grpc = grpc != nullptr && std::string(grpc) == "1"});
  if (::testing::Test::HasFailure()) {
    std::cerr << "application did not start\n";
    return 1;
  }

  httplib::Server control;
  control.Get("/__fixture/last-pack-update", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string path = "/v1/process/" + req.get_param_value("id") + "/pack";
    auto last = app.engine().controls().LastRequest("PUT", path);
    if (!last) {
      res.status = 404;
      res.set_content("no pack update for " + path, "text/plain");
      return;
    }
    res.set_content(last->body, "application/json");
  });
  control.Get("/__fixture/last-request", [&](const httplib::Request& req, httplib::Response& res) {
    auto last = app.engine().controls().LastRequest(req.get_param_value("method"), req.get_param_value("path"));
    if (!last) {
      res.status = 404;
      res.set_content("no request", "text/plain");
      return;
    }
    res.set_content(last->body, "application/json");
  });
  return spindrake::testsupport::ServeBrowserFixture(app, control);
}
