#include "shopsuite/bom_reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shopsuite/bom_json.h"

namespace spindrake::shopsuite {
namespace {

ParsedBOMRow Row(std::string name, std::int64_t qty = 1) {
  ParsedBOMRow r;
  r.RowIndex = 1;
  r.PartName = std::move(name);
  r.Quantity = qty;
  return r;
}

SessionSolid Solid(std::string id, std::string name) {
  SessionSolid s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  return s;
}

TEST(MatchBOMRows, TiersAndSuggestedActions) {
  struct Case {
    std::string row;
    std::vector<SessionSolid> solids;
    std::string tier;
    double confidence;
    std::string matchedID;
    std::string action;
  };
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
    ASSERT_EQ(out.size(), 1u);
    const auto& r = out[0];
    EXPECT_EQ(r.MatchTier, c.tier);
    EXPECT_DOUBLE_EQ(r.Confidence, c.confidence);
    EXPECT_EQ(r.MatchedSolidID, c.matchedID);
    EXPECT_EQ(r.SuggestedAction, c.action);
    EXPECT_EQ(r.Candidates.has_value(), !c.matchedID.empty());
  }
}

TEST(MatchBOMRows, RowsWithErrorsAreSkippedButKeepTheirMatch) {
  ParsedBOMRow noQty = Row("Bracket_A", 0);
  noQty.Issues.push_back(CSVRowIssue{1, "qty", "error", "quantity is empty"});
  ParsedBOMRow noName = Row("  ");
  noName.RowIndex = 2;
  noName.Issues.push_back(CSVRowIssue{2, "part_name", "error", "part name is empty"});
  ParsedBOMRow warned = Row("Bolt");
  warned.RowIndex = 3;
  warned.Issues.push_back(CSVRowIssue{3, "unit_cost", "warning", "invalid unit cost"});

  auto out = MatchBOMRows({noQty, noName, warned}, {Solid("s1", "Bracket_A")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].SuggestedAction, "skip");
  EXPECT_EQ(out[0].MatchTier, "exact");
  EXPECT_EQ(out[0].MatchedSolidID, "s1");
  EXPECT_EQ(out[0].Issues.size(), 1u);
  EXPECT_EQ(out[1].SuggestedAction, "skip");
  EXPECT_EQ(out[1].MatchTier, "unmatched");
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

TEST(MatchBOMRows, KeepsTheBestFiveInOrder) {
  // Every solid folds to "plate", so all are normalized candidates of equal confidence.
  const std::vector<SessionSolid> solids = {
      Solid("s7", "plate"),   Solid("s3", "Plate."),  Solid("s2", "plate_v1"), Solid("s1", "plate_v1"),
      Solid("s5", "PLATE"),   Solid("s6", "Plate_rev9"), Solid("s4", "plate"),
  };
  auto out = MatchBOMRows({Row("plate")}, solids);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].Candidates);
  std::vector<std::string> ids;
  for (const auto& c : *out[0].Candidates) {
    ids.push_back(c.SolidID);
  }
  // The exact matches first, then by name ("PLATE" < "Plate." < "Plate_rev9" < ...).
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s7", "s5", "s3", "s6"}));
  EXPECT_EQ((*out[0].Candidates)[0].MatchTier, "exact");
  EXPECT_EQ((*out[0].Candidates)[2].MatchTier, "normalized");
  EXPECT_EQ(out[0].MatchedSolidID, "s4");
}

TEST(MatchBOMRows, ToManualLineItem) {
  ParsedBOMRow p = Row("Hex_Bolt_M10", 24);
  p.Material = "Stainless Steel";
  p.ThicknessMM = 2.5;
  p.UnitCost = 0.85;
  p.Notes = "  Hardware ";
  p.ProfileLabel = "   ";
  auto rows = MatchBOMRows({p}, {});
  ManualBOMLineItem item = rows.at(0).ToManualLineItem("manual_9");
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
