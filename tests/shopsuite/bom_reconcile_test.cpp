/*
 * Checks how MatchBOMRows pairs the rows of a parts list with the solids of a session. A row is
 * tried by exact name or id, then by folded name, then by a fuzzy score, and the outcome sets both
 * its match and its suggested action. Row and Solid build the inputs. One test compares the fuzzy
 * score with a plain version of its formula over random names, and another compares a whole list
 * with each of its rows matched alone. The final test turns a row into a manual line item.
 */
#include "shopsuite/bom_reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shopsuite/bom_json.h"

namespace spindrake::shopsuite {
namespace {

// The name is viewed: it must outlive the row.
ParsedBOMRow Row(std::string_view name, std::int64_t qty = 1) {
  ParsedBOMRow r;
  r.RowIndex = 1;
  r.PartName = name;
  r.Quantity = qty;
  return r;
}

SessionSolid Solid(std::string id, std::string name) {
  SessionSolid s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  return s;
}

// Confidence follows the tier: 1 for exact, 0.95 for normalized and at most 0.89 for fuzzy, so a
// weaker tier cannot outrank a stronger one.
TEST(MatchBOMRows, TiersAndSuggestedActions) {
  struct Case {
    std::string row;
    std::vector<SessionSolid> solids;
    std::string tier;
    double confidence;
    std::string matchedID;
    std::string action;
  };
  // Folding drops case, punctuation, the file extension and a trailing revision or version.
  // "Bracket A" against "Bracket_B.step" differs in 1 of 9 characters, so it scores 0.85 × 8/9 =
  // 0.756. "rail" against "frame rail" shares one of two words and has an edit ratio of 0.4, so
  // 0.75 × 0.5 + 0.25 × 0.4 = 0.475 stays under the 0.55 limit. An id is compared without its
  // outer blanks but returned as given.
  const std::vector<Case> cases = {
      {"Bracket_A", {Solid("s1", "Bracket_A")}, "exact", 1, "s1", "map"},
      {"s1", {Solid(" s1 ", "Bracket_A")}, "exact", 1, " s1 ", "map"},
      {"BRACKET_A", {Solid("s1", "Bracket_A")}, "normalized", 0.95, "s1", "map"},
      {"Bracket_A-rev B.STEP", {Solid("s1", "Bracket A")}, "normalized", 0.95, "s1", "map"},
      {"Bracket_v2.STEP", {Solid("s1", "bracket")}, "normalized", 0.95, "s1", "map"},
      {"PN-1001_REV_C.sldprt", {Solid("s1", "pn 1001")}, "normalized", 0.95, "s1", "map"},
      {"Gusset--Plate (L) .dxf", {Solid("s1", "GUSSET PLATE L")}, "normalized", 0.95, "s1", "map"},
      {"Arm_Reverse", {Solid("s1", "ARM")}, "normalized", 0.95, "s1", "map"},
      {"ÉQUERRE_Ω", {Solid("s1", "équerre ω")}, "normalized", 0.95, "s1", "map"},
      {"Bracket A", {Solid("s1", "Bracket_B.step")}, "fuzzy", 0.756, "s1", "map"},
      {"base plate", {Solid("s1", "plate base")}, "fuzzy", 0.85, "s1", "map"},
      {"gusset plate", {Solid("s1", "gusset plate left")}, "fuzzy", 0.676, "s1", "map"},
      {"rail", {Solid("s1", "frame rail")}, "unmatched", 0, "", "non_cad"},
      {"Hex_Bolt_M10", {}, "unmatched", 0, "", "non_cad"},
      // The better of two solids wins whatever their order.
      {"Bracket A", {Solid("s1", "Bracket_B.step"), Solid("s2", "bracket_a")}, "normalized", 0.95, "s2", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto out = MatchBOMRows({Row(c.row)}, c.solids);
    ASSERT_EQ(out.Rows().size(), 1u);
    const auto& r = out.Rows()[0];
    EXPECT_EQ(r.Match->MatchTier, c.tier);
    EXPECT_DOUBLE_EQ(r.Match->Confidence, c.confidence);
    EXPECT_EQ(r.Match->MatchedSolidID, c.matchedID);
    EXPECT_EQ(r.SuggestedAction, c.action);
    // Holds because each row here has a name; a nameless row carries an empty list instead.
    EXPECT_EQ(r.Match->Candidates.has_value(), !c.matchedID.empty());
  }
}

// An error forces "skip" whatever the match says, but the match is still worked out and kept. A
// warning alone does not change the action.
TEST(MatchBOMRows, RowsWithErrorsAreSkippedButKeepTheirMatch) {
  ParsedBOMRow noQty = Row("Bracket_A", 0);
  noQty.Issues.push_back(CSVRowIssue{1, "qty", "error", "quantity is empty"});
  ParsedBOMRow noName = Row("  ");
  noName.RowIndex = 2;
  noName.Issues.push_back(CSVRowIssue{2, "part_name", "error", "part name is empty"});
  ParsedBOMRow warned = Row("Bolt");
  warned.RowIndex = 3;
  warned.Issues.push_back(CSVRowIssue{3, "unit_cost", "warning", "invalid unit cost"});

  const auto matched = MatchBOMRows({noQty, noName, warned}, {Solid("s1", "Bracket_A")});
  const auto& out = matched.Rows();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].SuggestedAction, "skip");
  EXPECT_EQ(out[0].Match->MatchTier, "exact");
  EXPECT_EQ(out[0].Match->MatchedSolidID, "s1");
  EXPECT_EQ(out[0].Row->Issues.size(), 1u);
  EXPECT_EQ(out[1].SuggestedAction, "skip");
  EXPECT_EQ(out[1].Match->MatchTier, "unmatched");
  EXPECT_EQ(out[2].SuggestedAction, "non_cad");

  // Candidates: [] for a row without a name, null when a named row found none.
  auto noNameJSON = vexoapi::MarshalJSON(out[1]);
  ASSERT_TRUE(noNameJSON);
  EXPECT_EQ(*noNameJSON,
            R"({"row_index":2,"raw_part_name":"  ","quantity":1,"unit_cost":0,"match_tier":"unmatched",)"
            R"("confidence":0,"candidates":[],"suggested_action":"skip","issues":[{"row_index":2,)"
            R"("field":"part_name","severity":"error","message":"part name is empty"}]})");
  auto unmatchedJSON = vexoapi::MarshalJSON(out[2]);
  ASSERT_TRUE(unmatchedJSON);
  EXPECT_NE(unmatchedJSON->find(R"("candidates":null)"), std::string::npos) << *unmatchedJSON;
}

// Ties are settled by tier, then by name byte-wise, then by id: s4 comes before s7 although it is
// given last. Both "plate_v1" solids sort behind the fifth place and are dropped.
TEST(MatchBOMRows, KeepsTheBestFiveInOrder) {
  // Every solid folds to "plate", so all are normalized candidates of equal confidence.
  const std::vector<SessionSolid> solids = {
      Solid("s7", "plate"),   Solid("s3", "Plate."),  Solid("s2", "plate_v1"), Solid("s1", "plate_v1"),
      Solid("s5", "PLATE"),   Solid("s6", "Plate_rev9"), Solid("s4", "plate"),
  };
  auto out = MatchBOMRows({Row("plate")}, solids);
  ASSERT_EQ(out.Rows().size(), 1u);
  const NameMatch& m = *out.Rows()[0].Match;
  ASSERT_TRUE(m.Candidates);
  std::vector<std::string> ids;
  for (const auto& c : *m.Candidates) {
    ids.emplace_back(c.SolidID);
  }
  // The exact matches first, then by name ("PLATE" < "Plate." < "Plate_rev9" < ...).
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s7", "s5", "s3", "s6"}));
  EXPECT_EQ((*m.Candidates)[0].MatchTier, "exact");
  EXPECT_EQ((*m.Candidates)[2].MatchTier, "normalized");
  EXPECT_EQ(m.MatchedSolidID, "s4");
}

// The fuzzy score skips the edit distance where cheaper bounds rule a
// match out; on names that fold to themselves it must give what the
// plain formula gives, near the threshold above all.
TEST(MatchBOMRows, FuzzyScoresAreThoseOfTheFullFormula) {
  // A set counts a repeated word once, as the word overlap in the score needs.
  const auto words = [](const std::string& s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) {
      out.insert(w);
    }
    return out;
  };
  // The full edit-distance table with no shortcut: d[i][j] is the cost of turning the first i
  // characters of a into the first j of b.
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
      for (size_t j = 0; j <= b.size(); ++j) {
        d[i][j] = i == 0 ? j
                  : j == 0 ? i
                           : std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                       d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      }
    }
    return d[a.size()][b.size()];
  };
  // Takes the better of a blend of word overlap and edit ratio, and the edit ratio alone at 0.85.
  // For "a a b" and "a b" the overlap is 1 and the ratio 1 - 2/5 = 0.6, so the blend gives 0.9 and
  // is capped at 0.89. Both names need at least one word, or the divisions would be by zero.
  const auto score = [&](const std::string& a, const std::string& b) {
    const auto wa = words(a);
    const auto wb = words(b);
    size_t inter = 0;
    for (const auto& w : wa) {
      inter += wb.count(w);
    }
    const double jaccard = static_cast<double>(inter) / static_cast<double>(wa.size() + wb.size() - inter);
    const double ratio = 1.0 - static_cast<double>(distance(a, b)) / static_cast<double>(std::max(a.size(), b.size()));
    return std::round(std::min(0.89, std::max(0.75 * jaccard + 0.25 * ratio, 0.85 * ratio)) * 1000) / 1000;
  };
  // Lower-case words of a, b and c joined by single blanks fold to themselves.
  std::mt19937 random(92);
  // Mostly short names; now and then one past 64 characters, which takes
  // the other way to the edit distance.
  const auto name = [&random] {
    std::string s;
    // About one name in eight has 60 to 79 characters; the others have 1 to 14.
    const int n = random() % 8 == 0 ? 60 + static_cast<int>(random() % 20) : 1 + static_cast<int>(random() % 14);
    for (int i = 0; i < n; ++i) {
      // A blank is never first, last or next to another, so the name is already in folded form.
      // With only three letters in use, chance overlaps between names are common.
      const bool blank = !s.empty() && s.back() != ' ' && i + 1 < n && random() % 4 == 0;
      s.push_back(blank ? ' ' : static_cast<char>('a' + random() % 3));
    }
    return s;
  };
  // A few edits of a name, so that many pairs score near the threshold.
  const auto mutated = [&random](std::string s) {
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
      // The position may be one past the end, which suits an insertion; erasing and replacing pull
      // it back to the last character.
      const size_t at = random() % (s.size() + 1);
      const char c = "abc "[random() % 4];
      switch (random() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          s.erase(std::min(at, s.size() - 1), 1);
          break;
        default:
          s[std::min(at, s.size() - 1)] = c;
      }
      // Without this an empty string would make s.size() - 1 wrap around in the next edit.
      if (s.empty()) {
        s = "a";
      }
    }
    return s;
  };
  // Edits can leave doubled or outer blanks, so the words are joined again with single blanks. A
  // string of blanks alone becomes "c", which keeps the name from being empty.
  const auto folded = [](const std::string& s) {
    std::string out;
    std::istringstream in(s);
    for (std::string w; in >> w;) {
      out += out.empty() ? w : " " + w;
    }
    return out.empty() ? std::string("c") : out;
  };
  int kept = 0;
  int dropped = 0;
  for (int k = 0; k < 4000; ++k) {
    const std::string a = name();
    // Even rounds pair unrelated names and odd rounds pair a name with an edited copy of itself,
    // which supplies the close scores.
    const std::string b = k % 2 == 0 ? name() : folded(mutated(a));
    // Equal names would be an exact match and never reach the fuzzy score.
    if (a == b) {
      continue;
    }
    SCOPED_TRACE(a + " | " + b);
    auto out = MatchBOMRows({Row(a)}, {Solid(b, b)});
    ASSERT_EQ(out.Rows().size(), 1u);
    const NameMatch& m = *out.Rows()[0].Match;
    const double want = score(a, b);
    // The limit is applied to the score after rounding to three decimals, so 0.5496 counts as 0.55
    // and is kept.
    if (want >= 0.55) {
      ++kept;
      EXPECT_EQ(m.MatchTier, "fuzzy");
      EXPECT_DOUBLE_EQ(m.Confidence, want);
    } else {
      ++dropped;
      EXPECT_EQ(m.MatchTier, "unmatched");
    }
  }
  // Both sides of the threshold were tried.
  EXPECT_GT(kept, 200);
  EXPECT_GT(dropped, 200);
}

// Rows that name a part as an earlier row did share its match, and its
// candidates are written once: the list as a whole must read as each row
// on its own.
TEST(MatchBOMRows, RepeatedNamesMatchAndReadAsEachRowAlone) {
  const std::vector<SessionSolid> solids = {Solid("s1", "Bracket_A"), Solid("s2", "Bracket_B"),
                                            Solid("s3", "Gusset Plate"), Solid("s4", "Bracket_A ")};
  // The names repeat exactly, with outer blanks or a tab, and in spellings that fold alike, and
  // there are two nameless rows.
  const std::vector<std::string> names = {"Bracket_A", " Bracket_A ", "bracket_a.step", "Bracket_A",  "Bracket_C",
                                          "",          "Gusset",      "Bracket_C",      "  ",         "bracket_a.step",
                                          "Hex bolt",  "Hex bolt",    "Bracket_A\t",    "\u00a0Bracket_B"};
  std::vector<ParsedBOMRow> rows;
  for (size_t i = 0; i < names.size(); ++i) {
    // Index, quantity and notes differ between rows that share a match, so a row that took over
    // another's own fields would show up in the JSON. The names are viewed, so the list must
    // outlive the rows.
    ParsedBOMRow r = Row(names[i], static_cast<std::int64_t>(i) + 1);
    r.RowIndex = static_cast<std::int64_t>(i) + 1;
    r.Notes = i % 2 == 0 ? "even" : "";
    rows.push_back(std::move(r));
  }
  const auto all = MatchBOMRows(rows, solids);
  ASSERT_EQ(all.Rows().size(), rows.size());
  std::string each = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Matching the row by itself gives the reference text, since there is no earlier row to share
    // with.
    const auto alone = MatchBOMRows({rows[i]}, solids);
    ASSERT_EQ(alone.Rows().size(), 1u);
    auto one = vexoapi::MarshalJSON(alone.Rows()[0]);
    ASSERT_TRUE(one);
    EXPECT_EQ(vexoapi::MarshalJSON(all.Rows()[i]).value_or(""), *one);
    each += (i == 0 ? "" : ",") + *one;
  }
  // The list has to be byte for byte the rows' own texts joined by commas, however the shared
  // candidates are written.
  EXPECT_EQ(vexoapi::MarshalJSON(all).value_or(""), each + "]");
  // One match a trimmed name: the nameless rows', then 6 names.
  EXPECT_EQ(all.Names().size(), 7u);
  EXPECT_EQ(all.Rows()[0].Match, all.Rows()[12].Match);
  EXPECT_EQ(all.Rows()[5].Match, all.Rows()[8].Match);
  // "bracket_a.step" folds like "Bracket_A" but is a different trimmed name, so it gets a match of
  // its own.
  EXPECT_NE(all.Rows()[0].Match, all.Rows()[2].Match);
}

// The unit cost becomes the unit price, the notes are trimmed, and a profile label of blanks
// counts as absent, so it does not appear in the JSON. The id comes from the caller, not from the
// row.
TEST(MatchBOMRows, ToManualLineItem) {
  ParsedBOMRow p = Row("Hex_Bolt_M10", 24);
  p.Material = "Stainless Steel";
  p.ThicknessMM = 2.5;
  p.UnitCost = 0.85;
  p.Notes = "  Hardware ";
  p.ProfileLabel = "   ";
  auto rows = MatchBOMRows({p}, {});
  ManualBOMLineItem item = rows.Rows().at(0).ToManualLineItem("manual_9");
  EXPECT_EQ(item.ID, "manual_9");
  EXPECT_EQ(item.PartName, "Hex_Bolt_M10");
  EXPECT_EQ(item.Material, "Stainless Steel");
  EXPECT_EQ(item.ThicknessMm, 2.5);
  EXPECT_EQ(item.ProfileLabel, std::nullopt);
  EXPECT_EQ(item.Quantity, 24);
  EXPECT_EQ(item.UnitPrice, 0.85);
  EXPECT_EQ(item.Notes, "Hardware");
  auto json = vexoapi::MarshalJSON(item);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"id":"manual_9","part_name":"Hex_Bolt_M10","material":"Stainless Steel","thickness_mm":2.5,)"
            R"("quantity":24,"unit_price":0.85,"notes":"Hardware"})");
}

}  // namespace
}  // namespace spindrake::shopsuite
