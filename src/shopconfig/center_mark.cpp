/*
 * Works out how long and at what current to mark a hole centre, from the stock's material and
 * thickness. Filling a preset runs in a chain: the material text becomes one of three names, the
 * thickness picks a current, and that current then limits the dwell. Values the preset already
 * carries are kept.
 */
#include "shopconfig/center_mark.h"

#include <algorithm>
#include <cmath>

#include "base/ascii.h"
#include "base/text_space.h"

namespace spindrake::shopconfig {

namespace {

struct DwellRow {
  double thicknessMm;
  double dwellSeconds;
};

// Rows must stay in ascending thickness, because the lookup takes the first and last as its limits
// and interpolates between neighbours.
constexpr DwellRow kDwellTable[] = {{1.5, 0.06}, {1.9, 0.08}, {3.0, 0.10}, {4.8, 0.12}, {6.35, 0.15}};

}  // namespace

std::string canonicalMaterial(std::string_view material) {
  // The words looked for are ASCII, so ASCII lower case finds them.
  const std::string m = base::ToLowerASCII(base::TrimSpace(material));
  // Aluminium is tested first, so text naming both metals counts as aluminium. Blank or
  // unrecognised text falls through to mild steel.
  if (m.find("aluminum") != std::string::npos || m.find("aluminium") != std::string::npos) {
    return "Aluminum";
  }
  if (m.find("stainless") != std::string::npos) {
    return "Stainless Steel";
  }
  return "Mild Steel";
}

double effectiveThicknessMm(const vexoapi::CutPreset& p) { return p.ThicknessMm > 0 ? p.ThicknessMm : p.Thickness; }

double centerMarkAmperage(std::string_view material, double t, double presetAmperage) {
  double amps = 0;
  if (canonicalMaterial(material) == "Aluminum") {
    amps = t <= 3 ? 30 : (t <= 6.35 ? 35 : 45);
  } else {
    amps = t <= 1.9 ? 25 : (t <= 4.8 ? 30 : 35);
  }
  if (presetAmperage > 0 && presetAmperage < amps) {
    amps = presetAmperage;
  }
  return amps;
}

// Example: mild steel at 2.45 mm lies halfway between 1.9 and 3.0, giving 0.09 s. With a 45 A
// preset, a 30 A mark and a 0.1 s pierce, the cap is 1.5^1.5 * 0.35 * 0.1, about 0.064 s, and the
// cap wins.
double centerMarkReferenceDwellSeconds(std::string_view material, double t, double centerMarkAmps,
                                       double presetAmperage, double pierceTimeSeconds) {
  constexpr size_t n = std::size(kDwellTable);
  double dwell = kDwellTable[n - 1].dwellSeconds;
  if (t <= kDwellTable[0].thicknessMm) {
    dwell = kDwellTable[0].dwellSeconds;
  } else if (t < kDwellTable[n - 1].thicknessMm) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const DwellRow& lo = kDwellTable[i];
      const DwellRow& hi = kDwellTable[i + 1];
      if (t >= lo.thicknessMm && t <= hi.thicknessMm) {
        dwell = lo.dwellSeconds + (hi.dwellSeconds - lo.dwellSeconds) * (t - lo.thicknessMm) /
                                      (hi.thicknessMm - lo.thicknessMm);
        break;
      }
    }
  }
  const std::string canon = canonicalMaterial(material);
  if (canon == "Aluminum") {
    dwell *= 1.8;
  } else if (canon == "Stainless Steel") {
    dwell *= 0.8;
  }
  if (pierceTimeSeconds > 0 && centerMarkAmps > 0 && presetAmperage > 0) {
    const double cap = std::pow(presetAmperage / centerMarkAmps, 1.5) * 0.35 * pierceTimeSeconds;
    dwell = std::min(dwell, cap);
  }
  // The minimum is applied last, so it overrides a smaller cap.
  return std::max(dwell, 0.05);
}

vexoapi::CutPreset populatingCenterMarkDefaults(vexoapi::CutPreset p) {
  const double t = effectiveThicknessMm(p);
  if (!p.CenterMarkAmperage) {
    p.CenterMarkAmperage = centerMarkAmperage(p.Material, t, p.Amperage);
  }
  // Must follow the current above, which it dereferences.
  if (!p.CenterMarkDwellSeconds) {
    p.CenterMarkDwellSeconds =
        centerMarkReferenceDwellSeconds(p.Material, t, *p.CenterMarkAmperage, p.Amperage, p.PierceTimeSeconds);
  }
  if (!p.CenterMarkStandoffMm) {
    p.CenterMarkStandoffMm = 3;
  }
  if (!p.ScribePeckDwellSeconds) {
    const std::string canon = canonicalMaterial(p.Material);
    p.ScribePeckDwellSeconds = canon == "Aluminum" ? 0.14 : (canon == "Stainless Steel" ? 0.28 : 0.2);
  }
  return p;
}

}  // namespace spindrake::shopconfig
