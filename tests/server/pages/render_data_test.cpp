/*
 * Checks how page data is completed before a template sees it. Each test builds a JSON map or a
 * PageRecord, passes it to prepareRenderData, which changes a map in place, and reads the keys
 * back. The expected values form a chain: Settings are completed first, the chuck values come from
 * them, and the solid list leads to an active solid whose stock gives the profile, length and
 * minimum stock length. Values the handler has set win, apart from a few exceptions that the tests
 * pin down.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "server/build_info.h"
#include "server/render_data.h"

namespace spindrake::server {
namespace {

using base::Json;

// Builds the parts of a solid that the page data copies out, so that a test can compare them with
// the Stock, Features and CutPreview keys.
Json solid(std::string id, Json stock) {
  return Json{{"id", std::move(id)},
              {"stock", std::move(stock)},
              {"features", Json::array({{{"id", "f1"}}})},
              {"cut_preview", Json::array()}};
}

TEST(RenderDataTest, RecordsComeBackUnchanged) {
  PageData record = PageRecord{Json{{"Solids", Json::array()}, {"sticks", 3}}};
  prepareRenderData(record);
  ASSERT_TRUE(record.isRecord());
  EXPECT_EQ(record.value(), (Json{{"Solids", Json::array()}, {"sticks", 3}}));
  Json list = Json::array({1, 2});
  prepareRenderData(list);
  EXPECT_EQ(list, Json::array({1, 2}));
}

TEST(RenderDataTest, EmptyMapGainsThePageDefaults) {
  Json data = Json::object();
  prepareRenderData(data);
  EXPECT_EQ(data["UpdateAvailable"], false);
  EXPECT_EQ(data["BuildInfo"], Json(GetBuildInfo()));
  EXPECT_EQ(data["Is2DVector"], false);
  EXPECT_EQ(data["NeedsThicknessPrompt"], false);
  EXPECT_EQ(data["Units"], "mm");
  ASSERT_TRUE(data["Settings"].is_object());
  // The count pins the whole default map, so a default added or removed has to be matched here.
  EXPECT_EQ(data["Settings"].size(), 46u);
  EXPECT_EQ(data["Settings"]["feedrate_mode"], "modalG94");
  EXPECT_EQ(data["Settings"]["use_sim_cnc"], true);
  EXPECT_TRUE(data["Settings"]["thc_digital_output_pin"].is_number_integer());
  EXPECT_TRUE(data["Settings"]["PartLabelHeightMM"].is_number_float());
  EXPECT_EQ(data["Settings"]["PartLabelScribeMode"], "mark");
  EXPECT_FALSE(data["Settings"].contains("emit_amperage"));
  EXPECT_TRUE(data["ChuckJawDeadZoneMm"].is_number_float());
  EXPECT_EQ(data["ChuckJawDeadZoneMm"], 65.0);
  EXPECT_EQ(data["MinChuckGripLengthMm"], 80.0);
  // Stock length plus dead zone; without a stock the length counts as 0, so 0 + 65 = 65.
  EXPECT_EQ(data["MinRequiredStockLengthMm"], 65.0);
  for (const char* key : {"ActiveSolid", "Stock", "SolidGroups", "Features", "Profile"}) {
    EXPECT_FALSE(data.contains(key)) << key;
  }
}

TEST(RenderDataTest, HandlerKeysAreNeverOverwritten) {
  // Being present is what counts, not being usable: the texts in Is2DVector and
  // MinRequiredStockLengthMm stay, although the derived values would be a bool and a number.
  Json data = {{"UpdateAvailable", true}, {"BuildInfo", "mine"}, {"Is2DVector", "x"},
               {"ChuckJawDeadZoneMm", 1}, {"MinRequiredStockLengthMm", "n/a"}};
  prepareRenderData(data);
  EXPECT_EQ(data["UpdateAvailable"], true);
  EXPECT_EQ(data["BuildInfo"], "mine");
  EXPECT_EQ(data["Is2DVector"], "x");
  EXPECT_EQ(data["ChuckJawDeadZoneMm"], 1);
  EXPECT_EQ(data["MinRequiredStockLengthMm"], "n/a");
}

TEST(RenderDataTest, UnitsDerivation) {
  struct Case {
    Json data;
    Json want;
  };
  // Units that are empty or null count as unset, and then Settings is asked: unit first, units
  // after it, passing over an empty text or a number such as 7. There inch, imperial and G20 all
  // give in. A Units value that is set stays as it is, so inch is not shortened and even the
  // number 3 survives. Settings that are not a map lead to the default mm.
  const Case cases[] = {
      {{{"Units", ""}, {"Settings", {{"unit", "inch"}}}}, "in"},
      {{{"Units", ""}, {"Settings", {{"unit", ""}, {"units", "G20"}}}}, "in"},
      {{{"Units", nullptr}, {"Settings", {{"unit", "metric"}}}}, "mm"},
      {{{"Settings", {{"unit", 7}, {"units", "imperial"}}}}, "in"},
      {{{"Units", "inch"}}, "inch"},
      {{{"Units", 3}}, 3},
      {{{"Settings", "G20"}}, "mm"},
  };
  for (const auto& c : cases) {
    Json data = c.data;
    prepareRenderData(data);
    EXPECT_EQ(data["Units"], c.want) << c.data.dump();
  }
}

TEST(RenderDataTest, SettingsNormalisation) {
  struct Case {
    const char* name;
    Json settings;
    Json want;  // keys that must hold these values afterwards
  };
  // A setting can arrive in several spellings, and the first usable value, snake case before
  // Pascal case, is written back to both. Usable depends on the kind: for max_bevel_angle the text
  // 30 is skipped, the 40 from MaxBevelAngle is taken, and both keys end as 40.0. False does count
  // as a value, so it beats a true in the later spelling. EmitAmperage also moves the scribe mode
  // from its default mark to plasma_mark.
  const Case cases[] = {
      {"emit amperage implies dynamic amperage",
       {{"EmitAmperage", true}},
       {{"supports_dynamic_amperage", true},
        {"SupportsDynamicAmperage", true},
        {"part_label_scribe_mode", "plasma_mark"},
        {"PartLabelScribeMode", "plasma_mark"},
        {"emit_amperage", true},
        {"EmitAmperage", true}}},
      {"dynamic parameters win over an explicit false",
       {{"supports_dynamic_amperage", false}, {"enable_dynamic_parameters", true}},
       {{"supports_dynamic_amperage", true}}},
      {"empty snake text does not count",
       {{"part_label_scribe_mode", ""}, {"partLabelScribeMode", "scribe"}},
       {{"part_label_scribe_mode", "scribe"}, {"PartLabelScribeMode", "scribe"}, {"partLabelScribeMode", "scribe"}}},
      {"text in a number row is skipped",
       {{"max_bevel_angle", "30"}, {"MaxBevelAngle", 40}},
       {{"max_bevel_angle", 40.0}, {"MaxBevelAngle", 40.0}}},
      {"false is a bool value",
       {{"auto_scribe_part_labels", false}, {"AutoScribePartLabels", true}},
       {{"auto_scribe_part_labels", false}, {"AutoScribePartLabels", false}}},
      {"camel spelling is read, never written",
       {{"tipUpSlatPitchMm", 90}},
       {{"tip_up_slat_pitch_mm", 90.0}, {"TipUpSlatPitchMm", 90.0}, {"tipUpSlatPitchMm", 90}}},
      {"other keys stay; single-spelling defaults are not added",
       {{"feedrate_mode", "inverseTime"}, {"pierce_delay", 0.5}},
       {{"feedrate_mode", "inverseTime"}, {"pierce_delay", 0.5}, {"custom_part_label", ""}}},
  };
  for (const auto& c : cases) {
    Json data = {{"Settings", c.settings}};
    prepareRenderData(data);
    const Json& s = data["Settings"];
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      // Stops the test before the const map is indexed with a key it lacks.
      ASSERT_TRUE(s.contains(it.key())) << c.name << ": " << it.key();
      EXPECT_EQ(s[it.key()], it.value()) << c.name << ": " << it.key();
      // Equality takes 40 and 40.0 as the same number, so the float kind needs its own check.
      EXPECT_EQ(s[it.key()].is_number_float(), it.value().is_number_float()) << c.name << ": " << it.key();
    }
    // Belongs to the defaults used when Settings is missing altogether; a map the handler supplied
    // does not gain it.
    EXPECT_FALSE(s.contains("use_sim_cnc")) << c.name;
    EXPECT_FALSE(s.contains("emitAmperage")) << c.name;
  }
}

TEST(RenderDataTest, ChuckValuesFollowTheCompletedSettings) {
  // The integer 50 becomes 50.0 in both spellings and then replaces the default 65 in the page
  // value, which works only if Settings is completed before the chuck values are derived. The grip
  // length is not given and still falls to 80.
  Json data = {{"Settings", {{"chuck_jaw_dead_zone_mm", 50}}}};
  prepareRenderData(data);
  EXPECT_EQ(data["Settings"]["chuck_jaw_dead_zone_mm"], 50.0);
  EXPECT_TRUE(data["Settings"]["ChuckJawDeadZoneMm"].is_number_float());
  EXPECT_EQ(data["ChuckJawDeadZoneMm"], 50.0);
  EXPECT_EQ(data["MinChuckGripLengthMm"], 80.0);
}

TEST(RenderDataTest, FlatStockHasNoDeadZone) {
  struct Case {
    const char* profile;
    double wantDeadZone;
  };
  // The match is exact, including case: the first two names give 600 + 0 = 600, while lower-case
  // flat keeps the dead zone and gives 600 + 65 = 665.
  for (const Case c : {Case{"Profile_Flat", 0}, Case{"Flat", 0}, Case{"flat", 65}}) {
    Json data = {{"Stock", {{"profile", c.profile}, {"length", 600.0}}}};
    prepareRenderData(data);
    EXPECT_EQ(data["ChuckJawDeadZoneMm"], c.wantDeadZone) << c.profile;
    EXPECT_EQ(data["MinRequiredStockLengthMm"], 600.0 + c.wantDeadZone) << c.profile;
    EXPECT_EQ(data["Profile"], c.profile);
    EXPECT_EQ(data["Length"], 600.0);
  }
}

TEST(RenderDataTest, ActiveSolidStockAndGroups) {
  const Json solids = Json::array({solid("a", {{"profile", "Round"}, {"od", 50.0}, {"length", 100.0}}),
                                   solid("b", {{"profile", "Flat"}, {"thickness", 6.35}, {"length", 300.0}}),
                                   solid("c", {{"profile", "Round"}, {"od", 50.8}, {"length", 200.0}})});
  {
    // In inches the 50 mm and the 2" round share the nominal 2" group.
    Json data = {{"Solids", solids}, {"SelectedSolidIndex", 1}, {"Units", "in"}};
    prepareRenderData(data);
    EXPECT_EQ(data["ActiveSolid"], solids[1]);
    EXPECT_EQ(data["Stock"], solids[1]["stock"]);
    EXPECT_EQ(data["Features"], solids[1]["features"]);
    EXPECT_EQ(data["CutPreview"], Json::array());
    EXPECT_EQ(data["Profile"], "Flat");
    EXPECT_EQ(data["ChuckJawDeadZoneMm"], 0.0);
    EXPECT_EQ(data["MinRequiredStockLengthMm"], 300.0);
    // The rounds a and c form one group and the flat b the other; groups follow first appearance,
    // so b is in group 1.
    ASSERT_EQ(data["SolidGroups"].size(), 2u);
    EXPECT_EQ(data["SolidGroups"][1]["solids"][0]["is_selected"], true);
  }
  {
    // In mm the part rows say mm, and the two rounds are two sizes.
    Json data = {{"Solids", solids}, {"SelectedSolidIndex", 1}, {"Units", "mm"}};
    prepareRenderData(data);
    ASSERT_EQ(data["SolidGroups"].size(), 3u);
    EXPECT_EQ(data["SolidGroups"][0]["label"], "50mm OD Round");
    EXPECT_EQ(data["SolidGroups"][2]["solids"][0]["dimensions"], "50.8mm OD");
  }
  {
    // Out of range: the first solid is active, and no item is selected.
    Json data = {{"Solids", solids}, {"SelectedSolidIndex", 7}};
    prepareRenderData(data);
    EXPECT_EQ(data["ActiveSolid"], solids[0]);
    for (const Json& g : data["SolidGroups"]) {
      for (const Json& item : g["solids"]) {
        EXPECT_FALSE(item["is_selected"].get<bool>());
      }
    }
  }
  {
    // A null active solid stays, but the first solid still gives the stock.
    Json data = {{"Solids", solids}, {"ActiveSolid", nullptr}};
    prepareRenderData(data);
    EXPECT_TRUE(data["ActiveSolid"].is_null());
    EXPECT_EQ(data["Stock"], solids[0]["stock"]);
    // No SelectedSolidIndex was given, which counts as index 0.
    EXPECT_EQ(data["SolidGroups"][0]["solids"][0]["is_selected"], true);
  }
  {
    // The handler's own active solid and groups win.
    Json data = {{"Solids", solids}, {"ActiveSolid", solids[2]}, {"SolidGroups", "mine"}};
    // No index is given here, so the stock of the third solid can only come from the supplied
    // ActiveSolid.
    prepareRenderData(data);
    EXPECT_EQ(data["Stock"], solids[2]["stock"]);
    EXPECT_EQ(data["SolidGroups"], "mine");
  }
}

TEST(RenderDataTest, SettingsOfAnotherKindAreLeftAlone) {
  Json data = {{"Settings", Json::array({1})}};
  prepareRenderData(data);
  EXPECT_EQ(data["Settings"], Json::array({1}));
  EXPECT_EQ(data["ChuckJawDeadZoneMm"], 65.0);
  EXPECT_EQ(data["MinChuckGripLengthMm"], 80.0);
}

}  // namespace
}  // namespace spindrake::server
