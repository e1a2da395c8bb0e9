#pragma once
// JSON forms of the bill-of-materials records (keys in snake_case, optional
// values left out when absent), through the engine records' codec.

#include "shopsuite/bom_aggregator.h"
#include "shopsuite/bom_reconcile.h"
#include "shopsuite/csv_bom.h"
#include "shopsuite/manual_bom_store.h"
#include "vexoapi/record_codec.h"

namespace spindrake::shopsuite {

namespace codec = vexoapi::codec;

const codec::RecordSpec<CSVRowIssue>& RecordSpecOf(const CSVRowIssue*);
const codec::RecordSpec<SessionSolid>& RecordSpecOf(const SessionSolid*);
const codec::RecordSpec<ManualBOMLineItem>& RecordSpecOf(const ManualBOMLineItem*);
const codec::RecordSpec<BOMPartInput>& RecordSpecOf(const BOMPartInput*);
const codec::RecordSpec<BOMPartLineSummary>& RecordSpecOf(const BOMPartLineSummary*);
const codec::RecordSpec<BOMProfileBatch>& RecordSpecOf(const BOMProfileBatch*);
const codec::RecordSpec<BOMJobPlan>& RecordSpecOf(const BOMJobPlan*);

}  // namespace spindrake::shopsuite

namespace spindrake::vexoapi::codec {

// A preview's rows, written by hand: they are most of the answer. A row
// reads {"row_index", "raw_part_name", "quantity", "material",
// "raw_thickness", "thickness_mm", "unit_cost", "notes", "profile_label",
// "match_tier", "confidence", "matched_solid_id", "matched_solid_name",
// "candidates", "suggested_action", "issues"}, the optional ones left out
// when empty; the candidates of a part name are written for its first row
// and copied for the rows that name it again. Neither is read back.
template <>
struct ValueCodec<shopsuite::CSVReconciliationRow> {
  static Status Encode(Writer& w, const shopsuite::CSVReconciliationRow& row);
};
template <>
struct ValueCodec<shopsuite::BOMRowMatches> {
  static Status Encode(Writer& w, const shopsuite::BOMRowMatches& matches);
  static bool IsEmpty(const shopsuite::BOMRowMatches& v) { return v.Rows().empty(); }
};

}  // namespace spindrake::vexoapi::codec
