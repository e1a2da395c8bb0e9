// Serves the application, running against the in-process stand-in engine,
// to the session page browser test on 127.0.0.1, through a thin forwarder:
// every request goes to the application as it is. Routes of the session page
// that the application does not serve yet (answered 501) are rendered here
// from the stand-in's fixture session with the real templates, and marked
// with the header "X-Fixture-Fallback", so the test can say which road it
// took. Prints "listening <port>" and serves until standard input closes.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/app_standin.h"
#include "server/pages.h"

namespace {

using spindrake::base::Json;

// The stand-in's fixture session of that process id (an empty one if none).
Json fixtureSession(const std::string& id) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(SPINDRAKE_FIXTURES_DIR, ec)) {
    auto text = spindrake::base::ReadFile(entry.path().string());
    auto parsed = spindrake::base::ParseJSON(text ? *text : "{}");
    if (parsed && parsed->is_object() && parsed->value("process_id", "") == id) {
      return *parsed;
    }
  }
  return Json::object();
}

// The session page's view model for a fixture session, keyed as the
// application's session view builder fills it.
Json sessionView(const Json& d) {
  const Json solids = d.value("solids", Json::array());
  Json active = solids.empty() ? Json() : solids[0];
  return Json{{"ProcessID", d.value("process_id", "")},
              {"FileID", d.value("file_id", "")},
              {"Solids", solids},
              {"ActiveSolid", active},
              {"Stock", active.is_object() ? active.value("stock", Json()) : Json()},
              {"Features", active.is_object() ? active.value("features", Json()) : Json()},
              {"CutPreview", active.is_object() ? active.value("cut_preview", Json()) : Json()},
              {"SelectedSolidIndex", 0},
              {"Settings", d.value("settings", Json::object())},
              {"SessionMetadata", Json::object()},
              {"OneShot", false},
              {"InitialGCode", false},
              {"Machines", Json::array({{{"id", "mach_simcnc_default"}, {"name", "SimCNC"}, {"isDefault", true}}})},
              {"CurrentMachineID", "mach_simcnc_default"},
              {"CurrentMachineName", "SimCNC"},
              {"ChuckJawDeadZoneMm", d.value("chuck_jaw_dead_zone_mm", 0.0)},
              {"MinChuckGripLengthMm", d.value("min_chuck_grip_length_mm", 80.0)},
              {"MinRequiredStockLengthMm", d.value("min_required_stock_length_mm", 0.0)},
              {"RollerKeepOutZonesMm", Json::array()},
              {"CollisionWarnings", Json::array()},
              {"Is2DVector", false},
              {"NeedsThicknessPrompt", false},
              {"Units", d.value("units", "mm")}};
}

const char* kPrograms[] = {"G21\nG90\n(STICK 1)\nG0 X0 Y0\nM3\nG1 X100 F2400\nM5\n",
                           "G21\nG90\n(STICK 2)\nG0 X0 Y0\nM3\nG1 X200 F2400\nM5\n",
                           "G21\nG90\n(STICK 3)\nG0 X0 Y0\nM3\nG1 X300 F2400\nM5\n"};

Json gcodeResult(const std::string& processId) {
  Json files = Json::array();
  for (int i = 0; i < 3; ++i) {
    files.push_back(Json{{"name", "stick_" + std::to_string(i + 1) + ".nc"}, {"line_count", 7}, {"gcode", kPrograms[i]}});
  }
  return Json{{"GCodeID", "fallback-gcode"}, {"ProcessID", processId}, {"LineCount", 21},
              {"EstimatedTimeSeconds", 12.34}, {"GCodeRaw", kPrograms[0]}, {"Files", files},
              {"HasMultipleFiles", true}, {"KeepOutCollisions", Json::array()}};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spindrake::testsupport::AppWithStandin app;
  if (::testing::Test::HasFailure()) {
    std::cerr << "application did not start\n";
    return 1;
  }
  auto& server = app.server();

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
  auto fallback = [&](httplib::Response& res, const std::string& name, Json data) {
    server.pages().render(res, name, std::move(data));
    res.set_header("X-Fixture-Fallback", "1");
  };

  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    forward(req, res);
    if (res.status != 501) {
      return;
    }
    std::smatch m;
    static const std::regex kDetail(R"(^/process/([^/]+)$)");
    static const std::regex kGCode(R"(^/process/([^/]+)/gcode$)");
    static const std::regex kDownload(R"(^/gcode/([^/]+)/download$)");
    if (req.method == "GET" && std::regex_match(req.path, m, kDetail)) {
      const std::string id = m[1];
      if (req.get_header_value("HX-Request") == "true") {
        fallback(res, "session.html", sessionView(fixtureSession(id)));
      } else {
        fallback(res, "index.html", Json{{"InitialProcessID", id}, {"InitialProcessURL", req.path}});
      }
    } else if (req.method == "POST" && std::regex_match(req.path, m, kGCode)) {
      fallback(res, "gcode_result.html", gcodeResult(m[1]));
    } else if (req.method == "GET" && std::regex_match(req.path, m, kDownload)) {
      const std::string file = req.get_param_value("file");
      std::string body;
      for (const char* p : kPrograms) {
        body += p;
      }
      res.status = 200;
      const std::string name = req.has_param("zip") ? m[1].str() + "_packs.zip" : (file.empty() ? std::string("stick_1.nc") : file);
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
      res.set_header("X-Fixture-Fallback", "1");
      res.set_content(req.has_param("zip") ? std::string("PK") : body, req.has_param("zip") ? "application/zip" : "text/plain");
    }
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
  // Route handlers, not a pre-routing hook, so that request bodies are read.
  front.Get(".*", handle);
  front.Post(".*", handle);
  front.Put(".*", handle);
  front.Delete(".*", handle);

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
