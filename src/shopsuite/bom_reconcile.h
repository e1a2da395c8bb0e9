#pragma once
// Ties parsed bill-of-materials rows to the session's solids by name, in
// three tiers (exact, normalized, fuzzy), and proposes what to do with each
// row. Nothing is changed by matching; the user reviews the result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shopsuite/csv_bom.h"
#include "shopsuite/manual_bom_store.h"

namespace spindrake::shopsuite {

using MatchTier = std::string_view;
inline constexpr std::string_view kTierExact = "exact";
inline constexpr std::string_view kTierNormalized = "normalized";
inline constexpr std::string_view kTierFuzzy = "fuzzy";
inline constexpr std::string_view kTierUnmatched = "unmatched";

// What is proposed for (and later chosen for) a row: "map" sets the named
// solid's quantity, "non_cad" makes it a manual line item, "skip" ignores it.
using ReconciliationAction = std::string_view;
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

// Texts are views of the solids matched against.
struct MatchCandidate {
  std::string_view SolidID;
  std::string_view SolidName;
  std::string_view MatchTier;  // a MatchTier value
  double Confidence = 0;

  bool operator==(const MatchCandidate&) const = default;
};

inline constexpr size_t kMaxMatchCandidates = 5;

// What a part name matched: a row's match depends on its trimmed name
// alone, so the rows that name one part share it.
struct NameMatch {
  std::string_view MatchTier = kTierUnmatched;  // "unmatched" without candidates
  double Confidence = 0;
  std::string_view MatchedSolidID;
  std::string_view MatchedSolidName;
  // At most 5, best first; empty for a row without a part name, absent
  // (null) when a named row found no candidate.
  std::optional<std::vector<MatchCandidate>> Candidates;
};

struct CSVReconciliationRow {
  const ParsedBOMRow* Row = nullptr;  // as read; never null in a BOMRowMatches
  const NameMatch* Match = nullptr;   // never null in a BOMRowMatches
  ReconciliationAction SuggestedAction;

  // The manual (non-CAD) line item this row becomes.
  ManualBOMLineItem ToManualLineItem(std::string id) const;
};

// Rows matched against a session's solids. The rows' texts stay views of
// the file's text, and the rows point at the rows as read and at their
// matches: this object owns all of them with the solids the candidates
// view, so it moves as one and never copies.
class BOMRowMatches {
 public:
  BOMRowMatches(std::vector<ParsedBOMRow> rows, std::vector<SessionSolid> solids,
                std::shared_ptr<const std::string> text);
  BOMRowMatches(BOMRowMatches&&) = default;
  BOMRowMatches& operator=(BOMRowMatches&&) = default;
  BOMRowMatches(const BOMRowMatches&) = delete;
  BOMRowMatches& operator=(const BOMRowMatches&) = delete;

  // One per row, in row order.
  const std::vector<CSVReconciliationRow>& Rows() const { return rows_; }
  const std::vector<SessionSolid>& Solids() const { return solids_; }
  // The distinct matches, the rows without a part name's first: a row's
  // match is Names()[i] for one i.
  const std::vector<NameMatch>& Names() const { return names_; }

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<ParsedBOMRow> parsed_;
  std::vector<SessionSolid> solids_;
  std::vector<NameMatch> names_;
  std::vector<CSVReconciliationRow> rows_;
};

// `text` is what the rows' texts view, when they view a parsed file's.
BOMRowMatches MatchBOMRows(std::vector<ParsedBOMRow> rows, std::vector<SessionSolid> solids,
                           std::shared_ptr<const std::string> text = nullptr);

}  // namespace spindrake::shopsuite
