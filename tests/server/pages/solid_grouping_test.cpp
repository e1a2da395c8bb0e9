/*
 * Checks how solids are gathered into size groups for display, and how flat sheet entries and
 * metadata are ordered and labelled. groupSolidsByProfile turns each stock into a size text that
 * serves as the group key, so rounding decides what falls together. The flat entry tests cover the
 * area, the drawing order that follows from it, and the height of the label. All input is JSON
 * built by small helpers, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/solid_grouping.h"

namespace spindrake::server {
namespace {

using base::Json;

// The name key is left out when the name is empty, which is how a test asks for an unnamed solid.
// Features are numbered f0, f1 and so on.
Json solid(std::string id, std::string name, Json stock, int features = 0) {
  Json s = {{"id", id}, {"stock", std::move(stock)}, {"features", Json::array()}};
  if (!name.empty()) {
    s["name"] = name;
  }
  for (int i = 0; i < features; ++i) {
    s["features"].push_back(Json{{"id", "f" + std::to_string(i)}});
  }
  return s;
}

TEST(SolidGroupingTest, GroupsByFormattedSizeWithUnknownLast) {
  // Solids a and c differ in raw size and profile name, but 60.3 and 60.28 both print as 60.3mm,
  // so they share a group. Solid b has an empty profile, and its group goes to the end although b
  // comes second.
  const Json solids = Json::array({
      solid("a", "Rail", {{"profile", "Round"}, {"od", 60.3}, {"thickness", 5.5}, {"length", 1200.0}}, 3),
      solid("b", "Bolt", {{"profile", ""}}),
      solid("c", "", {{"profile", "Profile_HSS_Round"}, {"od", 60.28}, {"thickness", 5.5}}),
      solid("d", "Post", {{"profile", "Rectangular"}, {"od_x", 30.0}, {"od_y", 70.0}}),
      solid("e", "Plate", {{"profile", "Flat"}, {"thickness", 15.0}}),
  });
  const Json groups = groupSolidsByProfile(solids, 2);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0]["key"], "60.3mm OD \u00d7 5.50mm Round");
  EXPECT_EQ(groups[0]["label"], groups[0]["key"]);
  EXPECT_EQ(groups[0]["count"], 2);
  EXPECT_EQ(groups[0]["profile"], "Round");
  ASSERT_EQ(groups[0]["solids"].size(), 2u);
  EXPECT_EQ(groups[0]["solids"][0]["dimensions"], "60.3mm OD \u00d7 5.50mm");
  EXPECT_EQ(groups[0]["solids"][0]["feature_count"], 3);
  EXPECT_EQ(groups[0]["solids"][0]["length"], 1200.0);
  EXPECT_EQ(groups[0]["solids"][0]["is_selected"], false);
  // An item keeps its place in the whole list: index 2 is shown as number 3, and without a name it
  // is called Part 3. Its own profile text stays as well, while the group says Round.
  const Json& third = groups[0]["solids"][1];
  EXPECT_EQ(third["index"], 2);
  EXPECT_EQ(third["display_num"], 3);
  EXPECT_EQ(third["display_name"], "Part 3");
  EXPECT_FALSE(third.contains("name"));
  EXPECT_EQ(third["is_selected"], true);
  EXPECT_EQ(third["profile"], "Profile_HSS_Round");

  // The larger side leads, whichever of od_x and od_y holds it: 30 by 70 becomes 70 by 30.
  EXPECT_EQ(groups[1]["key"], "70mm \u00d7 30mm HSS Rect");
  EXPECT_EQ(groups[2]["key"], "15mm Flat Plate");
  EXPECT_EQ(groups[2]["solids"][0]["dimensions"], "15mm Flat");
  EXPECT_EQ(groups[3]["key"], "unknown");
  EXPECT_EQ(groups[3]["label"], "Unknown / Hardware");
  EXPECT_EQ(groups[3]["solids"][0]["dimensions"], "Unknown");
}

TEST(SolidGroupingTest, ClassificationRules) {
  struct Case {
    Json stock;
    std::string key;
    std::string dimensions;
  };
  // Sizes near a nominal inch size are named in inches: 32.0 reads as 1.25" (31.75 mm) and a
  // thickness of 3.0 as .125" (3.175 mm). A thickness of 0.05 is dropped from the text. The
  // spellings rect, RECT and Rect are one profile, and a profile without sizes falls back to a
  // plain name. The flat stock without a thickness takes 6.35 from its od values, not 100.
  const Case cases[] = {
      {{{"profile", "Square Tube"}}, "Square Tube", "Square Tube"},
      {{{"profile", "Angle"}}, "Angle Iron", "Angle"},
      {{{"profile", "Angle"}, {"od_x", 50.8}, {"od_y", 38.1}}, "2\" \u00d7 1.5\" Angle Iron", "2\" \u00d7 1.5\""},
      {{{"profile", "rect"}, {"od_x", 50.8}, {"od_y", 25.4}, {"thickness", 0.05}}, "2\" \u00d7 1\" HSS Rect",
       "2\" \u00d7 1\""},
      {{{"profile", "RECT"}, {"od_x", 50.8}, {"od_y", 25.4}, {"thickness", 3.0}},
       "2\" \u00d7 1\" \u00d7 .125\" HSS Rect", "2\" \u00d7 1\" \u00d7 .125\""},
      {{{"profile", "Rect"}}, "HSS Rectangular", "Rect"},
      {{{"profile", "Round"}}, "HSS Round", "Round"},
      {{{"profile", "Round"}, {"od", 32.0}}, "1.25\" OD Round", "1.25\" OD"},
      {{{"profile", "flat"}, {"od_y", 6.35}, {"od_x", 100.0}}, ".250\" Flat Plate", ".250\" Flat"},
      {{{"profile", "Flat"}}, "Flat Plate", "Flat"},
      {{{"profile", "C_Channel"}}, "C-Channel", "Channel"},
      {{{"profile", "W-Beam"}}, "I-Beam", "I-Beam"},
      {{{"profile", "UNKNOWN"}}, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    const Json groups = groupSolidsByProfile(Json::array({solid("x", "X", c.stock)}), 0);
    ASSERT_EQ(groups.size(), 1u) << c.stock.dump();
    EXPECT_EQ(groups[0]["key"], c.key) << c.stock.dump();
    EXPECT_EQ(groups[0]["solids"][0]["dimensions"], c.dimensions) << c.stock.dump();
  }
}

// A session shown in mm names its sizes in mm, nominal inch sizes too.
TEST(SolidGroupingTest, MillimetreLabels) {
  struct Case {
    Json stock;
    std::string key;
    std::string dimensions;
  };
  // Thickness keeps two decimals beside an outer size, so 3.175 becomes 3.18 and 1.984 becomes
  // 1.98.
  const Case cases[] = {
      {{{"profile", "RECT"}, {"od_x", 50.8}, {"od_y", 50.8}, {"thickness", 3.175}},
       "50.8mm \u00d7 50.8mm \u00d7 3.18mm HSS Rect", "50.8mm \u00d7 50.8mm \u00d7 3.18mm"},
      {{{"profile", "Round"}, {"od", 25.4}, {"thickness", 1.984}}, "25.4mm OD \u00d7 1.98mm Round", "25.4mm OD \u00d7 1.98mm"},
      {{{"profile", "Angle"}, {"od_x", 50.8}, {"od_y", 38.1}}, "50.8mm \u00d7 38.1mm Angle Iron", "50.8mm \u00d7 38.1mm"},
      {{{"profile", "flat"}, {"od_y", 6.35}, {"od_x", 100.0}}, "6.35mm Flat Plate", "6.35mm Flat"},
  };
  for (const auto& c : cases) {
    const Json groups = groupSolidsByProfile(Json::array({solid("x", "X", c.stock)}), 0, SizeLabels::Millimetres);
    ASSERT_EQ(groups.size(), 1u) << c.stock.dump();
    EXPECT_EQ(groups[0]["key"], c.key) << c.stock.dump();
    EXPECT_EQ(groups[0]["solids"][0]["dimensions"], c.dimensions) << c.stock.dump();
  }
}

TEST(SolidGroupingTest, SelectionOutsideTheListMarksNothing) {
  const Json solids = Json::array({solid("a", "", {{"profile", "Round"}}), solid("b", "", {{"profile", "Round"}})});
  // One step outside either end of the two-element list. Both rounds lack a size and share one
  // group, so groups[0] holds them both.
  for (std::int64_t selected : {-1, 2}) {
    const Json groups = groupSolidsByProfile(solids, selected);
    for (const Json& item : groups[0]["solids"]) {
      EXPECT_FALSE(item["is_selected"].get<bool>()) << selected;
    }
  }
}

Json entry(int index, Json fields) {
  fields["entry_index"] = index;
  return fields;
}

// The corners go round in order and the first is not repeated at the end, so the path is left
// open.
Json square(double x0, double y0, double side) {
  return Json::array({{{"x", x0}, {"y", y0}},
                      {{"x", x0 + side}, {"y", y0}},
                      {{"x", x0 + side}, {"y", y0 + side}},
                      {{"x", x0}, {"y", y0 + side}}});
}

TEST(SolidGroupingTest, FlatEntriesSortLargestFirstThenByIndex) {
  // Areas 100.0005 and 100 are within the tolerance: index order decides.
  const Json near = Json::array({entry(5, {{"bbox_width", 10.0}, {"bbox_height", 10.00005}}),
                                 entry(2, {{"bbox_width", 10.0}, {"bbox_height", 10.0}})});
  const Json sorted = sortFlatEntriesForSvg(near);
  EXPECT_EQ(sorted[0]["entry_index"], 2);
  EXPECT_EQ(sorted[1]["entry_index"], 5);
  EXPECT_EQ(near[0]["entry_index"], 5) << "the caller's list keeps its order";

  // A triangle's polygon area counts even with a larger box.
  const Json triangle = entry(0, {{"outline_points", Json::array({{{"x", 0}, {"y", 0}},
                                                                   {{"x", 10}, {"y", 0}},
                                                                   {{"x", 0}, {"y", 10}}})},
                                  {"bbox_width", 100.0},
                                  {"bbox_height", 100.0}});
  EXPECT_DOUBLE_EQ(flatEntryOuterArea(triangle), 50);
  // The second entry has neither outline nor box, so its area is length times width, 20 x 5 = 100,
  // which puts it ahead of the triangle's 50.
  const Json mixed = Json::array({triangle, entry(1, {{"length", 20.0}, {"width", 5.0}})});
  EXPECT_EQ(sortFlatEntriesForSvg(mixed)[0]["entry_index"], 1);
  EXPECT_TRUE(sortFlatEntriesForSvg(Json::array()).empty());
  EXPECT_TRUE(sortFlatEntriesForSvg(Json()).is_array());
}

TEST(SolidGroupingTest, FlatEntryLabelMovesOffHoles) {
  // Part 0..100 square; centre (50, 50).
  struct Case {
    const char* name;
    Json holes;
    double sheet;
    double want;
  };
  // The label normally sits at the part's centre, y = 50, and the result is sheet height minus y;
  // a sheet of 0 means 1219.2. When a hole covers the centre, the label moves to the middle of the
  // wider band left over. A hole from 20 to 60 leaves 20 below and 40 above, so y = 80 and the
  // result is 920. A hole from 35 to 95 leaves 35 below and 5 above, so y = 17.5 and the result is
  // 982.5.
  const Case cases[] = {
      {"no hole, default sheet", Json::array(), 0, 1219.2 - 50},
      {"hole below the centre band: wider band above", Json::array({square(40, 20, 40)}), 1000, 1000 - 80},
      {"hole above: wider band below", Json::array({square(40, 35, 60)}), 1000, 1000 - 17.5},
      {"hole fills the part: stays", Json::array({square(0, 0.5, 99.6)}), 1000, 1000 - 50},
      {"centre outside the hole", Json::array({square(0, 0, 10)}), 1000, 1000 - 50},
      {"two-point path is skipped", Json::array({Json::array({{{"x", 0}, {"y", 0}}, {{"x", 100}, {"y", 100}}})}),
       1000, 1000 - 50},
  };
  for (const auto& c : cases) {
    const Json e = entry(0, {{"outline_points", square(0, 0, 100)},
                             {"bbox_min_x", 0.0},
                             {"bbox_min_y", 0.0},
                             {"bbox_width", 100.0},
                             {"bbox_height", 100.0},
                             {"hole_paths", c.holes}});
    EXPECT_NEAR(flatEntryLabelSvgY(e, c.sheet), c.want, 1e-9) << c.name;
  }
}

TEST(SolidGroupingTest, MetaBadgesLeadKeysThenSorted) {
  // Keys and values are trimmed, and an entry whose value is then empty gives no badge.
  // customer-name leads although alpha sorts before it; alpha and zeta follow in sorted order.
  const Json meta = {{"zeta", "1"},       {"customer-name", "ACME"}, {" alpha ", " x "},
                     {"invoice-id", "  "}, {" customer-id ", "C1"},   {"blank", " "}};
  const auto badges = orderedMetaBadges(meta);
  // Copied into pairs so that one comparison covers keys, values, order and number of badges.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& b : badges) {
    got.emplace_back(b.Key, b.Value);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"customer-name", "ACME"}, {"alpha", "x"}, {"zeta", "1"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(orderedMetaBadges(Json()).empty());
  EXPECT_TRUE(orderedMetaBadges(Json::object()).empty());
}

}  // namespace
}  // namespace spindrake::server
