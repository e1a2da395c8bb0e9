/*
 * Checks how session settings, a solid and its optional pack part are turned into the input for
 * one line of a bill of materials. The first tests cover the settings and the rule that separates
 * drag scribing from cutting; the next ones use both rules' results to check cut length, pierces,
 * times and dimensions. Small helpers build features, stock and pack parts, so a case states just
 * the fields that matter to it. No engine is needed: the one test of the whole session plan passes
 * a null client.
 */
#include "shopbridge/bom_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace spindrake::shopbridge {
namespace {

using base::Json;
using vexoapi::FeatureDetail;
using vexoapi::PackPartDetail;
using vexoapi::SolidDetail;

TEST(ExtractBOMSessionSettings, ReadsNumbersOnlyAndFallsBack) {
  struct Case {
    std::string name;
    Json settings;
    std::string material;
    double feed, pierce;
  };
  // The fallbacks are "Mild Steel", 2500 mm/min and 0.5 s. A zero feed rate falls back because it
  // cannot serve as a divisor, while a zero pierce time is a valid value and stays 0. Text is
  // trimmed, and a blank cut_material gives way to material.
  const std::vector<Case> cases = {
      {"none", Json(), "Mild Steel", 2500, 0.5},
      {"not an object", Json::array({1, 2}), "Mild Steel", 2500, 0.5},
      {"given", {{"material", " A36 "}, {"feed_rate", 3200.5}, {"pierce_time_seconds", 0.8}}, "A36", 3200.5, 0.8},
      {"integers", {{"feed_rate", 3000}, {"pierce_time_seconds", 1u}}, "Mild Steel", 3000, 1},
      {"zero feed and pierce", {{"feed_rate", 0}, {"pierce_time_seconds", 0}}, "Mild Steel", 2500, 0},
      {"negative pierce", {{"pierce_time_seconds", -1}}, "Mild Steel", 2500, 0.5},
      {"numbers as text", {{"feed_rate", "3000"}, {"pierce_time_seconds", "1"}}, "Mild Steel", 2500, 0.5},
      {"not a number", {{"feed_rate", std::nan("")}, {"pierce_time_seconds", std::nan("")}}, "Mild Steel", 2500,
       0.5},
      {"cut material first", {{"cut_material", "304 SS"}, {"material", "A36"}}, "304 SS", 2500, 0.5},
      {"blank cut material", {{"cut_material", "  "}, {"material", "A36"}}, "A36", 2500, 0.5},
      {"material not text", {{"material", 7}}, "Mild Steel", 2500, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BOMSessionSettings s = ExtractBOMSessionSettings(c.settings);
    EXPECT_EQ(s.Material, c.material);
    EXPECT_EQ(s.FeedRateMmPerMin, c.feed);
    EXPECT_EQ(s.PierceTimeSec, c.pierce);
  }
}

// An absent planned length differs from a planned 0 in the data, so the default is nullopt rather
// than 0.
FeatureDetail Feature(bool enabled, std::string type, std::string mode = "", double raw = 0,
                      std::optional<double> planned = std::nullopt) {
  FeatureDetail f;
  f.Enabled = enabled;
  f.Type = std::move(type);
  f.ScribeMode = std::move(mode);
  f.RawCutLengthMm = raw;
  f.PlannedCutLengthMm = planned;
  return f;
}

// The scribe mode makes this a drag scribe feature, so even an enabled label adds no cut length
// and no pierce.
FeatureDetail Label(bool enabled, std::string origin, std::string text) {
  FeatureDetail f = Feature(enabled, "scribe", "scribe");
  f.ScribeOrigin = std::move(origin);
  f.LabelText = std::move(text);
  return f;
}

// A mode that is set decides alone, ignoring case and outer spaces; the type is looked at when the
// mode is empty. That is why type "scribe" with mode "cut" counts as cutting.
TEST(IsDragScribeFeature, ModeThenType) {
  EXPECT_TRUE(IsDragScribeFeature(Feature(true, "hole", " MARK ")));
  EXPECT_TRUE(IsDragScribeFeature(Feature(true, "hole", "scribe")));
  EXPECT_TRUE(IsDragScribeFeature(Feature(true, " Scribe ")));
  EXPECT_FALSE(IsDragScribeFeature(Feature(true, "hole")));
  EXPECT_FALSE(IsDragScribeFeature(Feature(true, "scribe", "cut")));
  EXPECT_FALSE(IsDragScribeFeature(Feature(true, "scribe", "plasma_mark")));
}

TEST(BuildBOMPartInput, CutLengthPiercesPartCodeAndTimes) {
  SolidDetail solid;
  solid.ID = " s1 ";
  solid.Name = " Bracket ";
  solid.Stock.Profile = "Round";
  solid.Stock.OuterDiameter = 48.3;
  solid.Features = std::vector<FeatureDetail>{
      Feature(true, "hole", "", 120, 0),         // planned 0: the raw length counts
      Feature(true, "notch", "", 0),             // no length, still a pierce
      Label(false, "AUTO_PART_LABEL", " P-7 "),  // disabled, but names the part
      Label(true, "auto_part_label", "P-8"),     // a later label is ignored
      Feature(true, "hole", "MARK", 500),        // a mark pass cuts nothing
      Feature(true, "Scribe", "", 500),
      Feature(false, "hole", "", 500),
      Feature(true, "endCut", "", 999, 880),
      Feature(true, "hole", "", std::nan(""), std::numeric_limits<double>::infinity()),
  };
  auto in = BuildBOMPartInput(nullptr, "A36", 2500, 0.5, solid);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->SolidID, "s1");
  EXPECT_EQ(in->PartName, "Bracket");
  EXPECT_EQ(in->PartCode, "P-7");
  EXPECT_EQ(in->Material, "A36");
  EXPECT_EQ(in->Quantity, 1);
  // 120 from the first hole plus the planned 880 of the end cut, which goes before its raw 999.
  // The notch and the hole with a NaN raw and infinite planned length add 0.
  EXPECT_DOUBLE_EQ(in->CutLengthMm, 1000);
  // The first hole, the notch, the end cut and the hole without a usable length; the disabled and
  // the scribed features are left out.
  EXPECT_EQ(in->PierceCount, 4);
  // 1000 mm at 2500 mm/min is 0.4 min, or 24 s; the four pierces at 0.5 s bring the runtime to 26
  // s.
  EXPECT_DOUBLE_EQ(in->ArcOnTimeSec, 24);
  EXPECT_DOUBLE_EQ(in->EstimatedRuntimeSec, 26);

  // A feed rate of 0 gives an arc time of 0 instead of a division by zero.
  EXPECT_EQ(BuildBOMPartInput(nullptr, "A36", 0, 0.5, solid)->ArcOnTimeSec, 0);
  // The profile has to match a known name: "Round" and "tube" are accepted in these tests, but the
  // two words together yield no input.
  solid.Stock.Profile = "round tube";
  EXPECT_FALSE(BuildBOMPartInput(nullptr, "A36", 2500, 0.5, solid));
}

TEST(BuildBOMPartInput, DimensionsFromStockAndPackPart) {
  struct Case {
    std::string name;
    vexoapi::StockDetail stock;
    std::optional<PackPartDetail> pack;
    std::string solidName;
    // expected
    std::string partName;
    double thickness, length, width, height, od, flange;
    std::int64_t qty;
    std::optional<double> netArea;
  };
  auto stock = [](std::string profile) {
    vexoapi::StockDetail s;
    s.Profile = std::move(profile);
    return s;
  };
  auto pack = [](std::string name, double length, double width, double thickness, std::int64_t qty) {
    PackPartDetail p;
    p.Name = std::move(name);
    p.Length = length;
    p.Width = width;
    p.Thickness = thickness;
    p.Quantity = qty;
    return p;
  };
  vexoapi::StockDetail flatY = stock("Flat");
  flatY.OuterDiameterY = 300;
  flatY.NetFlatAreaMm2 = 5000;
  vexoapi::StockDetail flatOD = stock("plate");
  flatOD.OuterDiameter = 80;
  vexoapi::StockDetail flatBare = stock("sheet");
  // A total length of 0 counts as not given, so the pack part's 640 is expected in its place.
  flatBare.TotalLength = 0;
  vexoapi::StockDetail roundX = stock("tube");
  roundX.OuterDiameterX = 48.3;
  roundX.WallThickness = 0;  // given, so kept even at 0
  roundX.TotalLength = 900;
  vexoapi::StockDetail beam = stock("ibeam");
  beam.OuterDiameterX = 100;
  beam.OuterDiameterY = 200;
  vexoapi::StockDetail beamU = beam;
  beamU.UAxisDimension = 120;
  vexoapi::StockDetail rect = stock("rect");
  rect.OuterDiameterX = 50;
  rect.OuterDiameterY = 30;
  rect.CornerRadius = 4;
  // Set to show that the u axis sets a flange for an i-beam but not for a rectangular profile.
  rect.UAxisDimension = 77;

  // The part name comes from the solid, then from the pack part if that is blank, then from the
  // solid's id, as in the round case that ends up as "s". A pack quantity of 0 becomes 1, the same
  // as having no pack part.
  const std::vector<Case> cases = {
      {"flat width from od_y", flatY, std::nullopt, "F", "F", 0, 0, 300, 300, 0, 0, 1, 5000},
      {"flat width from od", flatOD, std::nullopt, "F", "F", 0, 0, 80, 0, 80, 0, 1, std::nullopt},
      {"flat from the pack part", flatBare, pack("packed", 640, 410, 6, 7), " ", "packed", 6, 640, 410, 0, 0, 0, 7,
       std::nullopt},
      {"round od from od_x", roundX, pack("", 0, 0, 5, 0), "", "s", 0, 900, 48.3, 0, 48.3, 0, 1, std::nullopt},
      {"i-beam flange from the width", beam, std::nullopt, "B", "B", 0, 0, 100, 200, 0, 100, 1, std::nullopt},
      {"i-beam flange from the u axis", beamU, std::nullopt, "B", "B", 0, 0, 100, 200, 0, 120, 1, std::nullopt},
      {"rectangular has no flange", rect, std::nullopt, "R", "R", 0, 0, 50, 30, 0, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SolidDetail solid;
    solid.ID = "s";
    solid.Name = c.solidName;
    solid.Stock = c.stock;
    // A null pointer stands for a solid that has no pack part.
    auto in = BuildBOMPartInput(c.pack ? &*c.pack : nullptr, "", 2500, 0.5, solid);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->PartName, c.partName);
    EXPECT_EQ(in->ThicknessMm, c.thickness);
    EXPECT_EQ(in->LengthMm, c.length);
    EXPECT_EQ(in->WidthMm, c.width);
    EXPECT_EQ(in->HeightMm, c.height);
    EXPECT_EQ(in->OuterDiameterMm, c.od);
    EXPECT_EQ(in->FlangeWidthMm, c.flange);
    EXPECT_EQ(in->CornerRadiusMm, c.stock.CornerRadius.value_or(0));
    EXPECT_EQ(in->Quantity, c.qty);
    // Compares the optionals themselves, so a missing net area must stay missing and not turn into
    // 0.
    EXPECT_EQ(in->NetAreaMm2, c.netArea);
    EXPECT_EQ(in->Profile, c.stock.Profile);
  }
}

TEST(BuildSessionBOMJobPlanWithDetail, NeedsAClient) {
  auto plan = BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), nullptr, "p", {}, "", "");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "CAM client is nil");
}

}  // namespace
}  // namespace spindrake::shopbridge
