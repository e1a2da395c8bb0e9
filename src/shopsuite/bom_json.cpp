/*
 * Turns the bill-of-materials records into JSON in two ways. The plain records each have a table
 * that ties struct members to keys, which the shared record codec picks by overload. The rows of a
 * CSV preview are written by hand: the encoder of the whole list estimates the size, then writes
 * row after row, and a callback fills in the candidates at their place. A row refers to its match
 * by pointer into the list of distinct names, and that position serves as the index for sizes and
 * cached text. A failed write ends the encoding at once and leaves partial text in the writer.
 */
#include "shopsuite/bom_json.h"

#include <vector>


namespace spindrake::shopsuite {

using codec::Field;

// The pointer argument has no name and is not read; its type alone selects the overload, so a
// caller can pass a null pointer of the record's type.
const codec::RecordSpec<CSVRowIssue>& RecordSpecOf(const CSVRowIssue*) {
  using R = CSVRowIssue;
  // Built on the first call, once even when several threads arrive together, and kept until the
  // program ends, so the returned reference stays valid.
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

// A member added to the struct stays out of the JSON until it gets a Field line here, and the same
// holds for the specs below.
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

// The shape dimensions keep their keys whatever their value, while the area, volume and perimeter
// figures are marked OmitEmpty. Of those figures only NetAreaMm2 is a std::optional; the others
// are plain doubles.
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

// The parts list nests whole records, so a change to the BOMPartLineSummary spec also changes the
// JSON of a batch.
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

// Batches and manual items nest their own records here, so this one spec yields the whole plan
// down to its part lines.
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

namespace {

using shopsuite::CSVReconciliationRow;
using shopsuite::NameMatch;

// ,"key":number (the key given with its comma and colon).
Status number(Writer& w, std::string_view key, double v) {
  // The key is already out when the number fails to encode, so after an error the text ends in a
  // dangling key and must not be used.
  w.Raw(key);
  return w.Double(v);
}

// Null and an empty list mean different things: a name that was compared but matched no solid has
// no candidate list and gives null, while a row with a blank part name shares a match whose list
// is present but empty and gives [].
Status writeCandidates(Writer& w, const NameMatch& match) {
  if (!match.Candidates) {
    w.Null();
    return {};
  }
  w.Char('[');
  for (size_t i = 0; i < match.Candidates->size(); ++i) {
    const shopsuite::MatchCandidate& c = (*match.Candidates)[i];
    w.Raw(i == 0 ? "{\"solid_id\":" : ",{\"solid_id\":");
    w.String(c.SolidID);
    w.Raw(",\"solid_name\":");
    w.String(c.SolidName);
    w.Raw(",\"match_tier\":");
    w.String(c.MatchTier);
    if (auto s = number(w, ",\"confidence\":", c.Confidence); !s) {
      return s;
    }
    w.Char('}');
  }
  w.Char(']');
  return {};
}

// ,"key":"text", left out when the text is empty.
void optionalText(Writer& w, std::string_view key, std::string_view text) {
  // The text is tested as it stands, without trimming, so a cell holding only spaces is still
  // written.
  if (!text.empty()) {
    w.Raw(key);
    w.String(text);
  }
}

// `candidates` writes the row's match's candidates.
template <class Candidates>
Status writeRow(Writer& w, const CSVReconciliationRow& r, Candidates&& candidates) {
  // Both pointers are followed unchecked; BOMRowMatches sets them for the rows it builds, and a
  // row made elsewhere must do the same.
  const shopsuite::ParsedBOMRow& p = *r.Row;
  const NameMatch& m = *r.Match;
  // This key comes first and is always written, which is why every later key, optional or not, can
  // carry its own leading comma.
  w.Raw("{\"row_index\":");
  w.Int(p.RowIndex);
  w.Raw(",\"raw_part_name\":");
  w.String(p.PartName);
  w.Raw(",\"quantity\":");
  w.Int(p.Quantity);
  optionalText(w, ",\"material\":", p.Material);
  optionalText(w, ",\"raw_thickness\":", p.RawThickness);
  // Only an absent thickness is left out; a present 0 is written.
  if (p.ThicknessMM) {
    if (auto s = number(w, ",\"thickness_mm\":", *p.ThicknessMM); !s) {
      return s;
    }
  }
  if (auto s = number(w, ",\"unit_cost\":", p.UnitCost); !s) {
    return s;
  }
  optionalText(w, ",\"notes\":", p.Notes);
  optionalText(w, ",\"profile_label\":", p.ProfileLabel);
  w.Raw(",\"match_tier\":");
  w.String(m.MatchTier);
  if (auto s = number(w, ",\"confidence\":", m.Confidence); !s) {
    return s;
  }
  optionalText(w, ",\"matched_solid_id\":", m.MatchedSolidID);
  optionalText(w, ",\"matched_solid_name\":", m.MatchedSolidName);
  w.Raw(",\"candidates\":");
  // The key is already written, so the callback must add exactly one JSON value, even if that is
  // null or an empty list.
  if (auto s = candidates(); !s) {
    return s;
  }
  w.Raw(",\"suggested_action\":");
  w.String(r.SuggestedAction);
  if (!p.Issues.empty()) {
    w.Raw(",\"issues\":");
    if (auto s = ValueCodec<std::vector<shopsuite::CSVRowIssue>>::Encode(w, p.Issues); !s) {
      return s;
    }
  }
  w.Char('}');
  return {};
}

// About the bytes of the rows, so that the answer is written without being copied as it grows.
size_t rowsSize(const shopsuite::BOMRowMatches& matches) {
  constexpr size_t kRowKeys = 240;  // keys, numbers and the action
  // One size per distinct name, worked out once, since many rows can share a match.
  std::vector<size_t> candidates(matches.Names().size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const NameMatch& m = matches.Names()[i];
    size_t n = 2 + m.MatchedSolidID.size() + m.MatchedSolidName.size();
    if (m.Candidates) {
      for (const shopsuite::MatchCandidate& c : *m.Candidates) {
        n += 72 + c.SolidID.size() + c.SolidName.size();
      }
    }
    candidates[i] = n;
  }
  size_t total = 2;
  for (const CSVReconciliationRow& r : matches.Rows()) {
    const shopsuite::ParsedBOMRow& p = *r.Row;
    // The candidates count again for each row because their text is repeated in each. For example,
    // a single row with a 10-character name, no other text, no issues and no match gives 2 + 240 +
    // 10 + 2 = 254, and the eighth added below makes 285.
    total += kRowKeys + p.PartName.size() + p.Material.size() + p.RawThickness.size() + p.Notes.size() +
             p.ProfileLabel.size() + 160 * p.Issues.size() +
             candidates[static_cast<size_t>(r.Match - matches.Names().data())];
  }
  // Escapes are few: an eighth more.
  return total + total / 8;
}

}  // namespace

Status ValueCodec<CSVReconciliationRow>::Encode(Writer& w, const CSVReconciliationRow& row) {
  // A row encoded alone writes its candidates straight into the output; there is no later row to
  // reuse them.
  return writeRow(w, row, [&] { return writeCandidates(w, *row.Match); });
}

Status ValueCodec<shopsuite::BOMRowMatches>::Encode(Writer& w, const shopsuite::BOMRowMatches& matches) {
  const auto& rows = matches.Rows();
  const NameMatch* names = matches.Names().data();
  // An empty list must skip this, as the average divides by the number of rows. The added 1 makes
  // up for the rounding down: 1000 bytes over 3 rows gives 334 each, 1002 in all.
  if (!rows.empty()) {
    const size_t size = rowsSize(matches);
    w.ExpectItems(size / rows.size() + 1, rows.size());
  }
  // Each match's candidates, written when its first row is and copied for
  // the rows after it from a small buffer that stays in the cache.
  struct Written {
    // An offset rather than a view, because the buffer may move when later candidates are appended
    // to it.
    size_t at = 0;
    size_t size = 0;
    bool done = false;
  };
  // One slot per distinct match, in the order of Names(), so a row finds its slot by its match's
  // position there.
  std::vector<Written> written(matches.Names().size());
  std::string kept;
  Writer candidates(kept);
  w.Char('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    const CSVReconciliationRow& row = rows[i];
    if (i != 0) {
      w.Char(',');
    }
    // The subtraction is valid only while the row's match lies in this object's own Names() list.
    Written& first = written[static_cast<size_t>(row.Match - names)];
    auto s = writeRow(w, row, [&]() -> Status {
      if (!first.done) {
        // The start is noted before writing, so the growth of the buffer is the length. If the
        // first name gives null and the second [], their slots are offset 0 with size 4 and offset
        // 4 with size 2.
        const size_t at = kept.size();
        if (auto s = writeCandidates(candidates, *row.Match); !s) {
          return s;
        }
        // Set only after the candidates were written in full, so a slot marked done never points
        // at partial text.
        first = Written{at, kept.size() - at, true};
      }
      // The first row copies from the buffer too, so first and repeated rows take the same path.
      // The view is used before the buffer can grow again, and the output is a separate writer.
      w.Raw(std::string_view(kept).substr(first.at, first.size));
      return {};
    });
    if (!s) {
      return s;
    }
  }
  w.Char(']');
  return {};
}

}  // namespace spindrake::vexoapi::codec
