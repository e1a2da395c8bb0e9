#pragma once
// The job plan of a session: parts grouped by stock profile, dimensions and
// material into batches, with the bars (first fit decreasing over one bar
// length) or sheets (by area) each batch needs, the weights before and
// after cutting, the reusable remnant, and the cutting totals. Lengths are
// mm, areas mm², volumes mm³, weights kg, times s.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shopsuite/manual_bom_store.h"

namespace spindrake::shopsuite {

// One CAD part of the session.
struct BOMPartInput {
  std::string SolidID;
  std::string PartName;
  std::optional<std::string> PartCode;
  std::string Profile;   // free text, read by NormalizeProfile
  std::string Material;  // empty means mild steel
  double ThicknessMm = 0;
  double LengthMm = 0;  // one piece along the stock (flat parts: the part's length)
  double WidthMm = 0;
  double HeightMm = 0;
  double OuterDiameterMm = 0;
  double CornerRadiusMm = 0;
  double FlangeWidthMm = 0;
  std::int64_t Quantity = 0;
  std::optional<double> NetAreaMm2;
  double CrossSectionAreaMm2 = 0;
  double NetVolumeMm3 = 0;
  double SurfacePerimeterMm = 0;
  double NetFlatAreaMm2 = 0;
  double CutLengthMm = 0;  // per piece, like the pierces and times below
  std::int64_t PierceCount = 0;
  double EstimatedRuntimeSec = 0;
  double ArcOnTimeSec = 0;
};

// One part line of a batch; the cutting figures cover all its pieces.
struct BOMPartLineSummary {
  std::string SolidID;
  std::string PartName;
  std::optional<std::string> PartCode;
  std::int64_t Quantity = 0;
  double LengthMm = 0;
  double UnitNetWeightKg = 0;
  double TotalNetWeightKg = 0;
  double CutLengthMm = 0;
  std::int64_t PierceCount = 0;
  double EstimatedRuntimeSec = 0;
  double ArcOnTimeSec = 0;
};

struct BOMProfileBatch {
  std::string BatchID;  // "batch_<n>", 1-based in key order
  std::string ProfileKey;
  std::string Profile;  // the normalized profile
  std::string DisplayLabel;
  std::string Material;
  double ThicknessMm = 0;
  std::int64_t PartCount = 0;
  std::int64_t TotalQuantity = 0;
  std::int64_t StockCount = 0;  // bars, or sheets for flat stock
  double StockLengthMm = 0;
  double StockWidthMm = 0;  // 0 for bars
  double GrossWeightKg = 0;
  double NetWeightKg = 0;
  double UtilizationPercent = 0;
  double TotalCutLengthMm = 0;
  std::int64_t TotalPierces = 0;
  double TotalRuntimeSec = 0;
  double TotalArcOnSec = 0;
  double ReusableRemnantWeightKg = 0;
  std::vector<BOMPartLineSummary> Parts;  // by part name, then solid id
};

struct BOMJobPlan {
  std::string JobName;
  std::vector<BOMProfileBatch> Batches;  // by profile key
  // Carried for the quote and the paperwork; they enter no total.
  std::vector<ManualBOMLineItem> ManualItems;
  std::int64_t TotalParts = 0;
  std::int64_t TotalQuantity = 0;
  std::int64_t TotalPierces = 0;
  double TotalCutLengthMm = 0;
  double TotalRuntimeSec = 0;
  double TotalArcOnSec = 0;
  double TotalGrossWeightKg = 0;
  double TotalNetWeightKg = 0;
  double TotalReusableRemnantWeightKg = 0;
  double OverallUtilizationPercent = 0;
};

// Default stock when the caller gives none: a 20 ft bar, an 8 x 4 ft sheet.
inline constexpr double kDefaultBarLengthMm = 6096;
inline constexpr double kDefaultSheetLengthMm = 2438.4;
inline constexpr double kDefaultSheetWidthMm = 1219.2;

// Stock sizes that are not above 0 or not finite take the defaults; sizes
// below 1 mm are raised to 1. Parts of an unknown profile are left out.
BOMJobPlan AggregateBOMJobPlan(std::string_view jobName, const std::vector<BOMPartInput>& parts,
                               const std::vector<ManualBOMLineItem>& manualItems, double barLengthMm,
                               double sheetLengthMm, double sheetWidthMm);

// "rectangular", "round", "angle_iron", "i_beam", "flat", "channel" or
// "unknown", from the engine's and the users' names of a stock profile.
std::string NormalizeProfile(std::string_view profile);
// kg/m³ by the material's name; mild steel when nothing else is named.
double DensityKgPerM3(std::string_view material);
// kg; a volume that is not finite or is negative counts as 0.
double NetWeightKgFromVolume(std::string_view material, double volumeMm3);
// The grouping key, with dimensions rounded to 0.1 mm
// ("round|od=50.8|t=3.2|mat=mild_steel").
std::string ProfileKey(const BOMPartInput& part);
// The readable stock label ("Round Tube Ø50.8 × 3.2 mm (Mild Steel)").
std::string DisplayLabel(const BOMPartInput& part);

}  // namespace spindrake::shopsuite
