#pragma once

// What a shop can mean by each kind of number in its records (cut presets,
// preferences, rate cards, quotes). A value beyond these is a slip of the
// keyboard or a crafted request, never a setting: 1e308 A is no torch, and
// rates of 1e308 turn a quote's total into noise. The one table of limits
// lives in value_ranges.cpp; every record's check goes through it.

#include <optional>
#include <string>
#include <string_view>

namespace spindrake::vexoapi {

enum class ShopQuantity {
  kThicknessMm,    // material thickness
  kCutSizeMm,      // kerf, torch heights, spacings, radii, label heights
  kLengthMm,       // stock lengths, sheet sizes
  kAmperage,       // torch current
  kVoltage,        // arc voltage
  kFeedRate,       // mm/min
  kGasPressurePSI,
  kSeconds,        // pierce times and dwells
  kMoney,          // a price or a rate in the card's currency
  kPercent,        // overhead, markup, tax
  kMinutes,        // setup times
  kDensity,        // kg/m³
  kWeightKg,
  kCount,          // quantities
};

struct ShopRange {
  double max;
  std::string_view unit;  // after the number in messages; may be empty
};

ShopRange RangeOf(ShopQuantity q);

// Empty when `v` is finite, not negative and within the kind's range; else
// the refusal naming `field`: "<field> must be finite and >= 0" or
// "<field> must be at most <max> <unit>".
std::optional<std::string> ShopValueProblem(std::string_view field, double v, ShopQuantity q);

}  // namespace spindrake::vexoapi
