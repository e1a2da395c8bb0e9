/*
 * Pins the JSON rules of the pack reply, its sticks and summary, and the pack update request. The
 * reply tests decode text, check the record, encode it again and inspect the output, either as key
 * lists and substrings or through a second parse. The update tests build requests in code and
 * compare the exact text. Both sides keep three states apart for optional values: not given, given
 * but empty, and given with content. MustDecode and MustEncode report their own failures and let
 * the test run on.
 */
#include "vexoapi/records_pack.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

#include "base/json.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

// Top-level keys in the order they were written.
std::vector<std::string> KeysOf(const std::string& json) {
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as they stand in the text, where the default JSON type
  // would sort them. The last argument turns exceptions off, so bad input gives a discarded value,
  // which the is_object check then reports.
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << json;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

TEST(PackRecords, MinimalPackWritesOnlyTheAlwaysWrittenKeys) {
  auto pack = MustDecode<PackResponse>(
      R"({"process_id":"p1","sticks":[],"parts":[],"summary":{"is_valid":true}})");
  EXPECT_EQ(pack.ProcessID, "p1");
  EXPECT_FALSE(pack.ActiveSolidID.has_value());
  EXPECT_TRUE(pack.Profiles.empty());
  EXPECT_FALSE(pack.CollisionWarnings.has_value());
  EXPECT_TRUE(pack.Summary.IsValid);
  EXPECT_FALSE(pack.Summary.ValidationError.has_value());

  std::string out = MustEncode(pack);
  // Comparing the whole list checks three things at once: which keys are written, which are left
  // out, such as active_solid_id, and their order. A new field that is always written must be
  // added here in its place.
  EXPECT_EQ(KeysOf(out),
            (std::vector<std::string>{"process_id", "is_flat", "auto_tab_seams", "enable_common_line_sever",
                                      "part_spacing", "stock_tube_length", "sheet_width", "total_sticks",
                                      "active_stick_index", "sticks", "parts", "summary", "chuck_dead_zone_mm",
                                      "min_chuck_grip_length_mm", "available_cut_length",
                                      "min_required_stock_length", "collision_warnings"}));
  auto doc = base::ParseJSON(out);
  ASSERT_TRUE(doc);
  // A collision list that was never given is written as null, while the sticks list, which was
  // given empty, stays an empty array.
  EXPECT_TRUE((*doc)["collision_warnings"].is_null());
  EXPECT_EQ((*doc)["sticks"], Json::array());
  EXPECT_EQ((*doc)["summary"],
            Json::parse(R"({"total_pieces":0,"total_cut_length":0,"total_sticks":0,"is_valid":true,
                "chuck_dead_zone_mm":0,"min_chuck_grip_length_mm":0,"available_cut_length":0,
                "min_required_stock_length":0,"collision_warnings":null})"));
}

TEST(PackRecords, OptionalValuesKeepPresentButEmpty) {
  struct Case {
    const char* name;
    const char* in;
    bool active_present;
    bool has_rect;
    const char* wants_in_output;  // substring expected (or not, when empty)
  };
  // An empty string is a value and comes back out, while a null is treated like a missing key and
  // leaves nothing in the output.
  const Case cases[] = {
      {"empty active solid", R"({"active_solid_id":""})", true, false, R"("active_solid_id":"")"},
      {"missing active solid", R"({})", false, false, ""},
      {"null active solid", R"({"active_solid_id":null})", false, false, ""},
  };
  for (const Case& c : cases) {
    auto pack = MustDecode<PackResponse>(c.in);
    EXPECT_EQ(pack.ActiveSolidID.has_value(), c.active_present) << c.name;
    std::string out = MustEncode(pack);
    // The empty marker needs its own branch, since searching for an empty string succeeds in any
    // text and would prove nothing.
    if (*c.wants_in_output != '\0') {
      EXPECT_NE(out.find(c.wants_in_output), std::string::npos) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out.find("active_solid_id"), std::string::npos) << c.name << ": " << out;
    }
  }

  auto stick = MustDecode<PackStickDetail>(R"({"usable_remnant_rect":null})");
  EXPECT_FALSE(stick.UsableRemnantRect.has_value());
  EXPECT_EQ(MustEncode(stick).find("usable_remnant_rect"), std::string::npos);
  // A rectangle with no width or height still counts as present. It is written with area_mm2 as 0
  // although the input had no such key.
  stick = MustDecode<PackStickDetail>(R"({"usable_remnant_rect":{"x":5,"y":0,"width":0,"height":0}})");
  ASSERT_TRUE(stick.UsableRemnantRect.has_value());
  EXPECT_EQ(stick.UsableRemnantRect->X, 5);
  EXPECT_NE(MustEncode(stick).find(R"("usable_remnant_rect":{"x":5,"y":0,"width":0,"height":0,"area_mm2":0})"),
            std::string::npos);

  auto summary = MustDecode<PackSummary>(R"({"validation_error":null})");
  EXPECT_FALSE(summary.ValidationError.has_value());
  summary = MustDecode<PackSummary>(R"({"validation_error":"too long"})");
  EXPECT_EQ(summary.ValidationError.value_or(""), "too long");
}

TEST(PackRecords, FullPackRoundTripsAndIgnoresAliases) {
  // The two camelCase keys at the end carry values that differ from their snake_case partners, 99
  // against 1250 and 5 against 2500, so reading them by mistake would change the result. The zero
  // gap, the empty hole path and the empty validation error are there to test that empty values
  // survive.
  const char* in = R"({"process_id":"p","is_flat":true,"sheet_width":1250,"stock_tube_length":2500,
    "sticks":[{"stick_index":0,"tube_length":2500,"sheet_width":1250,"used_length":300,"remnant_length":2200,
      "efficiency_percent":12.5,"entries":[{"entry_index":3,"solid_id":"s1","name":"Gusset","length":150,
        "width":100,"pack_start_x":10,"pack_end_x":160,"pack_start_y":20,"is_manually_placed":true,
        "inter_part_gap_mm":0,"outline_points":[{"x":10,"y":20},{"x":160,"y":20}],"hole_paths":[[]]}],
      "guillotine_cuts":[{"axis":"x","coordinate_mm":400,"start_x":400,"start_y":0,"end_x":400,"end_y":1250}],
      "chain_bridge_links":[{"from_entry_index":3,"to_entry_index":4,"mode":"bridge","distance_mm":6,
        "bridge_width_mm":1.5}]}],
    "parts":[{"solid_id":"s1","name":"Gusset","profile":"Flat","dimensions":"6 mm","length":150,"enabled":true,
      "quantity":2,"matches_active":true,"total_length":300}],
    "summary":{"is_valid":false,"validation_error":"","staged_overflow_count":1,"collision_warnings":[]},
    "sheet_voids":[[{"x":1,"y":2}]],"nest_compaction_budget_ms":1500,"sheetWidth":99,"stockTubeLength":5})";
  auto pack = MustDecode<PackResponse>(in);
  EXPECT_EQ(pack.SheetWidth, 1250);  // camelCase keys are not read
  // The list is tested for presence before its size is asked, and the ASSERT stops the test before
  // front() could be called on an empty list.
  ASSERT_TRUE(pack.Sticks && pack.Sticks->size() == 1);
  const PackStickDetail& s = pack.Sticks->front();
  ASSERT_TRUE(s.Entries && s.Entries->size() == 1);
  // The fallback is a value the input does not contain, so a lost field shows up as -1 and cannot
  // pass for the expected 0. The "x" fallback two lines down does the same for the empty error
  // text.
  EXPECT_EQ(s.Entries->front().InterPartGapMm.value_or(-1), 0);
  EXPECT_EQ(s.ChainBridgeLinks.front().BridgeWidthMm.value_or(0), 1.5);
  EXPECT_EQ(pack.Summary.ValidationError.value_or("x"), "");

  // Writing again and reading back gives the same document.
  std::string out = MustEncode(pack);
  auto again = MustDecode<PackResponse>(out);
  EXPECT_EQ(MustEncode(again), out);
  auto doc = base::ParseJSON(out);
  ASSERT_TRUE(doc);
  const Json& entry = (*doc)["sticks"][0]["entries"][0];
  EXPECT_EQ(entry["inter_part_gap_mm"], 0);
  EXPECT_EQ(entry["hole_paths"], Json::parse("[[]]"));
  // The input has no is_flipped_x, and encoding must not add it.
  EXPECT_FALSE(entry.contains("is_flipped_x"));
  EXPECT_EQ((*doc)["summary"]["validation_error"], "");
  // The list was given as empty here, so it stays an empty array; the minimal pack above, which
  // had none, writes null.
  EXPECT_EQ((*doc)["summary"]["collision_warnings"], Json::array());
  EXPECT_EQ((*doc)["nest_compaction_budget_ms"], 1500);

  // An integer field given a fraction fails the whole decode.
  PackResponse untouched;
  untouched.ProcessID = "keep";
  EXPECT_FALSE(UnmarshalJSON(R"({"process_id":"x","total_sticks":1.5})", untouched));
  // process_id comes before the bad number in the text, yet its new value must not show: the
  // target changes only if the whole decode succeeds.
  EXPECT_EQ(untouched.ProcessID, "keep");
}

TEST(PackUpdateRecords, PresenceRules) {
  struct Case {
    const char* name;
    PackUpdateRequest req;
    const char* want;
  };
  PackUpdateRequest spacing;
  spacing.PartSpacing = 0;
  PackUpdateRequest entry0;
  // The default override has index 0, which is a real entry, so entry_index has to be written even
  // when it is zero.
  entry0.EntryOverrides.push_back(PackEntryPlacementOverride{});
  PackUpdateRequest qty0;
  // Enabled is unset and Quantity is 0 here; the next request is the reverse, with Enabled false
  // and no quantity. Together they show that each of the two is written or left out on its own.
  qty0.Parts.push_back({.SolidID = "s1", .Enabled = std::nullopt, .Quantity = 0});
  PackUpdateRequest qty_absent;
  qty_absent.Parts.push_back({.SolidID = "s1", .Enabled = false, .Quantity = std::nullopt});
  PackUpdateRequest voids;
  // Two outlines, the second without points; it must come out as an empty inner list and not be
  // skipped.
  voids.SheetVoids = std::vector<std::vector<RemnantPointDTO>>{{{1, 2}, {3, 4}}, {}};
  PackUpdateRequest clear;
  // An optional that holds an empty list is not the same as an unset one: this one is written as
  // [], the other not at all.
  clear.SheetBoundary = std::vector<RemnantPointDTO>{};
  clear.SheetVoids = std::vector<std::vector<RemnantPointDTO>>{};
  PackUpdateRequest falsy;
  falsy.ResetLayout = false;
  falsy.GuillotineCropMode = "";
  falsy.NestCompactionBudgetMs = 0;
  PackUpdateRequest ordered;
  // The pin diameter is set first but written last, so the order of the keys comes from the
  // encoder and not from the order of assignment.
  ordered.SheetIndexPinDiameterMm = 3;
  ordered.AutoTabSeams = true;
  ordered.SheetBoundary = std::vector<RemnantPointDTO>{{0, 0}, {10, 0}, {10, 5}};

  const Case cases[] = {
      {"nothing set", PackUpdateRequest{}, "{}"},
      {"spacing 0 is written", spacing, R"({"part_spacing":0})"},
      {"entry 0 alone", entry0, R"({"entry_overrides":[{"entry_index":0}]})"},
      {"quantity 0 is written", qty0, R"({"parts":[{"solid_id":"s1","quantity":0}]})"},
      {"quantity absent", qty_absent, R"({"parts":[{"solid_id":"s1","enabled":false}]})"},
      {"inner empty void kept", voids, R"({"sheet_voids":[[{"x":1,"y":2},{"x":3,"y":4}],[]]})"},
      // A clear must reach the engine, so empty outline lists are written.
      {"outline clear", clear, R"({"sheet_boundary":[],"sheet_voids":[]})"},
      {"false, blank and 0 are values", falsy,
       R"({"guillotine_crop_mode":"","reset_layout":false,"nest_compaction_budget_ms":0})"},
      {"table order", ordered,
       R"({"auto_tab_seams":true,"sheet_boundary":[{"x":0,"y":0},{"x":10,"y":0},{"x":10,"y":5}],)"
       R"("sheet_index_pin_diameter_mm":3})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.req), c.want) << c.name;
  }
}

TEST(PackUpdateRecords, DecodingKeepsTheThreeOutlineStates) {
  // A null and a missing key both leave the outline unset, unlike the empty lists decoded next,
  // which leave it set but empty.
  auto absent = MustDecode<PackUpdateRequest>(R"({"sheet_boundary":null})");
  EXPECT_FALSE(absent.SheetBoundary.has_value());
  EXPECT_FALSE(absent.SheetVoids.has_value());
  auto cleared = MustDecode<PackUpdateRequest>(R"({"sheet_boundary":[],"sheet_voids":[]})");
  ASSERT_TRUE(cleared.SheetBoundary.has_value());
  EXPECT_TRUE(cleared.SheetBoundary->empty());
  ASSERT_TRUE(cleared.SheetVoids.has_value());
  auto parts = MustDecode<PackUpdateRequest>(R"({"parts":[{"solid_id":"a","quantity":3}],"part_spacing":0})");
  ASSERT_EQ(parts.Parts.size(), 1u);
  EXPECT_EQ(parts.Parts[0].Quantity.value_or(0), 3);
  // The part gave only a quantity, so Enabled has to stay unset and not turn into false.
  EXPECT_FALSE(parts.Parts[0].Enabled.has_value());
  // The fallback of -1 tells a spacing that was read as 0 from one that was lost.
  EXPECT_EQ(parts.PartSpacing.value_or(-1), 0);
}

}  // namespace
}  // namespace spindrake::vexoapi
