/*
 * Checks how free material text becomes one of three names, and how the centre-mark values a cut
 * preset lacks are filled from material, thickness, cutting current and pierce time. Preset builds
 * the input, populatingCenterMarkDefaults returns the filled preset, and expected dwells are
 * written as the interpolation or cap that yields them. The later tests cover values already
 * present and the two thickness fields.
 */
#include "shopconfig/center_mark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace spindrake::shopconfig {
namespace {

using vexoapi::CutPreset;

// Both spellings of aluminium count, in any case and inside longer text. Text that names neither
// aluminium nor stainless, even an empty one, becomes mild steel.
TEST(CanonicalMaterial, ReducesAnyTextToThreeMaterials) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"Aluminum", "Aluminum"},
      {"  cast aluminium plate 5083 ", "Aluminum"},
      {"STAINLESS 304", "Stainless Steel"},
      {"Brushed Stainless Steel", "Stainless Steel"},
      {"Copper", "Mild Steel"},
      {"", "Mild Steel"},
      {"Mild Steel", "Mild Steel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalMaterial(c.text), c.want) << c.text;
  }
}

// Leaves the centre-mark and scribe fields unset, so that there is something to fill.
CutPreset Preset(std::string material, double t, double amps, double pierce) {
  CutPreset p;
  p.Material = std::move(material);
  p.ThicknessMm = t;
  p.Amperage = amps;
  p.PierceTimeSeconds = pierce;
  return p;
}

// The dwell is interpolated by thickness, scaled by material, capped by the pierce and kept at
// 0.05 s or more. A pierce time of 0 sets no cap: the 10 mm row still gets 0.15 s.
TEST(CenterMarkDefaults, FillsAbsentValuesByMaterialAndThickness) {
  const struct {
    const char* what;
    CutPreset in;
    double amps, dwell, peck;
  } cases[] = {
      // 0.08 + 0.02 * (2 - 1.9) / 1.1; the pierce cap (40/30)^1.5 * 0.35 * 0.5 is far above.
      {"2 mm mild steel at 40 A", Preset("Mild Steel", 2, 40, 0.5), 30, 0.08 + 0.02 * 0.1 / 1.1, 0.2},
      // Beyond the table: its last dwell.
      {"10 mm mild steel", Preset("Mild Steel", 10, 65, 0), 35, 0.15, 0.2},
      // Below the table, times the aluminium factor.
      {"1 mm aluminium", Preset("Aluminium sheet", 1, 45, 0), 30, 0.06 * 1.8, 0.14},
      {"stainless at a table row", Preset("Stainless Steel", 3, 45, 0), 30, 0.10 * 0.8, 0.28},
      // The preset's own current is below the marking current.
      {"low current preset", Preset("Mild Steel", 6, 20, 0), 20, 0.12 + 0.03 * 1.2 / 1.55, 0.2},
      // Capped by the pierce: (45/35)^1.5 * 0.35 * 0.1 = 0.0510; above the floor.
      {"short pierce caps the dwell", Preset("Mild Steel", 6, 45, 0.1), 35, 0.35 * 0.1 * 1.457862, 0.2},
      // Capped below the floor: at least 0.05 s.
      {"floor", Preset("Mild Steel", 6, 45, 0.01), 35, 0.05, 0.2},
  };
  for (const auto& c : cases) {
    CutPreset out = populatingCenterMarkDefaults(c.in);
    // Fatal, because the checks below dereference all four optionals.
    ASSERT_TRUE(out.CenterMarkAmperage && out.CenterMarkDwellSeconds && out.CenterMarkStandoffMm &&
                out.ScribePeckDwellSeconds)
        << c.what;
    EXPECT_DOUBLE_EQ(*out.CenterMarkAmperage, c.amps) << c.what;
    EXPECT_NEAR(*out.CenterMarkDwellSeconds, c.dwell, 1e-5) << c.what;
    EXPECT_DOUBLE_EQ(*out.CenterMarkStandoffMm, 3) << c.what;
    EXPECT_DOUBLE_EQ(*out.ScribePeckDwellSeconds, c.peck) << c.what;
  }
}

TEST(CenterMarkDefaults, KeepsPresentValuesAndUsesTheGivenAmperage) {
  CutPreset p = Preset("Mild Steel", 6, 45, 0.5);
  p.CenterMarkAmperage = 40;
  p.CenterMarkStandoffMm = 0;  // present zero is a value, not absence
  CutPreset out = populatingCenterMarkDefaults(p);
  EXPECT_DOUBLE_EQ(*out.CenterMarkAmperage, 40);
  EXPECT_DOUBLE_EQ(*out.CenterMarkStandoffMm, 0);
  // With 40 A the cap (45/40)^1.5 * 0.35 * 0.5 = 0.2088 is above the 0.1394 s reference.
  EXPECT_NEAR(*out.CenterMarkDwellSeconds, 0.12 + 0.03 * 1.2 / 1.55, 1e-9);
  // The cap, 1.1932 * 0.35 * 0.2 = 0.0835 s, now decides. The default 35 A would give 0.1021 s, so
  // the preset's own 40 A must be in the ratio.
  p.PierceTimeSeconds = 0.2;
  out = populatingCenterMarkDefaults(p);
  EXPECT_NEAR(*out.CenterMarkDwellSeconds, std::pow(45.0 / 40.0, 1.5) * 0.35 * 0.2, 1e-9);
}

// The 1 mm aluminium above gets 30 A, so 45 A shows that the 8 mm was used.
TEST(CenterMarkDefaults, OlderThicknessFieldCountsWhenTheNewOneIsZero) {
  CutPreset p = Preset("Aluminum", 0, 65, 0);
  p.Thickness = 8;
  EXPECT_DOUBLE_EQ(*populatingCenterMarkDefaults(p).CenterMarkAmperage, 45);
}

}  // namespace
}  // namespace spindrake::shopconfig
