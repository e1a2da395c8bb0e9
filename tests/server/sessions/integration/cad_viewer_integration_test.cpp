// The bodies the CAD viewer's script builds for its feature edits (the same
// files tests/js/cad_viewer.test.mjs checks against the script) sent through
// the real route table: the engine receives exactly them, and a pierce
// reset leaves the feature's tabs and zero bevel as they were.

#include <httplib.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr const char* kViewerSession = "fx-rect-tube";
constexpr const char* kFeaturePath = "/process/fx-rect-tube/feature/f-hole-1";

// EXPECT, not ASSERT, because the function returns a value: an unreadable file is reported and an
// empty body goes on. Trailing line ends are cut, so "{}\r\n" is sent as "{}".
std::string body(const char* name) {
  auto read = base::ReadFile(std::filesystem::path(CAD_VIEWER_BODIES_DIR) / name);
  EXPECT_TRUE(read) << name;
  std::string s = read ? *read : std::string();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

class CadViewerEditTest : public ::testing::Test {
 protected:
  httplib::Result putJSON(const std::string& text) {
    return app_.Client().Put(kFeaturePath, {{"Accept", "application/json"}}, text, "application/json");
  }

  // Index 1 must be the feature kFeaturePath names, or the tests would compare another feature
  // than the one they change. A missing session is reported and gives a null value.
  Json hole() {
    auto detail = app_.engine().sessions().Detail(kViewerSession);
    EXPECT_TRUE(detail);
    return detail ? (*detail)["solids"][0]["features"][1] : Json();
  }

  AppWithStandin app_;
};

TEST_F(CadViewerEditTest, PierceResetSendsOnlyItsFlagAndKeepsTabs) {
  // Settings are put in first and read back from the engine, so a reset that touched the tabs
  // would differ from the count of 6 set here.
  auto on = putJSON(R"({"tabs": {"enabled": true, "count": 6, "width_mm": 3}, "zero_bevel": {"enabled": true}})");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  const Json before = hole();

  const std::string reset = body("pierce_reset_body.json");
  auto res = putJSON(reset);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->get_header_value("Content-Type").find("application/json"), std::string::npos);
  auto patches = app_.engine().controls().FeaturePatches();
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back().feature_id, "f-hole-1");
  // The whole patch is compared, so a field added or lost on the way fails too.
  EXPECT_EQ(patches.back().patch, Json::parse(reset)) << patches.back().patch.dump();

  const Json after = hole();
  EXPECT_EQ(after["tabs"], before["tabs"]);
  EXPECT_EQ(after["zero_bevel"], before["zero_bevel"]);
}

TEST_F(CadViewerEditTest, ThreeTabsReachTheEngineWithTheirRatios) {
  const std::string tabs = body("tabs_three_body.json");
  auto res = putJSON(tabs);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto patches = app_.engine().controls().FeaturePatches();
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back().patch["tabs"]["count"], 3) << patches.back().patch.dump();
  EXPECT_EQ(patches.back().patch["tabs"]["manual_positions"], Json::parse("[0.1, 0.4, 0.7]")) << patches.back().patch.dump();
  EXPECT_EQ(patches.back().patch["solid_id"], "solid-1");
}

}  // namespace
}  // namespace spindrake::testsupport
