/*
 * Turns a list of parts into a stock plan: parts are grouped by a text key made of profile,
 * rounded dimensions and material, and each group becomes one batch with its weights, times and
 * stock need. AggregateBOMJobPlan settles the stock sizes, drops parts of unknown profile, groups
 * the rest and calls buildBatch for each group, then sums the batches. Flat groups are estimated
 * by area, all others by packing lengths into bars. Bad numbers are replaced on the way in, so one
 * broken part can't spoil the sums. No state outlives a call except a constant table of profile
 * names.
 */
#include "shopsuite/bom_aggregator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text_case.h"
#include "base/text_space.h"

namespace spindrake::shopsuite {

namespace {

// One cubic metre is 1e9 cubic millimetres: 1,000,000 mm³ at 7850 kg/m³ weighs 7.85 kg.
constexpr double kMm3ToM3 = 1e-9;
// In millimetres; absorbs the rounding left by repeated subtraction, so a piece that fits exactly
// isn't refused.
constexpr double kFitTolerance = 1e-9;
constexpr double kReusableRemnantMm = 300;
// Share of a single sheet, however many sheets the batch takes.
constexpr double kReusableSheetShare = 0.15;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Counts saturate instead of wrapping: quantities come from outside.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  // A signed sum overflows only when both operands have the same sign, so the sign of b tells
  // which limit was passed.
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? (b < 0 ? std::numeric_limits<std::int64_t>::min() : kInt64Max) : out;
}
std::int64_t mulSat(std::int64_t a, std::int64_t b) {
  // Overflow goes to the upper limit whatever the signs, so this suits only operands that aren't
  // negative; the caller ensures that.
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kInt64Max : out;
}
std::int64_t toCount(double v) { return v >= 9.2e18 ? kInt64Max : static_cast<std::int64_t>(v); }

// NaN, infinities and negatives all become 0.
double nonNegative(double v) { return std::isfinite(v) && v >= 0 ? v : 0; }

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A blank material reads as mild steel, so it shares a key with parts that say so, and
// DensityKgPerM3 gives both the same 7850.
std::string materialLabel(std::string_view material) {
  std::string m = trimmedText(material);
  return m.empty() ? "Mild Steel" : m;
}

// Rounded to 0.1 mm, without a trailing ".0": 50, 50.8, 3.2.
std::string formatCompactDim(double x) {
  x = nonNegative(x);
  double v = std::round(x * 10) / 10;
  // Catches negative zero as well, which would otherwise print as "-0" and split a group in two.
  if (v == 0) {
    return "0";
  }
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) {
    s.resize(s.size() - 2);
  }
  return s;
}

std::string normalizeMaterialKey(std::string_view material) {
  // Each space becomes its own underscore, so "Mild Steel" gives "mild_steel", while two spaces
  // between the words give a different key.
  std::string key = base::ToLower(materialLabel(material));
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

double iBeamFlangeWidth(const BOMPartInput& p) {
  // The key and the label both take the width from here, so they can't disagree about which field
  // was used.
  if (std::isfinite(p.FlangeWidthMm) && p.FlangeWidthMm > 0) {
    return p.FlangeWidthMm;
  }
  return nonNegative(p.WidthMm);
}

// First fit decreasing without kerf, over bars kept as runs of identical
// bars, so that a huge quantity costs no more memory than a small one.
// Placements follow the piece-by-piece order exactly.
class LinearPacker {
 public:
  explicit LinearPacker(double barLength) : bar_(barLength) {}

  void Add(double length, std::int64_t count) {
    // Zero lengths must stay out: fill divides by the length and would never use up a bar. Equal
    // lengths merge into one count.
    if (length > 0 && count > 0) {
      pieces_[length] = addSat(pieces_[length], count);
    }
  }

  // Call once, after the last Add and before Bars or ReusableLength; a second call would place
  // every piece again. With 6000 mm bars, three pieces of 2500 open one bar with 1000 left and one
  // with 3500 left; two pieces of 1000 then go one into each, leaving 0 and 2500.
  void Pack() {
    for (const auto& [a, total] : pieces_) {
      std::int64_t c = total;
      for (size_t i = 0; i < runs_.size() && c > 0;) {
        const Run run = runs_[i];
        if (!fits(a, run.remaining)) {
          ++i;
          continue;
        }
        // At least one piece, because fits has just agreed, so the division below is sound.
        const Fill whole = fill(run.remaining, a, kInt64Max);
        std::vector<Run> split;
        // Splits the run into bars filled up, one bar filled in part and bars untouched. Five bars
        // with 1000 left and seven pieces of 300 give two bars with 100 left, one with 700 and two
        // still with 1000.
        const std::int64_t full = std::min(run.bars, c / whole.pieces);
        c -= full * whole.pieces;
        if (full > 0) {
          split.push_back({whole.remaining, full});
        }
        std::int64_t rest = run.bars - full;
        // Bars are left over only when the remaining pieces are fewer than one bar takes, so a
        // single bar holds them all and the count drops to 0.
        if (rest > 0 && c > 0) {
          split.push_back({fill(run.remaining, a, c).remaining, 1});
          c = 0;
          --rest;
        }
        if (rest > 0) {
          split.push_back({run.remaining, rest});
        }
        // The new runs take the old one's place to keep the opening order that first fit depends
        // on. Stepping over them is right: either they have no room for this length or no pieces
        // are left.
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i), split.begin(), split.end());
        i += split.size();
      }
      if (c > 0) {
        // A new bar takes the first piece even when it is longer than the bar.
        const double first = std::max(0.0, bar_ - a);
        // The limit is one short of the maximum so that adding the first piece can't overflow. A
        // 7000 mm piece on a 6000 mm bar leaves no room, so each such piece gets its own bar.
        const Fill more = fill(first, a, kInt64Max - 1);
        const std::int64_t perBar = more.pieces + 1;
        if (const std::int64_t full = c / perBar; full > 0) {
          runs_.push_back({more.remaining, full});
        }
        // The last bar already holds its first piece, hence part - 1.
        if (const std::int64_t part = c % perBar; part > 0) {
          runs_.push_back({fill(first, a, part - 1).remaining, 1});
        }
      }
    }
  }

  std::int64_t Bars() const {
    std::int64_t n = 0;
    for (const Run& r : runs_) {
      n = addSat(n, r.bars);
    }
    return n;
  }

  // The leftovers long enough to keep, summed in the order bars were opened.
  double ReusableLength() const {
    double sum = 0;
    for (const Run& r : runs_) {
      if (r.remaining < kReusableRemnantMm) {
        continue;
      }
      // Adding bar by bar gives the same rounding as a list of single bars would; longer runs are
      // multiplied to bound the time.
      if (r.bars <= kSequentialLimit) {
        for (std::int64_t k = 0; k < r.bars; ++k) {
          sum += r.remaining;
        }
      } else {
        sum += r.remaining * static_cast<double>(r.bars);
      }
    }
    return sum;
  }

 private:
  struct Run {
    double remaining;
    std::int64_t bars;
  };
  struct Fill {
    std::int64_t pieces;
    double remaining;
  };
  static constexpr std::int64_t kSequentialLimit = 1 << 20;

  static bool fits(double a, double remaining) { return a <= remaining + kFitTolerance; }

  // Pieces of length `a` one bar with `remaining` takes, at most `limit`.
  static Fill fill(double remaining, double a, std::int64_t limit) {
    // Above about a million pieces the count is computed in one step instead of looped. The
    // tolerance is included here as in fits, and since it can push the remainder slightly below
    // zero, both paths clamp it.
    const double estimate = (remaining + kFitTolerance) / a;
    if (estimate > static_cast<double>(kSequentialLimit)) {
      const std::int64_t k = std::min(limit, toCount(std::floor(estimate)));
      return {k, std::max(0.0, remaining - static_cast<double>(k) * a)};
    }
    std::int64_t k = 0;
    while (k < limit && fits(a, remaining)) {
      remaining = std::max(0.0, remaining - a);
      ++k;
    }
    return {k, remaining};
  }

  double bar_;
  std::map<double, std::int64_t, std::greater<>> pieces_;  // longest first
  std::vector<Run> runs_;                                   // in opening order
};

double settleSize(double v, double def) {
  // Zero, negative and non-finite sizes take the default, while a positive size below 1 mm is
  // raised to 1, so stock lengths and sheet areas never reach zero.
  if (!std::isfinite(v) || !(v > 0)) {
    return def;
  }
  return std::max(v, 1.0);
}

// Net weight comes from part volumes and gross weight from stock dimensions, so the ratio can pass
// 100 and is capped. Without a gross weight the result is 0.
double utilization(double net, double gross) { return gross > 0 ? std::min(100.0, net / gross * 100) : 0; }

BOMProfileBatch buildBatch(int n, const std::string& key, const std::vector<const BOMPartInput*>& group, double bar,
                           double sheetLength, double sheetWidth) {
  // The group must not be empty. Its first part supplies the label, material spelling and
  // thickness for the batch; the others agree only to the key's 0.1 mm rounding.
  const BOMPartInput& first = *group.front();
  BOMProfileBatch b;
  b.BatchID = fmt::format("batch_{}", n);
  b.ProfileKey = key;
  b.Profile = NormalizeProfile(first.Profile);
  b.DisplayLabel = DisplayLabel(first);
  b.Material = materialLabel(first.Material);
  b.ThicknessMm = nonNegative(first.ThicknessMm);
  const double density = DensityKgPerM3(b.Material);
  const bool flat = b.Profile == "flat";

  double bounding = 0;
  double netArea = 0;
  LinearPacker packer(bar);
  for (const BOMPartInput* p : group) {
    // A zero or negative quantity counts as one piece.
    const std::int64_t q = std::max<std::int64_t>(1, p->Quantity);
    const double qd = static_cast<double>(q);
    const double length = nonNegative(p->LengthMm);
    const double width = nonNegative(p->WidthMm);
    const double w = NetWeightKgFromVolume(p->Material, p->NetVolumeMm3);

    BOMPartLineSummary line;
    line.SolidID = trimmedText(p->SolidID);
    line.PartName = trimmedText(p->PartName);
    // Must come before the sort below, which orders by this name.
    if (line.PartName.empty()) {
      line.PartName = line.SolidID;
    }
    if (p->PartCode) {
      if (std::string code = trimmedText(*p->PartCode); !code.empty()) {
        line.PartCode = std::move(code);
      }
    }
    line.Quantity = q;
    line.LengthMm = length;
    line.UnitNetWeightKg = w;
    line.TotalNetWeightKg = qd * w;
    line.CutLengthMm = nonNegative(p->CutLengthMm) * qd;
    line.PierceCount = p->PierceCount < 0 ? 0 : mulSat(q, p->PierceCount);
    line.EstimatedRuntimeSec = nonNegative(p->EstimatedRuntimeSec) * qd;
    line.ArcOnTimeSec = nonNegative(p->ArcOnTimeSec) * qd;

    b.TotalQuantity = addSat(b.TotalQuantity, q);
    b.NetWeightKg += line.TotalNetWeightKg;
    b.TotalCutLengthMm += line.CutLengthMm;
    b.TotalPierces = addSat(b.TotalPierces, line.PierceCount);
    b.TotalRuntimeSec += line.EstimatedRuntimeSec;
    b.TotalArcOnSec += line.ArcOnTimeSec;

    if (flat) {
      bounding += width * length * qd;
      double area = width * length;
      // Net area by preference: a positive flat area, else the other net area when present, even
      // if it is 0, else the bounding rectangle.
      if (std::isfinite(p->NetFlatAreaMm2) && p->NetFlatAreaMm2 > 0) {
        area = p->NetFlatAreaMm2;
      } else if (p->NetAreaMm2) {
        area = nonNegative(*p->NetAreaMm2);
      }
      netArea += qd * area;
    } else {
      // A part without a usable length is still listed and weighed but takes up no bar.
      packer.Add(length, q);
    }
    b.Parts.push_back(std::move(line));
  }
  // Full ties keep their input order.
  std::stable_sort(b.Parts.begin(), b.Parts.end(), [](const BOMPartLineSummary& x, const BOMPartLineSummary& y) {
    if (x.PartName != y.PartName) {
      return x.PartName < y.PartName;
    }
    return x.SolidID < y.SolidID;
  });
  b.PartCount = static_cast<std::int64_t>(b.Parts.size());

  const double t = b.ThicknessMm;
  if (flat) {
    // The net area counts only when no part has a bounding rectangle. No layout is tried:
    // 10,000,000 mm² on sheets of 3000 by 1500 is 2.2 sheets, rounded up to 3. The 3,500,000 mm²
    // left over exceeds 15% of one sheet (675,000), so its weight counts as reusable.
    const double cover = bounding > 0 ? bounding : netArea;
    const double sheet = sheetLength * sheetWidth;
    const double sheets = cover > 0 && sheet > 0 ? std::ceil(cover / sheet) : 0;
    const double leftover = std::max(0.0, sheets * sheet - cover);
    b.StockCount = toCount(sheets);
    b.GrossWeightKg = t * (sheets * sheet) * kMm3ToM3 * density;
    b.ReusableRemnantWeightKg =
        sheets > 0 && leftover >= kReusableSheetShare * sheet ? leftover * t * kMm3ToM3 * density : 0;
    b.StockLengthMm = sheetLength;
    b.StockWidthMm = sheetWidth;
  } else {
    // The bar count and the leftovers read below exist only after this.
    packer.Pack();
    double section = nonNegative(first.CrossSectionAreaMm2);
    // Falls back to the first part that has a section. If none has, bars are still counted but the
    // gross weight and utilization come out as 0.
    if (!(section > 0)) {
      for (const BOMPartInput* p : group) {
        if (std::isfinite(p->CrossSectionAreaMm2) && p->CrossSectionAreaMm2 > 0) {
          section = p->CrossSectionAreaMm2;
          break;
        }
      }
    }
    b.StockCount = packer.Bars();
    // Two 6000 mm bars of 500 mm² in mild steel are 0.006 m³, or 47.1 kg.
    b.GrossWeightKg = static_cast<double>(b.StockCount) * section * bar * kMm3ToM3 * density;
    b.ReusableRemnantWeightKg = section * packer.ReusableLength() * kMm3ToM3 * density;
    b.StockLengthMm = bar;
    b.StockWidthMm = 0;
  }
  b.UtilizationPercent = utilization(b.NetWeightKg, b.GrossWeightKg);
  return b;
}

}  // namespace

// Case, outer blanks and hyphens don't matter: " C-Channel " gives "channel". A new result name
// also needs its branch in ProfileKey and DisplayLabel, or its parts fall under their "unknown"
// forms.
std::string NormalizeProfile(std::string_view profile) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"rect", "rectangular"},        {"square", "rectangular"},       {"hss_rect", "rectangular"},
      {"rectangular", "rectangular"}, {"profile_hss_rect", "rectangular"}, {"tube", "round"},
      {"pipe", "round"},              {"round", "round"},              {"hss_round", "round"},
      {"profile_hss_round", "round"}, {"angle", "angle_iron"},         {"l_angle", "angle_iron"},
      {"angle_iron", "angle_iron"},   {"profile_angle", "angle_iron"}, {"ibeam", "i_beam"},
      {"h_beam", "i_beam"},           {"i_beam", "i_beam"},            {"profile_ibeam", "i_beam"},
      {"profile_i_beam", "i_beam"},   {"flat", "flat"},                {"plate", "flat"},
      {"sheet", "flat"},              {"profile_flat", "flat"},        {"channel", "channel"},
      {"c_channel", "channel"},       {"profile_channel", "channel"},
  };
  std::string key = base::ToLower(base::TrimSpace(profile));
  std::replace(key.begin(), key.end(), '-', '_');
  auto it = names.find(key);
  return it == names.end() ? "unknown" : it->second;
}

// Searches for words inside the name, and the first match wins, so the order of the tests decides
// for names holding two metals. Names without a match, blank ones included, count as mild steel.
double DensityKgPerM3(std::string_view material) {
  const std::string m = base::ToLower(base::TrimSpace(material));
  auto has = [&m](std::string_view w) { return m.find(w) != std::string::npos; };
  if (has("stainless")) {
    return 7930;
  }
  if (has("aluminum") || has("aluminium")) {
    return 2700;
  }
  if (has("copper")) {
    return 8960;
  }
  if (has("brass")) {
    return 8500;
  }
  return 7850;
}

double NetWeightKgFromVolume(std::string_view material, double volumeMm3) {
  return DensityKgPerM3(material) * (nonNegative(volumeMm3) * kMm3ToM3);
}

// Parts with equal keys share a batch, so every dimension that sets the stock apart belongs in
// here, and part length doesn't. A flat part 6.04 mm thick in mild steel gives
// "flat|t=6|mat=mild_steel".
std::string ProfileKey(const BOMPartInput& part) {
  const std::string p = NormalizeProfile(part.Profile);
  const std::string t = formatCompactDim(part.ThicknessMm);
  const std::string m = normalizeMaterialKey(part.Material);
  const auto d = formatCompactDim;
  if (p == "flat") {
    return fmt::format("flat|t={}|mat={}", t, m);
  }
  if (p == "round") {
    return fmt::format("round|od={}|t={}|mat={}", d(part.OuterDiameterMm), t, m);
  }
  if (p == "i_beam") {
    return fmt::format("i_beam|h={}|fw={}|t={}|mat={}", d(part.HeightMm), d(iBeamFlangeWidth(part)), t, m);
  }
  if (p == "channel") {
    return fmt::format("channel|h={}|w={}|t={}|mat={}", d(part.HeightMm), d(part.WidthMm), t, m);
  }
  if (p == "angle_iron") {
    return fmt::format("angle_iron|w={}|h={}|t={}|mat={}", d(part.WidthMm), d(part.HeightMm), t, m);
  }
  if (p == "rectangular") {
    return fmt::format("rectangular|w={}|h={}|cr={}|t={}|mat={}", d(part.WidthMm), d(part.HeightMm),
                       d(part.CornerRadiusMm), t, m);
  }
  return fmt::format("unknown|mat={}", m);
}

// For display, not identity: the rectangular label leaves out the corner radius, so two batches
// with different keys can carry the same label.
std::string DisplayLabel(const BOMPartInput& part) {
  const std::string p = NormalizeProfile(part.Profile);
  const std::string t = formatCompactDim(part.ThicknessMm);
  const std::string l = materialLabel(part.Material);
  const auto d = formatCompactDim;
  if (p == "flat") {
    return fmt::format("Flat Plate {} mm ({})", t, l);
  }
  if (p == "round") {
    // The escapes are Ø and ×, as in "Round Tube Ø50.8 × 3.2 mm (Mild Steel)".
    return fmt::format("Round Tube \u00D8{} \u00D7 {} mm ({})", d(part.OuterDiameterMm), t, l);
  }
  if (p == "i_beam") {
    return fmt::format("I-Beam {} \u00D7 {} \u00D7 {} mm ({})", d(part.HeightMm), d(iBeamFlangeWidth(part)), t, l);
  }
  if (p == "channel") {
    return fmt::format("Channel {} \u00D7 {} \u00D7 {} mm ({})", d(part.HeightMm), d(part.WidthMm), t, l);
  }
  if (p == "angle_iron") {
    return fmt::format("Angle {} \u00D7 {} \u00D7 {} mm ({})", d(part.WidthMm), d(part.HeightMm), t, l);
  }
  if (p == "rectangular") {
    return fmt::format("Rect HSS {} \u00D7 {} \u00D7 {} mm ({})", d(part.WidthMm), d(part.HeightMm), t, l);
  }
  return fmt::format("Unknown ({})", l);
}

BOMJobPlan AggregateBOMJobPlan(std::string_view jobName, const std::vector<BOMPartInput>& parts,
                               const std::vector<ManualBOMLineItem>& manualItems, double barLengthMm,
                               double sheetLengthMm, double sheetWidthMm) {
  const double bar = settleSize(barLengthMm, kDefaultBarLengthMm);
  const double sheetLength = settleSize(sheetLengthMm, kDefaultSheetLengthMm);
  const double sheetWidth = settleSize(sheetWidthMm, kDefaultSheetWidthMm);

  // Holds pointers into `parts`, valid for this call. The sorted keys make batch numbering
  // independent of input order, though the first part of each group still follows it.
  std::map<std::string, std::vector<const BOMPartInput*>> groups;  // keys in byte order
  for (const BOMPartInput& p : parts) {
    // Skipped parts enter neither a batch nor the totals.
    if (NormalizeProfile(p.Profile) != "unknown") {
      groups[ProfileKey(p)].push_back(&p);
    }
  }

  BOMJobPlan plan;
  plan.JobName = trimmedText(jobName);
  // Passed through as given; the totals below don't include them.
  plan.ManualItems = manualItems;
  int n = 0;
  for (const auto& [key, group] : groups) {
    // Numbers start at 1 and follow the sorted keys, so a new group can shift the ids of those
    // after it.
    BOMProfileBatch b = buildBatch(++n, key, group, bar, sheetLength, sheetWidth);
    plan.TotalParts = addSat(plan.TotalParts, b.PartCount);
    plan.TotalQuantity = addSat(plan.TotalQuantity, b.TotalQuantity);
    plan.TotalPierces = addSat(plan.TotalPierces, b.TotalPierces);
    plan.TotalCutLengthMm += b.TotalCutLengthMm;
    plan.TotalRuntimeSec += b.TotalRuntimeSec;
    plan.TotalArcOnSec += b.TotalArcOnSec;
    plan.TotalGrossWeightKg += b.GrossWeightKg;
    plan.TotalNetWeightKg += b.NetWeightKg;
    plan.TotalReusableRemnantWeightKg += b.ReusableRemnantWeightKg;
    // Moved last, once the totals have read the batch.
    plan.Batches.push_back(std::move(b));
  }
  // Taken from the summed weights, not averaged over batches: 90 of 100 kg and 5 of 10 kg give
  // 86.4%, not 70%.
  plan.OverallUtilizationPercent = utilization(plan.TotalNetWeightKg, plan.TotalGrossWeightKg);
  return plan;
}

}  // namespace spindrake::shopsuite
