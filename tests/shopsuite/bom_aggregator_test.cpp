/*
 * Checks how AggregateBOMJobPlan turns part lines into a job plan: it groups parts that share a
 * profile key, cuts tubes from bars and plates from sheets, and weighs what is used and what is
 * left over. Tube and Plate build the inputs, and each test calls the planner afresh, so no state
 * passes between tests. Expected figures are worked out by hand in tables, while the random test
 * recounts the bars with naiveFFD, a plain piece-by-piece model of the same packing. The last two
 * tests cover the naming of profiles, keys and labels, and the densities behind the weights.
 */
#include "shopsuite/bom_aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shopsuite/bom_json.h"

namespace spindrake::shopsuite {
namespace {

// A 450 mm² section of mild steel weighs 450 × 1e-9 × 7850 = 0.0035325 kg per mm, so a full 6096
// mm bar weighs 21.53412 kg. The expected bar weights rest on this. NetVolumeMm3 stays unset, so
// utilization is 0 unless a test fills it in.
BOMPartInput Tube(std::string id, double length, std::int64_t qty, std::string material = "Mild Steel") {
  BOMPartInput p;
  p.SolidID = std::move(id);
  p.PartName = p.SolidID;
  p.Profile = "tube";
  p.Material = std::move(material);
  p.OuterDiameterMm = 50.8;
  p.ThicknessMm = 3.175;
  p.LengthMm = length;
  p.Quantity = qty;
  p.CrossSectionAreaMm2 = 450;
  return p;
}

// Material is left unset, which the plan counts as mild steel. A width and length of 0 give the
// plate no bounding area, which is how the flat stock test reaches the net areas.
BOMPartInput Plate(std::string id, double width, double length, std::int64_t qty) {
  BOMPartInput p;
  p.SolidID = std::move(id);
  p.PartName = p.SolidID;
  p.Profile = "plate";
  p.ThicknessMm = 3;
  p.WidthMm = width;
  p.LengthMm = length;
  p.Quantity = qty;
  return p;
}

TEST(AggregateBOMJobPlan, BarsByFirstFitDecreasing) {
  struct Case {
    std::string name;
    std::vector<BOMPartInput> parts;
    double bar;
    std::int64_t bars;
    double gross, remnant, utilization;
  };
  // The net weight is 450 × 7000 × 1e-9 × 7850 = 24.7275 kg. Against a single bar of 21.53412 kg
  // that would be about 115 %, hence the cap at 100; with a second bar for the short piece it is
  // 24.7275 / 43.06824 = 57.4147 %.
  BOMPartInput heavy = Tube("long", 7000, 1);
  heavy.NetVolumeMm3 = 450 * 7000;
  // In the first case the bars take 3 × 2000, then 2000 + 2 × 1500, then 1500. The kept leftovers
  // are 1096 + 4596 = 5692 mm, or 20.10699 kg. A piece longer than the bar is charged as one bar
  // and leaves no remnant.
  const std::vector<Case> cases = {
      // Leftovers 96, 1096 and 4596 mm; 96 is too short to keep.
      {"mixed lengths", {Tube("a", 2000, 4), Tube("b", 1500, 3)}, 0, 3, 64.60236, 20.10699, 0},
      {"a piece longer than the bar takes one alone", {heavy, Tube("short", 100, 1)}, 6096, 2, 43.06824,
       21.18087, 57.41470},
      {"net above gross is capped", {heavy}, 6096, 1, 21.53412, 0, 100},
      {"quantity below one counts once", {Tube("a", 2000, 0), Tube("b", 2000, -3)}, 6096, 1, 21.53412, 7.40412,
       0},
      {"a bar below 1 mm is raised to 1", {Tube("a", 2, 2)}, 0.5, 2, 0.007065, 0, 0},
      {"a negative bar takes the default", {Tube("a", 3048, 2)}, -5, 1, 21.53412, 0, 0},
      {"an infinite bar takes the default", {Tube("a", 3048, 3)}, std::numeric_limits<double>::infinity(), 2,
       43.06824, 10.76706, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BOMJobPlan plan = AggregateBOMJobPlan("job", c.parts, {}, c.bar, 0, 0);
    // Must stop the test on failure, because Batches[0] is read next.
    ASSERT_EQ(plan.Batches.size(), 1u);
    const BOMProfileBatch& b = plan.Batches[0];
    EXPECT_EQ(b.StockCount, c.bars);
    EXPECT_NEAR(b.GrossWeightKg, c.gross, 1e-4);
    EXPECT_NEAR(b.ReusableRemnantWeightKg, c.remnant, 1e-4);
    EXPECT_NEAR(b.UtilizationPercent, c.utilization, 1e-4);
  }
}

// First fit decreasing one piece at a time, as the plan must count bars.
std::vector<double> naiveFFD(std::vector<double> pieces, double bar) {
  // The order decides the count. With a bar of 10, the pieces 3, 3, 7, 7 taken in rising order
  // need three bars, but in falling order 7 + 3 and 7 + 3 need two.
  std::sort(pieces.begin(), pieces.end(), std::greater<>());
  std::vector<double> bars;
  for (double a : pieces) {
    bool placed = false;
    for (double& r : bars) {
      // The tolerance lets a piece fit where repeated subtraction left the rest a hair too short,
      // as lengths in thirds can do. The clamp then keeps that rest from going below zero.
      if (a <= r + 1e-9) {
        r = std::max(0.0, r - a);
        placed = true;
        break;
      }
    }
    if (!placed) {
      // A piece longer than the bar also ends here; its rest is clamped to 0, so no later piece
      // joins it.
      bars.push_back(std::max(0.0, bar - a));
    }
  }
  return bars;
}

TEST(AggregateBOMJobPlan, BarCountsMatchPieceByPieceFirstFit) {
  // The fixed seed lets a failing round be run again.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const double bar = 500 + static_cast<double>(rng() % 6000);
    std::vector<BOMPartInput> parts;
    std::vector<double> pieces;
    const int kinds = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < kinds; ++k) {
      // Whole, half and odd lengths, some longer than the bar.
      const double length = static_cast<double>(1 + rng() % 7000) / (rng() % 2 == 0 ? 1.0 : 3.0);
      const std::int64_t qty = 1 + static_cast<std::int64_t>(rng() % 40);
      parts.push_back(Tube("s" + std::to_string(k), length, qty));
      // One entry for each piece keeps quantities out of the model; a round has at most 6 × 40 =
      // 240 pieces.
      pieces.insert(pieces.end(), static_cast<size_t>(qty), length);
    }
    const std::vector<double> bars = naiveFFD(pieces, bar);
    double reusable = 0;
    for (double r : bars) {
      // Shorter rests are scrap and add nothing to the remnant weight, so this limit has to agree
      // with the planner's.
      if (r >= 300) {
        reusable += r;
      }
    }
    BOMJobPlan plan = AggregateBOMJobPlan("j", parts, {}, bar, 0, 0);
    ASSERT_EQ(plan.Batches.size(), 1u);
    ASSERT_EQ(plan.Batches[0].StockCount, static_cast<std::int64_t>(bars.size())) << "round " << round;
    // This comparison allows only a few units in the last place, so the rests must agree almost
    // bit for bit, not just roughly.
    ASSERT_DOUBLE_EQ(plan.Batches[0].ReusableRemnantWeightKg, 450 * reusable * 1e-9 * 7850) << "round " << round;
  }
}

TEST(AggregateBOMJobPlan, FlatStockBySheetArea) {
  struct Case {
    std::string name;
    std::vector<BOMPartInput> parts;
    std::int64_t sheets;
    double gross, remnant;
  };
  // These two parts need 3 × 1.5e6 + 0.9e6 = 5.4e6 mm², or 1.82 sheets, which rounds up to 2. The
  // leftover of 545,794.56 mm² is above 15 % of one sheet (445,934.59 mm²), so it is kept.
  BOMPartInput byNetFlat = Plate("net-flat", 0, 0, 3);
  byNetFlat.NetFlatAreaMm2 = 1.5e6;
  BOMPartInput byNetArea = Plate("net-area", 0, 0, 1);
  byNetArea.NetFlatAreaMm2 = std::numeric_limits<double>::infinity();  // counts as none
  byNetArea.NetAreaMm2 = 0.9e6;
  constexpr double kSheet = 2438.4 * 1219.2;
  const auto weight = [](double areaMm2) { return 3 * areaMm2 * 1e-9 * 7850; };
  // The second case uses 2,880,000 mm² and leaves 92,897.28 mm², about 3 % of a sheet, so its
  // remnant is 0.
  const std::vector<Case> cases = {
      // 2,000,000 of 2,972,897.28 mm²: the leftover is more than 15 % of a sheet.
      {"ten plates", {Plate("p", 500, 400, 10)}, 1, weight(kSheet), weight(kSheet - 2e6)},
      {"a small leftover is not kept", {Plate("p", 2400, 1200, 1)}, 1, weight(kSheet), 0},
      {"net areas when no part has a bounding area", {byNetFlat, byNetArea}, 2, weight(2 * kSheet),
       weight(2 * kSheet - 5.4e6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BOMJobPlan plan = AggregateBOMJobPlan("job", c.parts, {}, 0, 0, 0);
    ASSERT_EQ(plan.Batches.size(), 1u);
    const BOMProfileBatch& b = plan.Batches[0];
    EXPECT_EQ(b.StockCount, c.sheets);
    EXPECT_DOUBLE_EQ(b.StockLengthMm, 2438.4);
    EXPECT_DOUBLE_EQ(b.StockWidthMm, 1219.2);
    EXPECT_NEAR(b.GrossWeightKg, c.gross, 1e-9);
    EXPECT_NEAR(b.ReusableRemnantWeightKg, c.remnant, 1e-9);
  }
  // A literal figure backs up the table, whose expected weights all come from the same lambda.
  EXPECT_NEAR(AggregateBOMJobPlan("", {Plate("p", 500, 400, 10)}, {}, 0, 0, 0).Batches[0].GrossWeightKg, 70.0117,
              1e-4);
}

// One job mixes lines that must merge with lines that must not: a and b share a batch although
// their walls and material texts differ, alu is split off by its material alone, and odd is
// dropped.
TEST(AggregateBOMJobPlan, GroupsLinesAndTotals) {
  BOMPartInput a = Tube(" a ", 2000, 2, "Mild Steel");
  a.PartName = " Zeta ";
  a.PartCode = "  ";
  a.CutLengthMm = 100;
  a.PierceCount = 3;
  a.EstimatedRuntimeSec = 10;
  a.ArcOnTimeSec = 4;
  a.NetVolumeMm3 = 1e6;
  BOMPartInput b = Tube("b", 1500, 1, "");
  b.ThicknessMm = 3.2;  // rounds to the same 3.2 mm wall
  b.PartName = "";
  b.PartCode = " B-1 ";
  // Negative counts and lengths are taken as 0, so they cannot lower the job totals below what a
  // contributes.
  b.PierceCount = -2;
  b.CutLengthMm = -5;
  BOMPartInput odd = Tube("odd", 900, 5);
  odd.Profile = "round tube";  // not a profile name the plan knows
  BOMPartInput steelAlu = Tube("alu", 1000, 1, "Aluminum 6061");
  BOMPartInput channel = Tube("ch", 1000, 1);
  channel.Profile = "C-Channel";
  channel.HeightMm = 100;
  channel.WidthMm = 50;
  ManualBOMLineItem bolt;
  bolt.PartName = "Bolt";
  bolt.Quantity = 24;

  BOMJobPlan plan = AggregateBOMJobPlan("  Job 7 ", {a, odd, Plate("p", 500, 400, 10), b, steelAlu, channel}, {bolt},
                                        0, 0, 0);
  EXPECT_EQ(plan.JobName, "Job 7");
  ASSERT_EQ(plan.ManualItems.size(), 1u);
  // Batches are sorted by key and numbered afterwards: the channel comes last in the input but is
  // batch_1.
  std::vector<std::string> keys, ids;
  for (const auto& batch : plan.Batches) {
    keys.push_back(batch.ProfileKey);
    ids.push_back(batch.BatchID);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"channel|h=100|w=50|t=3.2|mat=mild_steel", "flat|t=3|mat=mild_steel",
                                            "round|od=50.8|t=3.2|mat=aluminum_6061",
                                            "round|od=50.8|t=3.2|mat=mild_steel"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"batch_1", "batch_2", "batch_3", "batch_4"}));

  const BOMProfileBatch& steel = plan.Batches[3];
  EXPECT_EQ(steel.Profile, "round");
  EXPECT_EQ(steel.DisplayLabel, "Round Tube \u00D850.8 \u00D7 3.2 mm (Mild Steel)");
  EXPECT_EQ(steel.Material, "Mild Steel");
  // The batch reports the wall as given for a, not the rounded 3.2 that the key and label use.
  EXPECT_DOUBLE_EQ(steel.ThicknessMm, 3.175);
  EXPECT_EQ(steel.PartCount, 2);
  EXPECT_EQ(steel.TotalQuantity, 3);
  ASSERT_EQ(steel.Parts.size(), 2u);
  // By part name, byte-wise: "Zeta" before "b" (named by its solid id).
  EXPECT_EQ(steel.Parts[0].PartName, "Zeta");
  EXPECT_EQ(steel.Parts[0].SolidID, "a");
  EXPECT_EQ(steel.Parts[0].PartCode, std::nullopt);
  // Line figures are the per-piece values times the quantity: 3 pierces × 2, 100 mm × 2, 10 s × 2.
  EXPECT_EQ(steel.Parts[0].PierceCount, 6);
  EXPECT_DOUBLE_EQ(steel.Parts[0].CutLengthMm, 200);
  EXPECT_DOUBLE_EQ(steel.Parts[0].EstimatedRuntimeSec, 20);
  EXPECT_DOUBLE_EQ(steel.Parts[0].ArcOnTimeSec, 8);
  EXPECT_DOUBLE_EQ(steel.Parts[0].UnitNetWeightKg, 7.85);
  EXPECT_DOUBLE_EQ(steel.Parts[0].TotalNetWeightKg, 15.7);
  EXPECT_EQ(steel.Parts[1].PartName, "b");
  EXPECT_EQ(steel.Parts[1].PartCode, "B-1");
  EXPECT_EQ(steel.Parts[1].PierceCount, 0);
  EXPECT_EQ(steel.Parts[1].CutLengthMm, 0);
  // 2 × 2000 + 1500 = 5500 mm fits one default bar.
  EXPECT_EQ(steel.StockCount, 1);
  EXPECT_NEAR(steel.UtilizationPercent, 15.7 / steel.GrossWeightKg * 100, 1e-9);

  // The odd line and its five pieces are counted nowhere, and neither are the 24 bolts, which stay
  // in ManualItems.
  EXPECT_EQ(plan.TotalParts, 5);
  EXPECT_EQ(plan.TotalQuantity, 1 + 10 + 1 + 3);
  EXPECT_EQ(plan.TotalPierces, 6);
  EXPECT_DOUBLE_EQ(plan.TotalCutLengthMm, 200);
  double gross = 0, net = 0;
  for (const auto& batch : plan.Batches) {
    gross += batch.GrossWeightKg;
    net += batch.NetWeightKg;
  }
  EXPECT_DOUBLE_EQ(plan.TotalGrossWeightKg, gross);
  EXPECT_DOUBLE_EQ(plan.TotalNetWeightKg, net);
  EXPECT_NEAR(plan.OverallUtilizationPercent, net / gross * 100, 1e-9);
}

// Empty lists must be written as [] and not null, optional fields without a value are left out of
// the manual item, and utilization is 0 although there is no gross weight to divide by.
TEST(AggregateBOMJobPlan, EmptyPlanKeepsTheManualItems) {
  ManualBOMLineItem bolt;
  bolt.ID = "manual_1";
  bolt.PartName = "Bolt";
  bolt.Quantity = 2;
  BOMJobPlan plan = AggregateBOMJobPlan("j", {}, {bolt}, 0, 0, 0);
  auto json = vexoapi::MarshalJSON(plan);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"job_name":"j","batches":[],"manual_items":[{"id":"manual_1","part_name":"Bolt","material":"",)"
            R"("quantity":2,"unit_price":0}],"total_parts":0,"total_quantity":0,"total_pierces":0,)"
            R"("total_cut_length_mm":0,"total_runtime_sec":0,"total_arc_on_sec":0,"total_gross_weight_kg":0,)"
            R"("total_net_weight_kg":0,"total_reusable_remnant_weight_kg":0,"overall_utilization_percent":0})");
  EXPECT_EQ(*vexoapi::MarshalJSON(AggregateBOMJobPlan("", {}, {}, 0, 0, 0).ManualItems), "[]");
}

// With 1e15 pieces the plan cannot visit them one by one, so equal pieces have to be packed in
// bulk with the same result as first fit.
TEST(AggregateBOMJobPlan, HugeQuantitiesStayBounded) {
  BOMPartInput many = Tube("many", 2000, 1'000'000'000'000'000);
  many.PierceCount = 1'000'000;
  BOMPartInput few = Tube("few", 1500, 5);
  BOMPartInput tiny = Tube("tiny", 1e-6, 3);
  // 1e15 pieces at three to a bar fill 333,333,333,333,333 bars and leave one piece for another.
  // That bar still has 4096 mm, room for two of the 1500 mm pieces, and the remaining three open
  // one more bar.
  BOMJobPlan plan = AggregateBOMJobPlan("j", {many, few}, {}, 6096, 0, 0);
  ASSERT_EQ(plan.Batches.size(), 1u);
  const BOMProfileBatch& b = plan.Batches[0];
  // Three 2000 mm pieces to a bar; the 1500 mm pieces go into new bars (four to a bar).
  EXPECT_EQ(b.StockCount, 333'333'333'333'334 + 1);
  // Parts are sorted by name, so index 1 is "many". Its 1e6 × 1e15 = 1e21 pierces exceed the
  // 64-bit range and are held at the maximum instead of wrapping.
  EXPECT_EQ(b.Parts[1].PierceCount, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(b.TotalQuantity, 1'000'000'000'000'005);

  // A sliver of 1e-6 mm is longer than the 1e-9 fitting tolerance, so it must not slip into a bar
  // whose rest is 0.
  BOMJobPlan slivers = AggregateBOMJobPlan("j", {tiny, Tube("t2", 6096, 1)}, {}, 6096, 0, 0);
  // The full-length piece leaves nothing; the slivers need a bar of their own.
  EXPECT_EQ(slivers.Batches[0].StockCount, 2);
}

TEST(ProfileKeyAndLabel, EveryProfile) {
  struct Case {
    std::string profile;
    double w, h, od, cr, fw, t;
    std::string material;
    std::string key, label;
  };
  // Sizes are rounded to one decimal and negative ones become 0, so 25.04 gives 25, 6.35 gives 6.4
  // and 0.04 gives 0. A round tube without a diameter does not borrow its width, while an I-beam
  // without a flange width does. The corner radius appears in the key but not in the label.
  const std::vector<Case> cases = {
      {"tube", 0, 0, 50.8, 0, 0, 3.175, "Mild Steel", "round|od=50.8|t=3.2|mat=mild_steel",
       "Round Tube \u00D850.8 \u00D7 3.2 mm (Mild Steel)"},
      {"PROFILE-HSS-ROUND", 48.3, 0, 0, 0, 0, 2, " ", "round|od=0|t=2|mat=mild_steel",
       "Round Tube \u00D80 \u00D7 2 mm (Mild Steel)"},
      {"Rect", 50, 25.04, 0, 4, 0, 6.35, "304 Stainless", "rectangular|w=50|h=25|cr=4|t=6.4|mat=304_stainless",
       "Rect HSS 50 \u00D7 25 \u00D7 6.4 mm (304 Stainless)"},
      {"angle", 40, 30, 0, 0, 0, 5, "", "angle_iron|w=40|h=30|t=5|mat=mild_steel",
       "Angle 40 \u00D7 30 \u00D7 5 mm (Mild Steel)"},
      {"h-beam", 100, 200, 0, 0, 0, 8, "", "i_beam|h=200|fw=100|t=8|mat=mild_steel",
       "I-Beam 200 \u00D7 100 \u00D7 8 mm (Mild Steel)"},
      {"ibeam", 100, 200, 0, 0, 120, 8, "", "i_beam|h=200|fw=120|t=8|mat=mild_steel",
       "I-Beam 200 \u00D7 120 \u00D7 8 mm (Mild Steel)"},
      {"channel", 50, 100, 0, 0, 0, 0.04, "", "channel|h=100|w=50|t=0|mat=mild_steel",
       "Channel 100 \u00D7 50 \u00D7 0 mm (Mild Steel)"},
      {"sheet", 0, 0, 0, 0, 0, -3, "Aluminium", "flat|t=0|mat=aluminium", "Flat Plate 0 mm (Aluminium)"},
      {"round tube", 0, 0, 0, 0, 0, 3, "Brass", "unknown|mat=brass", "Unknown (Brass)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    BOMPartInput p;
    p.Profile = c.profile;
    p.WidthMm = c.w;
    p.HeightMm = c.h;
    p.OuterDiameterMm = c.od;
    p.CornerRadiusMm = c.cr;
    p.FlangeWidthMm = c.fw;
    p.ThicknessMm = c.t;
    p.Material = c.material;
    EXPECT_EQ(ProfileKey(p), c.key);
    EXPECT_EQ(DisplayLabel(p), c.label);
  }
}

TEST(ProfilesAndMaterials, NamesDensitiesAndWeights) {
  // Case, outer blanks, a "profile" prefix and the choice of dash or underscore do not matter, but
  // a blank inside the name does: "round tube" is unknown.
  const std::vector<std::pair<std::string, std::string>> profiles = {
      {"Square", "rectangular"}, {" hss-rect ", "rectangular"}, {"Pipe", "round"},   {"L-Angle", "angle_iron"},
      {"profile_i_beam", "i_beam"}, {"Plate", "flat"},          {"PROFILE_FLAT", "flat"}, {"c_channel", "channel"},
      {"round tube", "unknown"},  {"", "unknown"},              {"beam", "unknown"},
  };
  for (const auto& [in, out] : profiles) {
    EXPECT_EQ(NormalizeProfile(in), out) << in;
  }
  // The density is chosen by a word found within the material text, with stainless winning over
  // aluminum, and text that names no listed metal falls back to 7850.
  const std::vector<std::pair<std::string, double>> densities = {
      {"", 7850},          {"A36", 7850},   {"Stainless 304", 7930}, {"ALUMINUM 5052", 2700}, {"aluminium", 2700},
      {"Copper C110", 8960}, {"brass", 8500}, {"stainless aluminum", 7930},
  };
  for (const auto& [in, out] : densities) {
    EXPECT_EQ(DensityKgPerM3(in), out) << in;
  }
  EXPECT_DOUBLE_EQ(NetWeightKgFromVolume("Mild Steel", 1e6), 7.85);
  // Volumes that are negative, infinite or not a number weigh 0, which keeps them from spoiling
  // the sums.
  EXPECT_EQ(NetWeightKgFromVolume("", -1), 0);
  EXPECT_EQ(NetWeightKgFromVolume("", std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(NetWeightKgFromVolume("", std::nan("")), 0);
}

}  // namespace
}  // namespace spindrake::shopsuite
