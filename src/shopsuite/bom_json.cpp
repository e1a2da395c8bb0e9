#include "shopsuite/bom_json.h"

#include <unordered_map>

#include "base/text_space.h"

namespace spindrake::shopsuite {

using codec::Field;

const codec::RecordSpec<CSVRowIssue>& RecordSpecOf(const CSVRowIssue*) {
  using R = CSVRowIssue;
  static const codec::RecordSpec<R> spec{
      "CSVRowIssue",
      {
          Field<&R::RowIndex>("row_index"),
          Field<&R::Field>("field").OmitEmpty(),
          Field<&R::Severity>("severity"),
          Field<&R::Message>("message"),
      },
  };
  return spec;
}

const codec::RecordSpec<ParsedBOMRow>& RecordSpecOf(const ParsedBOMRow*) {
  using R = ParsedBOMRow;
  static const codec::RecordSpec<R> spec{
      "ParsedBOMRow",
      {
          Field<&R::RowIndex>("row_index"),
          Field<&R::PartName>("part_name"),
          Field<&R::Quantity>("quantity"),
          Field<&R::Material>("material").OmitEmpty(),
          Field<&R::RawThickness>("raw_thickness").OmitEmpty(),
          Field<&R::ThicknessMM>("thickness_mm").OmitEmpty(),
          Field<&R::UnitCost>("unit_cost"),
          Field<&R::Notes>("notes").OmitEmpty(),
          Field<&R::ProfileLabel>("profile_label").OmitEmpty(),
          Field<&R::Issues>("issues").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<CSVParseResult>& RecordSpecOf(const CSVParseResult*) {
  using R = CSVParseResult;
  static const codec::RecordSpec<R> spec{
      "CSVParseResult",
      {
          Field<&R::Headers>("headers"),
          Field<&R::Rows>("rows"),
          Field<&R::Issues>("issues").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<SessionSolid>& RecordSpecOf(const SessionSolid*) {
  using R = SessionSolid;
  static const codec::RecordSpec<R> spec{
      "SessionSolid",
      {
          Field<&R::ID>("id"),
          Field<&R::Name>("name"),
          Field<&R::Material>("material").OmitEmpty(),
          Field<&R::ThicknessMm>("thickness_mm").OmitEmpty(),
          Field<&R::Profile>("profile").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<MatchCandidate>& RecordSpecOf(const MatchCandidate*) {
  using R = MatchCandidate;
  static const codec::RecordSpec<R> spec{
      "MatchCandidate",
      {
          Field<&R::SolidID>("solid_id"),
          Field<&R::SolidName>("solid_name"),
          Field<&R::MatchTier>("match_tier"),
          Field<&R::Confidence>("confidence"),
      },
  };
  return spec;
}

const codec::RecordSpec<CSVReconciliationRow>& RecordSpecOf(const CSVReconciliationRow*) {
  using R = CSVReconciliationRow;
  static const codec::RecordSpec<R> spec{
      "CSVReconciliationRow",
      {
          Field<&R::RowIndex>("row_index"),
          Field<&R::RawPartName>("raw_part_name"),
          Field<&R::Quantity>("quantity"),
          Field<&R::Material>("material").OmitEmpty(),
          Field<&R::RawThickness>("raw_thickness").OmitEmpty(),
          Field<&R::ThicknessMM>("thickness_mm").OmitEmpty(),
          Field<&R::UnitCost>("unit_cost"),
          Field<&R::Notes>("notes").OmitEmpty(),
          Field<&R::ProfileLabel>("profile_label").OmitEmpty(),
          Field<&R::MatchTier>("match_tier"),
          Field<&R::Confidence>("confidence"),
          Field<&R::MatchedSolidID>("matched_solid_id").OmitEmpty(),
          Field<&R::MatchedSolidName>("matched_solid_name").OmitEmpty(),
          Field<&R::Candidates>("candidates"),
          Field<&R::SuggestedAction>("suggested_action"),
          Field<&R::Issues>("issues").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<ManualBOMLineItem>& RecordSpecOf(const ManualBOMLineItem*) {
  using R = ManualBOMLineItem;
  static const codec::RecordSpec<R> spec{
      "ManualBOMLineItem",
      {
          Field<&R::ID>("id"),
          Field<&R::PartName>("part_name"),
          Field<&R::Material>("material"),
          Field<&R::ThicknessMm>("thickness_mm").OmitEmpty(),
          Field<&R::ProfileLabel>("profile_label").OmitEmpty(),
          Field<&R::Quantity>("quantity"),
          Field<&R::UnitPrice>("unit_price"),
          Field<&R::UnitWeightKg>("unit_weight_kg").OmitEmpty(),
          Field<&R::Notes>("notes").OmitEmpty(),
          Field<&R::CrossSectionAreaMm2>("cross_section_area_mm2").OmitEmpty(),
          Field<&R::NetVolumeMm3>("net_volume_mm3").OmitEmpty(),
          Field<&R::SurfacePerimeterMm>("surface_perimeter_mm").OmitEmpty(),
          Field<&R::NetFlatAreaMm2>("net_flat_area_mm2").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<BOMPartInput>& RecordSpecOf(const BOMPartInput*) {
  using R = BOMPartInput;
  static const codec::RecordSpec<R> spec{
      "BOMPartInput",
      {
          Field<&R::SolidID>("solid_id"),
          Field<&R::PartName>("part_name"),
          Field<&R::PartCode>("part_code").OmitEmpty(),
          Field<&R::Profile>("profile"),
          Field<&R::Material>("material"),
          Field<&R::ThicknessMm>("thickness_mm"),
          Field<&R::LengthMm>("length_mm"),
          Field<&R::WidthMm>("width_mm"),
          Field<&R::HeightMm>("height_mm"),
          Field<&R::OuterDiameterMm>("outer_diameter_mm"),
          Field<&R::CornerRadiusMm>("corner_radius_mm"),
          Field<&R::FlangeWidthMm>("flange_width_mm"),
          Field<&R::Quantity>("quantity"),
          Field<&R::NetAreaMm2>("net_area_mm2").OmitEmpty(),
          Field<&R::CrossSectionAreaMm2>("cross_section_area_mm2").OmitEmpty(),
          Field<&R::NetVolumeMm3>("net_volume_mm3").OmitEmpty(),
          Field<&R::SurfacePerimeterMm>("surface_perimeter_mm").OmitEmpty(),
          Field<&R::NetFlatAreaMm2>("net_flat_area_mm2").OmitEmpty(),
          Field<&R::CutLengthMm>("cut_length_mm"),
          Field<&R::PierceCount>("pierce_count"),
          Field<&R::EstimatedRuntimeSec>("estimated_runtime_sec"),
          Field<&R::ArcOnTimeSec>("arc_on_time_sec"),
      },
  };
  return spec;
}

const codec::RecordSpec<BOMPartLineSummary>& RecordSpecOf(const BOMPartLineSummary*) {
  using R = BOMPartLineSummary;
  static const codec::RecordSpec<R> spec{
      "BOMPartLineSummary",
      {
          Field<&R::SolidID>("solid_id"),
          Field<&R::PartName>("part_name"),
          Field<&R::PartCode>("part_code").OmitEmpty(),
          Field<&R::Quantity>("quantity"),
          Field<&R::LengthMm>("length_mm"),
          Field<&R::UnitNetWeightKg>("unit_net_weight_kg"),
          Field<&R::TotalNetWeightKg>("total_net_weight_kg"),
          Field<&R::CutLengthMm>("cut_length_mm"),
          Field<&R::PierceCount>("pierce_count"),
          Field<&R::EstimatedRuntimeSec>("estimated_runtime_sec"),
          Field<&R::ArcOnTimeSec>("arc_on_time_sec"),
      },
  };
  return spec;
}

const codec::RecordSpec<BOMProfileBatch>& RecordSpecOf(const BOMProfileBatch*) {
  using R = BOMProfileBatch;
  static const codec::RecordSpec<R> spec{
      "BOMProfileBatch",
      {
          Field<&R::BatchID>("batch_id"),
          Field<&R::ProfileKey>("profile_key"),
          Field<&R::Profile>("profile"),
          Field<&R::DisplayLabel>("display_label"),
          Field<&R::Material>("material"),
          Field<&R::ThicknessMm>("thickness_mm"),
          Field<&R::PartCount>("part_count"),
          Field<&R::TotalQuantity>("total_quantity"),
          Field<&R::StockCount>("stock_count"),
          Field<&R::StockLengthMm>("stock_length_mm"),
          Field<&R::StockWidthMm>("stock_width_mm"),
          Field<&R::GrossWeightKg>("gross_weight_kg"),
          Field<&R::NetWeightKg>("net_weight_kg"),
          Field<&R::UtilizationPercent>("utilization_percent"),
          Field<&R::TotalCutLengthMm>("total_cut_length_mm"),
          Field<&R::TotalPierces>("total_pierces"),
          Field<&R::TotalRuntimeSec>("total_runtime_sec"),
          Field<&R::TotalArcOnSec>("total_arc_on_sec"),
          Field<&R::ReusableRemnantWeightKg>("reusable_remnant_weight_kg"),
          Field<&R::Parts>("parts"),
      },
  };
  return spec;
}

const codec::RecordSpec<BOMJobPlan>& RecordSpecOf(const BOMJobPlan*) {
  using R = BOMJobPlan;
  static const codec::RecordSpec<R> spec{
      "BOMJobPlan",
      {
          Field<&R::JobName>("job_name"),
          Field<&R::Batches>("batches"),
          Field<&R::ManualItems>("manual_items"),
          Field<&R::TotalParts>("total_parts"),
          Field<&R::TotalQuantity>("total_quantity"),
          Field<&R::TotalPierces>("total_pierces"),
          Field<&R::TotalCutLengthMm>("total_cut_length_mm"),
          Field<&R::TotalRuntimeSec>("total_runtime_sec"),
          Field<&R::TotalArcOnSec>("total_arc_on_sec"),
          Field<&R::TotalGrossWeightKg>("total_gross_weight_kg"),
          Field<&R::TotalNetWeightKg>("total_net_weight_kg"),
          Field<&R::TotalReusableRemnantWeightKg>("total_reusable_remnant_weight_kg"),
          Field<&R::OverallUtilizationPercent>("overall_utilization_percent"),
      },
  };
  return spec;
}

}  // namespace spindrake::shopsuite

namespace spindrake::vexoapi::codec {

using Rows = std::vector<shopsuite::CSVReconciliationRow>;

Status ValueCodec<Rows>::Decode(const Json& j, Rows& out, const Where& w) { return DecodeList(j, out, w); }

Status ValueCodec<Rows>::Encode(Writer& w, const Rows& rows) {
  using R = shopsuite::CSVReconciliationRow;
  struct Written {
    const R* row;
    size_t at;
    size_t size;
  };
  // Trimmed part name -> where its first row's candidates were written.
  std::unordered_map<std::string_view, Written> seen;
  const size_t begin = w.Size();
  w.Char('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    const R& row = rows[i];
    if (i != 0) {
      w.Char(',');
    }
    const size_t start = w.Size();
    const std::string_view name = base::TrimSpace(row.RawPartName);
    auto written = EncodeRecordWith(w, row, [&](const FieldSpec<R>& f) -> Status {
      if (f.key != "candidates" || name.empty()) {
        return f.encode(w, row);
      }
      if (auto it = seen.find(name); it != seen.end() && it->second.row->Candidates == row.Candidates) {
        w.Repeat(it->second.at, it->second.size);
        return {};
      }
      const size_t at = w.Size();
      if (auto s = f.encode(w, row); !s) {
        return s;
      }
      seen.try_emplace(name, Written{&row, at, w.Size() - at});
      return {};
    });
    if (!written) {
      return written;
    }
    // Room for the rest as the first row measured, then as the first 64 did
    // (the first may be a short one), so that the answer is not copied as it grows.
    if (i == 0 && rows.size() > 1) {
      w.ExpectItems(w.Size() - start + 1, rows.size() - 1);
    } else if (i == 63 && rows.size() > 64) {
      w.ExpectItems((w.Size() - begin) / 64 + 16, rows.size() - 64);
    }
  }
  w.Char(']');
  return {};
}

}  // namespace spindrake::vexoapi::codec
