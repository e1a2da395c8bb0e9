#include "shopsuite/bom_json.h"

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

}  // namespace spindrake::shopsuite
