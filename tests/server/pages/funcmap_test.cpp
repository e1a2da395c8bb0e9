/*
 * Runs the page template functions through real templates and compares the printed text, so
 * argument passing, missing fields and errors are covered along with the results. The run helper
 * builds a fresh function map and template set for each call, so cases share nothing but the
 * process environment. A few tests call toJsonText and flatEntryPathD directly, where the input is
 * easier to give as a C++ value, and one parses in the default mode to see the output inside a
 * script.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "server/funcmap.h"

namespace spindrake::server {
namespace {

using base::Json;

// Renders one action of the page functions in plain-text mode over `data`.
std::string run(const std::string& action, const Json& data = Json::object()) {
  const web::tmpl::FuncMap funcs = buildFuncMap([](std::string_view p) { return "/static/" + std::string(p) + "?v=1"; });
  auto set = web::tmpl::Set::Parse({{"t", "{{" + action + "}}"}}, funcs, {.mode = web::tmpl::Mode::kText});
  // Failures come back as text with a prefix, so a test can look for "EXEC:" and a table row that
  // fails shows the template's own message.
  if (!set) {
    return "PARSE: " + set.error().message();
  }
  auto out = set->Execute("t", data);
  if (!out) {
    return "EXEC: " + out.error().message();
  }
  return *out;
}

// This pins the size of the map: adding or removing a function means changing the number here. A
// null asset resolver is accepted when the map is built.
TEST(FuncMapTest, HasTheFiftyFunctionsDictAndTheMakerLinks) {
  EXPECT_EQ(buildFuncMap(nullptr).size(), 53u);
}

// The maker's addresses are settings: the environment's value, else the default.
TEST(FuncMapTest, MakerLinksAreSettings) {
  ::unsetenv("SPINDRAKE_SUPPORT_EMAIL");
  // With the variable unset, the built-in default is used.
  EXPECT_EQ(run(R"(makerLink "support_email")"), "support@spindrake.example");
  ::setenv("SPINDRAKE_SUPPORT_EMAIL", "  help@shop.test ", 1);
  // Blanks around the setting are trimmed.
  EXPECT_EQ(run(R"(makerLink "support_email")"), "help@shop.test");
  ::setenv("SPINDRAKE_SUPPORT_EMAIL", "   ", 1);
  // A setting of blanks alone counts as unset, so the default returns. The variable is cleared
  // afterwards because the environment outlives this test.
  EXPECT_EQ(run(R"(makerLink "support_email")"), "support@spindrake.example");
  ::unsetenv("SPINDRAKE_SUPPORT_EMAIL");
  EXPECT_EQ(run(R"(makerLink "lua_post_tutorial")"), "https://spindrake.example/docs/lua-post-tutorial");
  // An unknown link name prints nothing rather than failing the page.
  EXPECT_EQ(run(R"(makerLink "nothing")"), "");
}

// dict hands a sub-template its own data; an odd last key is dropped.
TEST(FuncMapTest, DictBuildsAMapFromPairs) {
  // The third key, "c", has no value and vanishes. The other two pairs keep the types of their
  // values: 1 stays a number.
  EXPECT_EQ(run(R"(toJson (dict "a" 1 "b" .s "c"))", Json{{"s", "x"}}), R"({"a":1,"b":"x"})");
  // A missing field can be stored in a dict and still prints as a missing value when read back.
  EXPECT_EQ(run(R"((dict "n" .missing).n)"), "<no value>");
  EXPECT_EQ(run(R"((dict "p" (printf "%v" 0)).p)"), "0");
}

// The solid list leaves out the active solid's features and cut preview
// (its own block carries them), and nothing of any other solid.
TEST(FuncMapTest, SolidsBesideActiveWritesTheActiveSolidsDetailOnce) {
  // Solid a comes first and has stock, so the expected text also shows that order and unrelated
  // fields survive. Object keys print sorted, which is why cut_preview precedes id.
  const Json solids = Json::array({{{"id", "a"}, {"features", {1}}, {"cut_preview", {2}}, {"stock", {{"od", 3}}}},
                                   {{"id", "b"}, {"features", {4}}, {"cut_preview", {5}}}});
  struct Case {
    const char* name;
    Json active;
    const char* want;
  };
  // Solids are matched by id. When the active id is unknown or the active solid is null, each
  // solid keeps its full detail.
  const Case cases[] = {
      {"second active", Json{{"id", "b"}},
       R"([{"cut_preview":[2],"features":[1],"id":"a","stock":{"od":3}},{"id":"b"}])"},
      {"unknown active", Json{{"id", "z"}},
       R"([{"cut_preview":[2],"features":[1],"id":"a","stock":{"od":3}},{"cut_preview":[5],"features":[4],"id":"b"}])"},
      {"no active", Json(), R"([{"cut_preview":[2],"features":[1],"id":"a","stock":{"od":3}},{"cut_preview":[5],"features":[4],"id":"b"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("solidsBesideActive .s .a", Json{{"s", solids}, {"a", c.active}}), c.want) << c.name;
  }
}

TEST(FuncMapTest, EdgeTable) {
  // The entry has no width, so its height falls back to 100. With sheet width 0 the functions use
  // 1219.2: the lower edge is 1219.2 - 20 = 1199.2, the upper one 1099.2 and the centre 1149.2.
  // There is no "missing" key, so rows that use .missing test an absent field, while .nothing is
  // an explicit null.
  const Json data = {{"five", 5},
                     {"fiveF", 5.0},
                     {"seven", "7"},
                     {"nothing", nullptr},
                     {"half", 2.5},
                     {"quarter", 1.25},
                     {"intSeven", 7},
                     {"metric", "mm"},
                     {"imperial", " Inch "},
                     {"entry", {{"length", 300.0}, {"pack_start_x", 10.0}, {"pack_start_y", 20.0}}},
                     {"points", Json::array({{{"x", 250.0}, {"a", -90.0}}})},
                     {"meta", {{"b", "2"}, {"customer-id", "C"}}},
                     {"sticks", Json::array({{{"entries", Json::array({{{"solid_id", "s1"}},
                                                                        {{"solid_id", "s2"}},
                                                                        {{"solid_id", "s1"}}})}}})}};
  struct Case {
    // run wraps this in one pair of braces. The orderedMetaBadges row relies on that: it closes
    // the first action itself and leaves its last one open.
    std::string action;
    std::string want;
  };
  // calcX places a size as offset plus share of the width, over a span of 500 unless a positive
  // one is given: -250 gives 10 + 0.5 * 100 = 60, and 300 over 600 gives 60 too. Size 0 still
  // lands 5 percent in, at 15, and calcY 720 stops at 95 percent, at 105. In pointsToSvg the angle
  // -90 wraps to 270, so y is 20 + 0.75 * 140 = 125. fmtFloat rounds exact ties to even: 2.5 gives
  // 2 and 1.25 gives 1.2.
  const Case cases[] = {
      {"eq .five \"5\"", "true"},
      {"eq .fiveF .five", "true"},
      {"eq .nothing \"<nil>\"", "true"},
      {"eq .missing \"<nil>\"", "true"},
      {"ne .five \"6\"", "true"},
      {"gt .seven 3", "false"},
      {"gt .five 3", "true"},
      {"le .seven 0", "true"},
      {"div 1 0", "0"},
      {"pct 1 0", "0"},
      {"pct 1 4", "25"},
      {"div 1 4", "0.25"},
      {"mul 2 2.5", "5"},
      {"mul .seven 3", "0"},
      {"calcGap 3 5", "0"},
      {"calcGap 5 3", "2"},
      {"add1 .five", "6"},
      {"sub 5 7", "-2"},
      {"addF 1 0.5", "1.5"},
      {"subF 1 0.5", "0.5"},
      {"fmtFloat .nothing 2", "-"},
      {"fmtFloat .missing 2", "-"},
      {"fmtFloat .intSeven 2", "7"},
      {"fmtFloat .half 0", "2"},
      {"fmtFloat .quarter 1", "1.2"},
      {"fmtFloat .seven 2", "7"},
      {"fmtFloat 3.14159 3", "3.142"},
      {"flatEntryPathD .entry 0",
       "M10.00,1199.20 L310.00,1199.20 L310.00,1099.20 L10.00,1099.20 Z"},
      {"pointsToSvg .points 0 30 750 20 140", "405.0,125.0"},
      {"pointsToSvg .missing 0 30 750 20 140", ""},
      {"calcX 0 10 100", "15"},
      {"calcX -250 10 100", "60"},
      {"calcX 300 10 100 600", "60"},
      {"profileLabel \"Rectangular\"", "Rect Tube"},
      {"profileLabel \"Profile_IBeam\"", "I-Beam"},
      {"profileLabel \"Custom\"", "Custom"},
      {"profileLabel .missing", ""},
      {"calcX 300 10 100 0", "70"},
      {"calcY 720 10 100", "105"},
      {"printf \"%.1f\" (convPressure 90 .metric)", "6.2"},
      {"convPressure 90 .imperial", "90"},
      {"unitPressureLabel .metric", "bar"},
      {"unitPressureLabel .imperial", "PSI"},
      {"convLen 25.4 .imperial", "1"},
      {"convFeed 50.8 .imperial", "2"},
      {"convMass 1 .imperial", "2.20462262"},
      {"convMass 1 .metric", "1"},
      {"unitLenLabel .imperial", "in"},
      {"unitFeedLabel .metric", "mm/min"},
      {"unitMassLabel .imperial", "lb"},
      {"fmtLenUnit 25.4 .imperial", "1.000 in"},
      {"fmtLenUnit 12.34 .metric", "12.3 mm"},
      {"isImperial .imperial", "true"},
      {"isImperial .missing", "false"},
      {"contains \"hello\" \"ell\"", "true"},
      {"isAngle \"Angle_Iron\"", "true"},
      {"isAngle .missing", "false"},
      {"flatGridTicks 100", "[25 50 75]"},
      {"flatGridTicks -1", "[]"},
      {"flatEntryCenterX .entry", "160"},
      {"flatEntrySvgCenterY .entry 0", "1149.2"},
      {"flatEntryBboxX .entry", "10"},
      {"flatEntrySvgBboxY .entry 1000", "880"},
      {"flatEntryBboxW .entry", "300"},
      {"flatEntryBboxH .entry", "100"},
      {"flatEntryLabelSvgY .entry \"1000\"", "930"},
      {"activeStickPartCount \"s1\" 0 .sticks", "2"},
      {"activeStickPartCount \"s1\" 1 .sticks", "0"},
      {"activeStickPartCount \"s1\" -1 .sticks", "0"},
      {"activeStickPartCount \"s1\" 0 .missing", "0"},
      {"range orderedMetaBadges .meta}}{{.key}}={{.value}};{{end", "customer-id=C;b=2;"},
      {"printf \"%.2f|%d|%s\" 1.5 3 \"x\"", "1.50|3|x"},
      {"deref .five", "5"},
      {"deref .missing", "<no value>"},
      {"formatRelativeTime .missing", ""},
      {"formatRecentTimestamp 5", "5"},
      {"formatRecentTimestamp \"not a time\"", "not a time"},
      {"assetURL \"js/units.js\"", "/static/js/units.js?v=1"},
      {"toJson .meta", "{\"b\":\"2\",\"customer-id\":\"C\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.action, data), c.want) << c.action;
  }
}

// A wrong argument count must surface when the template runs, not when it is parsed, hence the
// "EXEC:" prefix.
TEST(FuncMapTest, ComparisonsTakeExactlyTwoArguments) {
  for (const char* name : {"eq", "ne", "lt", "le", "gt", "ge"}) {
    EXPECT_NE(run(std::string(name) + " 1 1 1").find("EXEC:"), std::string::npos) << name;
    EXPECT_NE(run(std::string(name) + " 1").find("EXEC:"), std::string::npos) << name;
  }
}

TEST(FuncMapTest, ToJsonStaysInertInsideScripts) {
  const web::tmpl::FuncMap funcs = buildFuncMap(nullptr);
  // No mode is passed here, unlike in run, so this covers toJson's output as it lands in a script
  // element: it is not quoted a second time.
  auto set = web::tmpl::Set::Parse({{"t", "<script>var s = {{toJson .v}};</script>"}}, funcs);
  ASSERT_TRUE(set) << set.error().message();
  const Json data = {{"v", {{"name", "</script><script>alert(1)</script>&\u2028"}}}};
  auto out = set->Execute("t", data);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "<script>var s = {\"name\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"
            "\\u0026\\u2028\"};</script>");
}

// One value that JSON cannot express empties the whole result: an infinity deep in an array turns
// the entire object into {}, not just that element. A missing value is different and gives null.
TEST(FuncMapTest, ToJsonOfValuesWithoutJSONIsEmptyObject) {
  EXPECT_EQ(toJsonText(web::tmpl::Value(std::nan(""))), "{}");
  EXPECT_EQ(toJsonText(web::tmpl::Value(Json{{"a", {1.0, INFINITY}}})), "{}");
  EXPECT_EQ(toJsonText(web::tmpl::Value::Func([](web::tmpl::Args) -> base::Result<web::tmpl::Value> { return {}; })),
            "{}");
  EXPECT_EQ(toJsonText(web::tmpl::Value()), "null");
  EXPECT_EQ(toJsonText(web::tmpl::Value("a<b")), "\"a\\u003cb\"");
}

// Sheet y grows upwards and SVG y downwards, so each y is subtracted from the sheet width: with
// 100, y 10 becomes 90.
TEST(FuncMapTest, FlatEntryPathDrawsOutlineAndHoles) {
  const Json e = {{"outline_points", Json::array({{{"x", 0}, {"y", 0}}, {{"x", 10}, {"y", 0}}, {{"x", 10}, {"y", 10}}})},
                  {"hole_paths", Json::array({Json::array({{{"x", 1}, {"y", 1}}, {{"x", 2}, {"y", 1}}}),
                                              Json::array({{{"x", 2}, {"y", 2}},
                                                           {{"x", 3}, {"y", 2}},
                                                           {{"x", 3}, {"y", 3}}})})}};
  // The first hole has only two points and encloses nothing, so it is left out. The second has
  // three and is drawn.
  EXPECT_EQ(flatEntryPathD(e, 100),
            "M0.00,100.00 L10.00,100.00 L10.00,90.00 Z M2.00,98.00 L3.00,98.00 L3.00,97.00 Z");
  // An outline of two points is no outline either, so the bounding box is drawn instead: y runs
  // from 100 - 5 = 95 up to 95 - 20 = 75.
  const Json box = {{"bbox_min_x", 5.0}, {"bbox_min_y", 5.0}, {"bbox_width", 10.0}, {"bbox_height", 20.0},
                    {"outline_points", Json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}})}};
  EXPECT_EQ(flatEntryPathD(box, 100), "M5.00,95.00 L15.00,95.00 L15.00,75.00 L5.00,75.00 Z");
}

}  // namespace
}  // namespace spindrake::server
