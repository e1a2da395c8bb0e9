#pragma once
// Choosing the cut preset for a cut: filtering a pool of chart rows, picking
// the nearest row, interpolating between rows, extrapolating thin stock at
// high current from the 45 A chart, and the step-down adjustment that keeps
// a higher current from cutting slower than the next lower one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {

// What a cut needs. A blank consumable type means "Standard"; a blank
// source means every chart of the torch family.
struct CutPresetMatchQuery {
  std::string Material;
  std::optional<double> Amperage;
  std::string TorchFamily;
  std::string ConsumableType;
  bool PreferMetric = false;
  double ThicknessMm = 0;
  std::string Source;
};

// A chart source is metric unless it says "imperial".
bool isMetricSource(std::string_view source);

// Narrows a pool to a consumable type; the pool is kept when nothing would remain.
std::vector<vexoapi::CutPreset> filterPoolByConsumableType(const std::vector<vexoapi::CutPreset>& pool,
                                                           std::string_view consumableType);

// Whether `candidate` beats `best` for the requested thickness and current.
bool isBetterPresetCandidate(std::optional<double> amperage, bool preferMetric, double thicknessMm,
                             const vexoapi::CutPreset& candidate, const vexoapi::CutPreset& best);

// Filters, picks, interpolates or extrapolates; none for an empty pool.
// The only error is a failure of the random source for a new id.
base::Result<std::optional<vexoapi::CutPreset>> rawMatchPresetFromPool(const std::vector<vexoapi::CutPreset>& pool,
                                                                       const CutPresetMatchQuery& q);
// rawMatchPresetFromPool with the step-down adjustment. A chart row whose
// feed rate or kerf the adjustment changes is given a new id, so that it is
// never taken for the stored row of that id.
base::Result<std::optional<vexoapi::CutPreset>> matchBestPresetFromPool(const std::vector<vexoapi::CutPreset>& pool,
                                                                        const CutPresetMatchQuery& q);

}  // namespace spindrake::shopconfig
