/*
 * Builds a session's job plan by reading the session detail, then the nesting pack, and turning
 * each solid into a part record that the aggregator combines with the manual lines. The detail is
 * required but the pack is not: without it the plan loses stock sizes, quantities and some
 * fallback dimensions. Settings found in the detail supply the material, feed rate and pierce time
 * handed to the part builder. Pack parts are matched to solids by trimmed ID and held as pointers
 * into the local pack, so that pack moves into the result only after aggregation.
 */
#include "shopbridge/bom_builder.h"

#include <cmath>
#include <map>
#include <utility>

#include "base/fold.h"
#include "base/log.h"
#include "base/text_case.h"
#include "base/text_space.h"
#include "vexoapi/client.h"

namespace spindrake::shopbridge {

namespace {

using shopsuite::BOMPartInput;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A number of the settings object; text that looks like a number is not one.
std::optional<double> toFloat64(const base::Json* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  const double d = v->get<double>();
  // Infinity would pass the range checks of the callers (it is greater than 0), so a non-finite
  // number counts as missing.
  if (!std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// The pointer leads into `obj` and must not outlive it.
const base::Json* member(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> nonBlankText(const base::Json* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  std::string s = trimmed(v->get_ref<const std::string&>());
  if (s.empty()) {
    return std::nullopt;
  }
  return s;
}

// Positive, finite values only (which also refuses a missing one).
double positiveFinite(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

BOMSessionSettings ExtractBOMSessionSettings(const base::Json& settings) {
  BOMSessionSettings out;
  if (!settings.is_object()) {
    return out;
  }
  // Zero is refused for the feed rate, which later divides the cut length, but accepted for the
  // pierce time, which only multiplies the pierce count.
  if (auto feed = toFloat64(member(settings, "feed_rate")); feed && *feed > 0) {
    out.FeedRateMmPerMin = *feed;
  }
  if (auto pierce = toFloat64(member(settings, "pierce_time_seconds")); pierce && *pierce >= 0) {
    out.PierceTimeSec = *pierce;
  }
  // A "cut_material" that is blank or not a string counts as missing, so "material" still gets its
  // turn.
  if (auto m = nonBlankText(member(settings, "cut_material"))) {
    out.Material = std::move(*m);
  } else if (auto m2 = nonBlankText(member(settings, "material"))) {
    out.Material = std::move(*m2);
  }
  return out;
}

bool IsDragScribeFeature(const vexoapi::FeatureDetail& feature) {
  const std::string mode = base::ToLower(base::TrimSpace(feature.ScribeMode));
  // The feature type decides only when no scribe mode is set. With any mode other than "mark" or
  // "scribe", even a feature of type "scribe" counts as a cut.
  if (mode.empty()) {
    return base::EqualFold(base::TrimSpace(feature.Type), "scribe");
  }
  return mode == "mark" || mode == "scribe";
}

std::optional<BOMPartInput> BuildBOMPartInput(const vexoapi::PackPartDetail* packPart, std::string_view material,
                                              double feedRateMmPerMin, double pierceTimeSec,
                                              const vexoapi::SolidDetail& solid) {
  const vexoapi::StockDetail& stock = solid.Stock;
  // The normalized profile only steers the choices below; the record itself keeps the profile as
  // the engine wrote it.
  const std::string kind = shopsuite::NormalizeProfile(stock.Profile);
  if (kind == "unknown") {
    return std::nullopt;
  }
  BOMPartInput in;
  in.SolidID = trimmed(solid.ID);
  in.PartName = trimmed(solid.Name);
  if (in.PartName.empty() && packPart != nullptr) {
    in.PartName = trimmed(packPart->Name);
  }
  if (in.PartName.empty()) {
    in.PartName = in.SolidID;
  }
  in.Profile = stock.Profile;
  in.Material = std::string(material);

  if (stock.WallThickness) {
    in.ThicknessMm = *stock.WallThickness;
  } else if (packPart != nullptr && packPart->Thickness > 0) {
    in.ThicknessMm = packPart->Thickness;
  }
  in.LengthMm = stock.TotalLength;
  // The pack's length stands in only when the solid has none above zero.
  if (in.LengthMm <= 0 && packPart != nullptr && packPart->Length > 0) {
    in.LengthMm = packPart->Length;
  }
  in.WidthMm = stock.OuterDiameterX.value_or(0);
  in.HeightMm = stock.OuterDiameterY.value_or(0);
  if (stock.OuterDiameter) {
    in.OuterDiameterMm = *stock.OuterDiameter;
  } else if (kind == "round" && stock.OuterDiameterX && *stock.OuterDiameterX > 0) {
    in.OuterDiameterMm = *stock.OuterDiameterX;
  }
  in.CornerRadiusMm = stock.CornerRadius.value_or(0);
  // Runs after the outer diameter is settled, because that is the second fallback, between the Y
  // dimension and the pack width. With no X, no Y and a diameter of 80, the width becomes 80. The
  // negated test also catches NaN.
  if (kind == "flat" && !(in.WidthMm > 0)) {
    if (stock.OuterDiameterY && *stock.OuterDiameterY > 0) {
      in.WidthMm = *stock.OuterDiameterY;
    } else if (in.OuterDiameterMm > 0) {
      in.WidthMm = in.OuterDiameterMm;
    } else if (packPart != nullptr && packPart->Width > 0) {
      in.WidthMm = packPart->Width;
    }
  }
  // Falls back to the width, so it has to follow the assignments to WidthMm.
  if (kind == "i_beam") {
    in.FlangeWidthMm =
        stock.UAxisDimension && *stock.UAxisDimension > 0 ? *stock.UAxisDimension : in.WidthMm;
  }
  in.Quantity = packPart != nullptr && packPart->Quantity >= 1 ? packPart->Quantity : 1;
  if (std::isfinite(stock.NetFlatAreaMm2) && stock.NetFlatAreaMm2 > 0) {
    in.NetAreaMm2 = stock.NetFlatAreaMm2;
  }
  in.CrossSectionAreaMm2 = stock.CrossSectionAreaMm2;
  in.NetVolumeMm3 = stock.NetVolumeMm3;
  in.SurfacePerimeterMm = stock.SurfacePerimeterMm;
  in.NetFlatAreaMm2 = stock.NetFlatAreaMm2;

  if (solid.Features) {
    for (const vexoapi::FeatureDetail& f : *solid.Features) {
      // Disabled features still name the part.
      if (!in.PartCode && base::EqualFold(f.ScribeOrigin, "auto_part_label")) {
        if (std::string label = trimmed(f.LabelText); !label.empty()) {
          in.PartCode = std::move(label);
        }
      }
      // This skip comes after the label check because a disabled or scribe feature may carry the
      // part code. The first label that is not blank wins.
      if (!f.Enabled || IsDragScribeFeature(f)) {
        continue;
      }
      // The planned length is preferred and the raw one used when it is missing, non-finite or not
      // above zero. A feature with neither adds no length but still counts as one pierce.
      if (f.PlannedCutLengthMm && positiveFinite(*f.PlannedCutLengthMm) > 0) {
        in.CutLengthMm += *f.PlannedCutLengthMm;
      } else if (positiveFinite(f.RawCutLengthMm) > 0) {
        in.CutLengthMm += f.RawCutLengthMm;
      }
      ++in.PierceCount;
    }
  }
  // Feed is per minute and the result in seconds: 5000 mm at 2500 mm/min gives 5000 / 2500 * 60 =
  // 120 s. Without a positive feed the division is skipped.
  if (feedRateMmPerMin > 0 && in.CutLengthMm > 0) {
    in.ArcOnTimeSec = in.CutLengthMm / feedRateMmPerMin * 60;
  }
  // With 10 pierces at 0.5 s and 120 s of cutting, the estimate is 10 * 0.5 + 120 = 125 s.
  in.EstimatedRuntimeSec = static_cast<double>(in.PierceCount) * pierceTimeSec + in.ArcOnTimeSec;
  return in;
}

base::Result<SessionBOMPlan> BuildSessionBOMJobPlanWithDetail(const base::Ctx& ctx,
                                                              const vexoapi::VexoClient* client,
                                                              std::string_view processID,
                                                              const std::vector<shopsuite::ManualBOMLineItem>& manualItems,
                                                              std::string_view materialOverride,
                                                              std::string_view jobName,
                                                              const BOMErrorCallback& onErr) {
  if (client == nullptr) {
    return base::Fail("CAM client is nil");
  }
  const std::string pid(processID);
  // A caller that is gone starts no engine call, and is told so alike on
  // both roads.
  if (auto err = ctx.Err()) {
    return base::Fail(*err);
  }
  auto shared = client->getSharedProcessDetail(ctx, pid, false);
  if (!shared) {
    return base::Fail(shared.error());
  }
  const vexoapi::SessionDetailResponse* detail = shared->get();
  if (detail == nullptr) {
    return base::Fail("CAM client returned no session detail");
  }
  // Checked again because a failed pack read is not fatal: a cancellation during the detail read
  // could otherwise end in a plan built from defaults.
  if (auto err = ctx.Err()) {
    return base::Fail(*err);
  }
  std::optional<vexoapi::PackResponse> pack;
  if (auto got = client->GetPack(ctx, pid, 0)) {
    pack = std::move(*got);
  } else if (onErr) {
    onErr("bom_plan:get_pack:" + pid, got.error());
  } else {
    base::Logf("bom_plan:get_pack:{} failed (continuing with defaults): {}", pid, got.error().message());
  }

  double barLength = 0;
  double sheetLength = 0;
  double sheetWidth = 0;
  std::map<std::string, const vexoapi::PackPartDetail*, std::less<>> packParts;
  if (pack) {
    // The pack has one stock length, which is the sheet length for flat work and the bar length
    // otherwise; the other stays 0.
    const double stockLength = pack->StockTubeLength > 0 ? pack->StockTubeLength : 0;
    (pack->IsFlat ? sheetLength : barLength) = stockLength;
    sheetWidth = pack->SheetWidth > 0 ? pack->SheetWidth : 0;
    if (pack->Parts) {
      for (const vexoapi::PackPartDetail& p : *pack->Parts) {
        if (std::string id = trimmed(p.SolidID); !id.empty()) {
          packParts[id] = &p;  // a later part of the same solid wins
        }
      }
    }
  }

  BOMSessionSettings settings = ExtractBOMSessionSettings(detail->Settings);
  // A material override that is not blank beats both the session's settings and the default.
  if (std::string m = trimmed(materialOverride); !m.empty()) {
    settings.Material = std::move(m);
  }
  std::vector<BOMPartInput> parts;
  if (detail->Solids) {
    for (const vexoapi::SolidDetail& solid : *detail->Solids) {
      auto it = packParts.find(base::TrimSpace(solid.ID));
      const vexoapi::PackPartDetail* part = it == packParts.end() ? nullptr : it->second;
      // Solids with an unknown profile yield no record and are left out of the plan.
      if (auto in = BuildBOMPartInput(part, settings.Material, settings.FeedRateMmPerMin, settings.PierceTimeSec,
                                      solid)) {
        parts.push_back(std::move(*in));
      }
    }
  }

  std::string name = trimmed(jobName);
  if (name.empty()) {
    name = trimmed(detail->ProcessID);
  }
  if (name.empty()) {
    name = trimmed(processID);
  }
  SessionBOMPlan out;
  out.Plan = shopsuite::AggregateBOMJobPlan(name, parts, manualItems, barLength, sheetLength, sheetWidth);
  // Safe to move only now, since `detail` was borrowed from this handle for the settings, solids
  // and name above.
  out.Detail = std::move(*shared);
  out.Pack = std::move(pack);
  return out;
}

}  // namespace spindrake::shopbridge
