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
const codec::RecordSpec<ParsedBOMRow>& RecordSpecOf(const ParsedBOMRow*);
const codec::RecordSpec<CSVParseResult>& RecordSpecOf(const CSVParseResult*);
const codec::RecordSpec<SessionSolid>& RecordSpecOf(const SessionSolid*);
const codec::RecordSpec<MatchCandidate>& RecordSpecOf(const MatchCandidate*);
const codec::RecordSpec<CSVReconciliationRow>& RecordSpecOf(const CSVReconciliationRow*);
const codec::RecordSpec<ManualBOMLineItem>& RecordSpecOf(const ManualBOMLineItem*);
const codec::RecordSpec<BOMPartInput>& RecordSpecOf(const BOMPartInput*);
const codec::RecordSpec<BOMPartLineSummary>& RecordSpecOf(const BOMPartLineSummary*);
const codec::RecordSpec<BOMProfileBatch>& RecordSpecOf(const BOMProfileBatch*);
const codec::RecordSpec<BOMJobPlan>& RecordSpecOf(const BOMJobPlan*);

}  // namespace spindrake::shopsuite

namespace spindrake::vexoapi::codec {

// A preview's rows: the candidates of a row that names a part as an earlier
// row did, and has the same ones, are that row's bytes again (a BOM names
// one part on many rows, and the candidates are most of the answer).
template <>
struct ValueCodec<std::vector<shopsuite::CSVReconciliationRow>> {
  using Rows = std::vector<shopsuite::CSVReconciliationRow>;
  static Status Decode(const Json& j, Rows& out, const Where& w);
  static Status Encode(Writer& w, const Rows& rows);
  static bool IsEmpty(const Rows& v) { return v.empty(); }
  static bool AliasGiven(const Rows& v) { return !v.empty(); }
  static std::string TypeName() { return "[]CSVReconciliationRow"; }
};

}  // namespace spindrake::vexoapi::codec
