// The application, running against the in-process stand-in engine, for the
// session page browser tests on 127.0.0.1, and a control server that tells
// what the stand-in received and sets its faults.

#include <gtest/gtest.h>
#include <httplib.h>

#include <iostream>
#include <string>

#include "base/json.h"
#include "engine_standin/controls.h"
#include "support/app_standin.h"
#include "support/browser_fixture.h"

using spindrake::base::Json;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spindrake::testsupport::AppWithStandin app;
  if (::testing::Test::HasFailure()) {
    std::cerr << "application did not start\n";
    return 1;
  }
  httplib::Server control;
  // The feature patches the stand-in received, oldest first, for tests that
  // check what an edit in the page sent.
  control.Get("/__test/feature-patches", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& p : app.engine().controls().FeaturePatches()) {
      out.push_back(Json{{"session_id", p.session_id}, {"feature_id", p.feature_id}, {"batch", p.batch}, {"patch", p.patch}});
    }
    res.set_content(out.dump(), "application/json");
  });
  // The last request the stand-in received for a method and path (query
  // "method" and "path"), for tests that check what a control in the page
  // sent; 404 when there was none.
  control.Get("/__test/last-request", [&](const httplib::Request& req, httplib::Response& res) {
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
  control.Post("/__test/fault", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = spindrake::base::ParseJSON(req.body);
    auto fault = body ? spindrake::standin::FaultFromJSON(*body) : std::nullopt;
    if (!fault) {
      res.status = 400;
      return;
    }
    app.engine().controls().AddFault(std::move(*fault));
    res.status = 204;
  });
  // The engine forgets a session (query "id"), as after its restart, for
  // tests of a session that must be reopened; 404 when it held none.
  control.Post("/__test/evict", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = app.engine().sessions().Evict(req.get_param_value("id")) ? 204 : 404;
  });
  // A session made as an upload of this name makes it (query "name"; the
  // stand-in grows "x.features-N.step" to N features); answers its id.
  control.Post("/__test/session", [&](const httplib::Request& req, httplib::Response& res) {
    auto id = app.engine().sessions().Create(req.get_param_value("name"), "", "ISO-10303-21;\n");
    if (!id) {
      res.status = 400;
      return;
    }
    res.set_content(*id, "text/plain");
  });
  return spindrake::testsupport::ServeBrowserFixture(app, control);
}
