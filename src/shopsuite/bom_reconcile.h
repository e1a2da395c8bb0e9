#pragma once
// Ties parsed bill-of-materials rows to the session's solids by name, in
// three tiers (exact, normalized, fuzzy), and proposes what to do with each
// row. Nothing is changed by matching; the user reviews the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shopsuite/csv_bom.h"
#include "shopsuite/manual_bom_store.h"

namespace spindrake::shopsuite {

using MatchTier = std::string;
inline constexpr std::string_view kTierExact = "exact";
inline constexpr std::string_view kTierNormalized = "normalized";
inline constexpr std::string_view kTierFuzzy = "fuzzy";
inline constexpr std::string_view kTierUnmatched = "unmatched";

// What is proposed for (and later chosen for) a row: "map" sets the named
// solid's quantity, "non_cad" makes it a manual line item, "skip" ignores it.
using ReconciliationAction = std::string;
inline constexpr std::string_view kActionMap = "map";
inline constexpr std::string_view kActionNonCAD = "non_cad";
inline constexpr std::string_view kActionSkip = "skip";

// A solid of the session offered for matching; matching reads ID and Name.
struct SessionSolid {
  std::string ID;
  std::string Name;
  std::string Material;
  std::optional<double> ThicknessMm;
  std::string Profile;
};

struct MatchCandidate {
  std::string SolidID;
  std::string SolidName;
  std::string MatchTier;  // a MatchTier value
  double Confidence = 0;

  bool operator==(const MatchCandidate&) const = default;
};

struct CSVReconciliationRow {
  std::int64_t RowIndex = 0;
  std::string RawPartName;
  std::int64_t Quantity = 0;
  std::string Material;
  std::string RawThickness;
  std::optional<double> ThicknessMM;
  double UnitCost = 0;
  std::string Notes;
  std::string ProfileLabel;
  std::string MatchTier;  // a MatchTier value; "unmatched" without candidates
  double Confidence = 0;
  std::string MatchedSolidID;
  std::string MatchedSolidName;
  // At most 5, best first; empty for a row without a part name, absent
  // (null) when a named row found no candidate.
  std::optional<std::vector<MatchCandidate>> Candidates;
  ReconciliationAction SuggestedAction;
  std::vector<CSVRowIssue> Issues;

  // The manual (non-CAD) line item this row becomes.
  ManualBOMLineItem ToManualLineItem(std::string id) const;
};

inline constexpr size_t kMaxMatchCandidates = 5;

// One result per row, in row order; the rows' texts move into the results.
std::vector<CSVReconciliationRow> MatchBOMRows(std::vector<ParsedBOMRow> rows, const std::vector<SessionSolid>& solids);

}  // namespace spindrake::shopsuite
