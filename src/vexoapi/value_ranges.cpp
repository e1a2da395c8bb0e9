/*
 * Checks one number from a shop record and yields either nothing or a complete refusal message,
 * built from the ceiling and unit looked up for its kind of quantity.
 */
#include "vexoapi/value_ranges.h"

#include <cmath>

#include <fmt/format.h>

namespace spindrake::vexoapi {

ShopRange RangeOf(ShopQuantity q) {
  // Generous bounds: well above any plasma table, torch or shop price, well
  // below what overflows a total or a machine's word.
  switch (q) {
    case ShopQuantity::kThicknessMm: return {500, "mm"};
    case ShopQuantity::kCutSizeMm: return {1000, "mm"};
    case ShopQuantity::kLengthMm: return {100000, "mm"};
    case ShopQuantity::kAmperage: return {1000, "A"};
    case ShopQuantity::kVoltage: return {1000, "V"};
    case ShopQuantity::kFeedRate: return {100000, "mm/min"};
    case ShopQuantity::kGasPressurePSI: return {1000, "PSI"};
    case ShopQuantity::kSeconds: return {600, "s"};
    case ShopQuantity::kMoney: return {1e9, ""};
    case ShopQuantity::kPercent: return {1000, "%"};
    case ShopQuantity::kMinutes: return {100000, "min"};
    case ShopQuantity::kDensity: return {100000, "kg/m³"};
    case ShopQuantity::kWeightKg: return {1e6, "kg"};
    case ShopQuantity::kCount: return {1e6, ""};
  }
  // Every enumerator returns above, so only a value cast from outside the enum lands here; a
  // ceiling of 0 then refuses any positive number.
  return {0, ""};
}

std::optional<std::string> ShopValueProblem(std::string_view field, double v, ShopQuantity q) {
  // NaN must be caught here, because NaN > r.max is false and would pass the next check.
  if (!std::isfinite(v) || v < 0) {
    return fmt::format("{} must be finite and >= 0", field);
  }
  const ShopRange r = RangeOf(q);
  // The ceiling itself is allowed: 1000 A passes, 1001 A is refused.
  if (v > r.max) {
    return r.unit.empty() ? fmt::format("{} must be at most {:.0f}", field, r.max)
                          : fmt::format("{} must be at most {:.0f} {}", field, r.max, r.unit);
  }
  return std::nullopt;
}

}  // namespace spindrake::vexoapi
