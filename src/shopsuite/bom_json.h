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
