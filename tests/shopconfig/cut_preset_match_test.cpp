/*
 * Tests how a cut preset is chosen, or computed, for a thickness, current, torch family, material,
 * source and consumable. Most cases build a small pool with Row, ask with Query and read the
 * result through Match, so no database is needed. A stored row that is returned as it stands keeps
 * its id, while a computed or adjusted one gets a new UUID, and many checks rest on that
 * difference. The last fixture runs the same search through a real store, including its errors and
 * its view of later changes.
 */
#include "shopconfig/cut_preset_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>

#include "base/sqlite.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using vexoapi::CutPreset;
using Pool = std::vector<CutPreset>;

// The first six members are given in every row; the rest have defaults, so a test spells out only
// the values it depends on. Rows are written positionally, so the member order matters.
struct RowSpec {
  const char* id;
  const char* source;
  const char* material;
  double t;
  double amps;
  double feed;
  double kerf = 1.5;
  const char* consumable = "Standard";
  double volts = 120;
  double gas = 75;
  double cutHeight = 1.5;
  double pierceHeight = 3.0;
  double pierce = 0.4;
  const char* name = nullptr;
};

// Fills both thickness fields alike. Without a name it builds one such as "Mild Steel 3mm", the
// form that the computed names extend.
CutPreset Row(const RowSpec& s) {
  CutPreset p;
  p.ID = s.id;
  p.Source = s.source;
  p.Material = s.material;
  p.ThicknessMm = s.t;
  p.Thickness = s.t;
  p.Amperage = s.amps;
  p.FeedRate = s.feed;
  p.KerfWidth = s.kerf;
  p.ConsumableType = s.consumable;
  p.CutVoltage = s.volts;
  p.GasPressure = s.gas;
  p.CutHeight = s.cutHeight;
  p.PierceHeight = s.pierceHeight;
  p.PierceTimeSeconds = s.pierce;
  p.Name = s.name ? s.name : fmt::format("{} {}mm", s.material, s.t);
  return p;
}

// No amperage means that the current is left open, which differs from asking for 0 A.
CutPresetMatchQuery Query(double t, std::optional<double> amps = std::nullopt, std::string family = "",
                          std::string material = "Mild Steel") {
  CutPresetMatchQuery q;
  q.Material = std::move(material);
  q.Amperage = amps;
  q.TorchFamily = std::move(family);
  q.ThicknessMm = t;
  return q;
}

// The result has two levels, an error or an optional that may be empty, and both must hold. On
// failure it returns a blank preset, so the caller's own checks fail too instead of dereferencing
// nothing.
CutPreset Match(const Pool& pool, const CutPresetMatchQuery& q) {
  auto r = matchBestPresetFromPool(pool, q);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : CutPreset{};
}

// A version 4 UUID in capitals: the third group starts with 4 and the fourth with 8, 9, A or B.
// Ids in the pools are short, so they cannot match by chance.
const std::regex kUUID("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

// A deviation of 0.03 mm still counts as the row's own thickness. The missing marking current
// shows that a stored row is passed on without the defaults that computed rows receive.
TEST(CutPresetMatch, RowNearTheThicknessIsReturnedUnchanged) {
  const Pool pool = {Row({"A", "HT SYNC Metric", "Mild Steel", 3, 45, 4000}),
                     Row({"B", "HT SYNC Metric", "Mild Steel", 5, 45, 2500})};
  for (double t : {3.0, 3.03, 2.97}) {
    CutPreset got = Match(pool, Query(t));
    EXPECT_EQ(got.ID, "A") << t;
    EXPECT_EQ(got.Name, "Mild Steel 3mm") << t;
    EXPECT_EQ(got.FeedRate, 4000) << t;
    EXPECT_FALSE(got.CenterMarkAmperage) << t;
  }
}

TEST(CutPresetMatch, InterpolatesBetweenTheNearestRowsOfTheBestRowsAmperage) {
  const Pool pool = {
      Row({"A", "HT SYNC Metric", "Mild Steel", 3, 45, 4000, 1.40, "Standard", 121, 75, 1.5, 3.0, 0.30}),
      // Another current: left out once the best row is known.
      Row({"X", "HT SYNC Metric", "Mild Steel", 8, 65, 9000, 2.0}),
      Row({"B", "HT SYNC Metric", "Mild Steel", 5, 45, 2500, 1.56, "Standard", 126, 81, 1.7, 3.4, 0.45}),
  };
  // 4 mm lies halfway between A and B, so voltage, gas, kerf and heights are plain means, for
  // example (121 + 126) / 2 = 123.5. The feed follows logarithms of both thickness and feed: the
  // exponent is ln(4/3) / ln(5/3) = 0.563, and 4000 * 0.625^0.563 gives about 3070.
  CutPreset got = Match(pool, Query(4));
  EXPECT_EQ(got.Name, "Mild Steel 4.00mm (Interpolated)");
  EXPECT_TRUE(std::regex_match(got.ID, kUUID)) << got.ID;
  EXPECT_EQ(got.Source, "HT SYNC Metric");
  EXPECT_EQ(got.Amperage, 45);
  EXPECT_EQ(got.ConsumableType, "Standard");
  EXPECT_EQ(got.ThicknessMm, 4);
  EXPECT_EQ(got.Thickness, 4);
  EXPECT_EQ(got.FeedRate, 3070);  // on the logarithmic curve, not the straight line (3250)
  EXPECT_EQ(got.CutVoltage, 123.5);
  EXPECT_EQ(got.GasPressure, 78);
  EXPECT_DOUBLE_EQ(got.KerfWidth, 1.48);
  EXPECT_DOUBLE_EQ(got.CutHeight, 1.6);
  EXPECT_DOUBLE_EQ(got.PierceHeight, 3.2);
  EXPECT_DOUBLE_EQ(got.PierceTimeSeconds, 0.4);  // 0.375 rounded up to the next 0.05
  ASSERT_TRUE(got.CenterMarkAmperage && got.CenterMarkDwellSeconds && got.CenterMarkStandoffMm &&
              got.ScribePeckDwellSeconds);
  EXPECT_EQ(*got.CenterMarkAmperage, 30);
  EXPECT_EQ(*got.CenterMarkStandoffMm, 3);
}

// The upper row has no pierce time and its pierce height equals its cut height, so it describes no
// pierce to blend with. Means would give 0.4 s and 3.35 mm, too little for a plate that has to be
// pierced. The cut height is still interpolated.
TEST(CutPresetMatch, EdgeStartUpperRowKeepsTheLowerRowsPierce) {
  const Pool pool = {
      Row({"A", "HT SYNC Metric", "Mild Steel", 10, 65, 1500, 1.8, "Standard", 140, 80, 2.5, 4.0, 0.8}),
      Row({"B", "HT SYNC Metric", "Mild Steel", 12, 65, 1200, 1.9, "Standard", 144, 80, 2.7, 2.7, 0}),
  };
  CutPreset got = Match(pool, Query(11));
  EXPECT_DOUBLE_EQ(got.PierceTimeSeconds, 0.8);
  EXPECT_DOUBLE_EQ(got.CutHeight, 2.6);
  EXPECT_DOUBLE_EQ(got.PierceHeight, 4.0);
}

// Beyond either end of the rows nothing is projected: 9 mm gets the 5 mm row with its feed of
// 2500, whether or not the current is named.
TEST(CutPresetMatch, OutsideTheRowsGivesTheNearestRowUnchanged) {
  const Pool pool = {Row({"A", "HT SYNC Metric", "Mild Steel", 3, 45, 4000}),
                     Row({"B", "HT SYNC Metric", "Mild Steel", 5, 45, 2500})};
  EXPECT_EQ(Match(pool, Query(1)).ID, "A");
  EXPECT_EQ(Match(pool, Query(9)).ID, "B");
  EXPECT_EQ(Match(pool, Query(9, 45.0)).FeedRate, 2500);
}

// At 65 A the thinnest row is 3 mm, so a 1 mm plate takes its feed and kerf from the 45 A row of 1
// mm, adjusted for the higher current. The remaining values come from the 65 A row T3.
TEST(CutPresetMatch, ExtrapolatesThinStockAtHighCurrentFromThe45AChart) {
  const Pool pool = {
      Row({"S1", "HT SYNC Metric", "Mild Steel", 1, 45, 8000, 1.2, "Standard", 115, 75, 1.5, 3.0, 0.1,
           "Mild Steel 1mm"}),
      Row({"S3", "HT SYNC Metric", "Mild Steel", 3, 45, 4000, 1.3}),
      Row({"T3", "HT SYNC Metric", "Mild Steel", 3, 65, 6000, 1.6, "Standard", 125, 80, 1.8, 3.6, 0.35}),
      Row({"T6", "HT SYNC Metric", "Mild Steel", 6, 65, 3500, 1.7}),
  };
  const struct {
    double amps;
    std::string family;
    std::string source;
    double feed;
    double kerf;
  } cases[] = {
      // 1.06 * 8000 = 8480 is below the 9400 floor.
      {65, "", "HT SYNC Extrapolated", 9400, 1.3},
      {65, "duramax", "HT Duramax Extrapolated", 9400, 1.3},
  };
  // The same rows under the other chart's name, so that a difference between the cases can come
  // only from family and source.
  Pool duramax = pool;
  for (CutPreset& p : duramax) {
    p.Source = "HT Duramax Metric";
  }
  for (const auto& c : cases) {
    CutPreset got = Match(c.family.empty() ? pool : duramax, Query(1, c.amps, c.family));
    EXPECT_EQ(got.Name, "Mild Steel 1mm (Extrapolated 65A)");
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.Amperage, 65);
    EXPECT_EQ(got.ThicknessMm, 1);
    EXPECT_EQ(got.FeedRate, c.feed);
    EXPECT_DOUBLE_EQ(got.KerfWidth, c.kerf);
    // Heights, voltage, gas and pierce of the thinnest 65 A row.
    EXPECT_EQ(got.CutVoltage, 125);
    EXPECT_EQ(got.GasPressure, 80);
    EXPECT_EQ(got.CutHeight, 1.8);
    EXPECT_EQ(got.PierceHeight, 3.6);
    EXPECT_EQ(got.PierceTimeSeconds, 0.35);
    EXPECT_TRUE(std::regex_match(got.ID, kUUID));
    EXPECT_TRUE(got.CenterMarkDwellSeconds);
  }
  // Within 0.4 mm of the thinnest row there is no extrapolation.
  EXPECT_EQ(Match(pool, Query(2.7, 65.0)).ID, "T3");
}

// The base of 10000 and 1 makes the factors readable: 1.3 and 1.4 at 105 A, 1.19 and 1.25 at 85 A,
// none at 50.7 A. The name cuts the current to a whole number, so 50.7 becomes 50 and not 51.
TEST(CutPresetMatch, ExtrapolationFactorsByCurrent) {
  const struct {
    double amps;
    double feed;  // from a 45 A feed of 10000
    double kerf;  // from a 45 A kerf of 1
    std::string name;
  } cases[] = {
      {105, 13000, 1.4, "Mild Steel 1mm (Extrapolated 105A)"},
      {85, 11900, 1.25, "Mild Steel 1mm (Extrapolated 85A)"},
      {50.7, 10000, 1.0, "Mild Steel 1mm (Extrapolated 50A)"},
  };
  for (const auto& c : cases) {
    const Pool pool = {Row({"P", "Custom", "Mild Steel", 1, 45, 10000, 1.0}),
                       Row({"T", "Custom", "Mild Steel", 5, c.amps, 3000, 2.0})};
    // Asks the inner search directly, so the factors are checked on its own result.
    auto r = rawMatchPresetFromPool(pool, Query(1, c.amps));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->FeedRate, c.feed) << c.amps;
    EXPECT_NEAR((*r)->KerfWidth, c.kerf, 1e-9) << c.amps;
    EXPECT_EQ((*r)->Name, c.name);
  }
}

TEST(CutPresetMatch, StepDownKeepsHigherCurrentsFromCuttingSlower) {
  const Pool pool = {
      Row({"A45", "HT SYNC Metric", "Mild Steel", 10, 45, 900, 1.5}),
      Row({"A65", "HT SYNC Metric", "Mild Steel", 10, 65, 1500, 1.7}),
      Row({"A85", "HT SYNC Metric", "Mild Steel", 10, 85, 2000, 1.9}),
      Row({"A105", "HT SYNC Metric", "Mild Steel", 10, 105, 1900, 1.8}),
  };
  CutPreset got = Match(pool, Query(10, 105.0));
  EXPECT_EQ(got.FeedRate, 2100);
  EXPECT_DOUBLE_EQ(got.KerfWidth, 1.9);
  EXPECT_EQ(got.Name, "Mild Steel 10mm");
  // An adjusted row no longer has the stored row's values, so it must not
  // carry the stored row's id either.
  EXPECT_NE(got.ID, "A105");
  EXPECT_TRUE(std::regex_match(got.ID, kUUID));
  // A row the step-down leaves alone keeps its id.
  EXPECT_EQ(Match(pool, Query(10, 85.0)).ID, "A85");
  EXPECT_EQ(Match(pool, Query(10, 85.0)).FeedRate, 2000);
}

TEST(CutPresetMatch, StepDownCascadesThroughEveryLowerCurrent) {
  // 105 steps to 85, which itself steps to 65: the 65 A feed lifts 85, which lifts 105.
  const Pool pool = {
      Row({"A45", "HT SYNC Metric", "Mild Steel", 10, 45, 900, 1.5}),
      Row({"A65", "HT SYNC Metric", "Mild Steel", 10, 65, 2000, 1.7}),
      Row({"A85", "HT SYNC Metric", "Mild Steel", 10, 85, 1800, 1.8}),
      Row({"A105", "HT SYNC Metric", "Mild Steel", 10, 105, 2050, 1.9}),
  };
  EXPECT_EQ(Match(pool, Query(10, 85.0)).FeedRate, 2100);
  // 65 A has 2000, so 85 A counts as 2100 and 105 A as 2200. Comparing with the stored 1800 of the
  // 85 A row alone would leave 105 A at 2050.
  EXPECT_EQ(Match(pool, Query(10, 105.0)).FeedRate, 2200);
}

// 60.05 A is close enough to 60 to step down to 45 A, which gives 1500 + 100 = 1600. At 60.2 A the
// row's own 1400 stands.
TEST(CutPresetMatch, AirTorchStepsDownOnlyNearItsOwnCurrents) {
  const Pool pool = {
      Row({"G45", "Generic Air Metric", "Mild Steel", 10, 45, 1500, 1.6}),
      Row({"G60", "Generic Air Metric", "Mild Steel", 10, 60, 1400, 1.7}),
  };
  const struct {
    double amps;
    std::string family;
    double feed;
  } cases[] = {
      {60.05, "generic_air_plasma", 1600},
      {60.2, "generic_air_plasma", 1400},
      // 60 A is not a step of the other families.
      {60, "", 1400},
  };
  for (const auto& c : cases) {
    CutPresetMatchQuery q = Query(10, c.amps, c.family);
    q.Source = "Generic Air Metric";  // keeps the rows for every family
    EXPECT_EQ(Match(pool, q).FeedRate, c.feed) << c.amps << " " << c.family;
  }
}

TEST(CutPresetMatch, MetricPreferenceSettlesTiesBetweenCharts) {
  const CutPreset imperial = Row({"I", "HT SYNC Imperial", "Mild Steel", 6.35, 45, 1500});
  const CutPreset metric = Row({"M", "HT SYNC Metric", "Mild Steel", 6.35, 45, 1500});
  // Both orders are tried, so the choice cannot come from the position in the pool.
  for (const Pool& pool : {Pool{imperial, metric}, Pool{metric, imperial}}) {
    CutPresetMatchQuery q = Query(6.35, 45.0);
    q.PreferMetric = true;
    EXPECT_EQ(Match(pool, q).ID, "M");
    // Without the metric preference the imperial chart wins the tie, even when the metric row
    // comes first.
    q.PreferMetric = false;
    EXPECT_EQ(Match(pool, q).ID, "I");
  }
}

// OWN is 0.01 mm off the 6 mm asked for, so it loses to a 6 mm row that is still in the pool.
// Where it is returned, the others must have been dropped before distances were compared.
TEST(CutPresetMatch, NarrowingByFamilyMaterialAndSource) {
  const Pool pool = {
      Row({"SYNC", "HT SYNC Metric", "Mild Steel", 6, 45, 1500}),
      Row({"DMX", "HT Duramax Metric", "Mild Steel", 6, 45, 1400}),
      Row({"SS", "HT Duramax Metric", "Stainless Steel", 6, 45, 1200}),
      Row({"OWN", "Shop Chart", "Mild Steel", 6.01, 45, 1300}),
  };
  const struct {
    std::string family, material, source;
    std::string want;
  } cases[] = {
      {"hypertherm_duramax", "Mild Steel", "", "DMX"},
      {"hypertherm_duramax", "stainless 304", "", "SS"},
      {"hypertherm_sync", "Mild Steel", "", "SYNC"},
      {"generic_air_plasma", "Mild Steel", "", "OWN"},    // only the custom chart suits the air torch
      {"generic_air_plasma", "Mild Steel", " shop CHART ", "OWN"},
      {"hypertherm_sync", "Mild Steel", "ht duramax metric", "DMX"},  // a named source overrides the family
      {"hypertherm_sync", "Copper", "", "SYNC"},           // copper counts as mild steel
  };
  for (const auto& c : cases) {
    CutPresetMatchQuery q = Query(6, 45.0, c.family, c.material);
    q.Source = c.source;
    EXPECT_EQ(Match(pool, q).ID, c.want) << c.family << " " << c.material << " " << c.source;
  }
}

// The rows share thickness and current, so only the consumable can decide. HP is stored as
// "Standard" like STD and is told apart by its source text; LS and FC differ in the same way. HP
// and LS come first in their pairs, so taking the first match would fail the plain requests.
TEST(CutPresetMatch, ConsumableTypes) {
  const Pool pool = {
      Row({"HP", "HT SYNC Metric Highest Production", "Mild Steel", 3, 45, 5000, 1.5, "Standard"}),
      Row({"STD", "HT SYNC Metric", "Mild Steel", 3, 45, 4000, 1.5, "Standard"}),
      Row({"LS", "HT SYNC Metric FineCut Low Speed", "Mild Steel", 3, 45, 2000, 1.0, "FineCut"}),
      Row({"FC", "HT SYNC Metric FineCut", "Mild Steel", 3, 45, 3000, 1.0, "FineCut"}),
  };
  const struct {
    std::string consumable;
    std::string want;
  } cases[] = {
      {"", "STD"},
      {"Standard", "STD"},
      {"standard", "STD"},
      {"Standard (High Prod)", "HP"},
      {"Highest Production", "HP"},
      {"FineCut", "FC"},
      {"FineCut Low Speed", "LS"},
      {"Plasma Gouging", "HP"},  // no row has it: the pool stays whole and the first tie wins
  };
  for (const auto& c : cases) {
    CutPresetMatchQuery q = Query(3, 45.0);
    q.ConsumableType = c.consumable;
    EXPECT_EQ(Match(pool, q).ID, c.want) << c.consumable;
  }
  // When only highest-production rows are "Standard", they are used.
  const Pool onlyHP = {pool[0], pool[3]};
  EXPECT_EQ(Match(onlyHP, Query(3, 45.0)).ID, "HP");
}

// An empty pool is a success without a preset, not an error; the store turns the same outcome into
// ErrNotFound, as the last test shows.
TEST(CutPresetMatch, EmptyPoolGivesNone) {
  auto r = matchBestPresetFromPool({}, Query(3, 45.0));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// The process id alone is enough for the path, as tests of one process run in turn and SetUp
// clears the directory.
class CutPresetMatchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cut_match_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = NewStore((dir_ / "shop_config.db").string(), "");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // Closes the database before its directory is removed.
    store_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

// Infinity is greater than 0 and NaN fails every comparison, so a plain check for t <= 0 would let
// both through.
TEST_F(CutPresetMatchStoreTest, RefusesBadThicknessAndAnEmptyTable) {
  for (double t : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = store_->MatchBestCutPresetWithSource("Mild Steel", 45.0, "", "", true, t, "");
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(), "thickness_mm must be greater than 0");
    EXPECT_TRUE(base::Is(r.error(), ErrValidation));
  }
  // A stored row at the thickness comes back as it is stored.
  auto list = store_->ListCutPresets("", "", 0);
  ASSERT_TRUE(list);
  const CutPreset& first = list->Presets->front();
  // Asks with the row's own material, current, thickness and source, so that this row is the best
  // match among the built-in ones.
  auto got = store_->MatchBestCutPresetWithSource(first.Material, first.Amperage, "", "", true, first.ThicknessMm,
                                                  first.Source);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, first.ID);
  // The rows are kept decoded between matches; a change through the store is seen at once.
  vexoapi::CutPresetUpdateRequest faster;
  // Only the feed is set in the request, so the id and the matching fields stay and the same query
  // must find the row again.
  faster.FeedRate = first.FeedRate + 123;
  ASSERT_TRUE(store_->UpdateCutPreset(first.ID, faster));
  auto again = store_->MatchBestCutPresetWithSource(first.Material, first.Amperage, "", "", true, first.ThicknessMm,
                                                    first.Source);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, first.ID);
  EXPECT_EQ(again->FeedRate, first.FeedRate + 123);

  // And so is a change made by another connection.
  auto db = base::sqlite::Database::Open((dir_ / "shop_config.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("DELETE FROM cut_presets"));
  auto none = store_->MatchBestCutPresetWithSource("Mild Steel", 45.0, "", "", true, 3, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No matching cut preset found");
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
}

}  // namespace
}  // namespace spindrake::shopconfig
