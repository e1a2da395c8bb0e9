#pragma once
// Centre-mark and scribe defaults of a cut preset, and the reduction of any
// material text to one of the three canonical materials.
#include <string>
#include <string_view>

#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {

// "Aluminum", "Stainless Steel" or "Mild Steel".
std::string canonicalMaterial(std::string_view material);

// ThicknessMm when positive, else the older Thickness.
double effectiveThicknessMm(const vexoapi::CutPreset& p);

// The current for marking a hole centre in this stock; never above the
// preset's own cutting current when that is known.
double centerMarkAmperage(std::string_view material, double thicknessMm, double presetAmperage);
// The reference dwell for the stock, scaled by material, held below what the
// pierce itself would take at the marking current, and at least 0.05 s.
double centerMarkReferenceDwellSeconds(std::string_view material, double thicknessMm, double centerMarkAmps,
                                       double presetAmperage, double pierceTimeSeconds);
// Fills the centre-mark and scribe values that are absent.
vexoapi::CutPreset populatingCenterMarkDefaults(vexoapi::CutPreset p);

}  // namespace spindrake::shopconfig
