/*
 * Checks how the fields of a pack update, arriving as a JSON body, a url-encoded form or both,
 * turn into the single request for the engine. A table of cases runs through
 * buildPackUpdateRequest, and each result is marshalled to JSON and held against the expected
 * document. A field missing there was not sent, which is the expected fate of many values that
 * cannot be read. The shorter tests cover bodies that are refused outright, the loose integer
 * reader and the stick index of a form.
 */
#include "server/pack/pack_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexoapi/record_codec.h"

namespace spindrake::server {
namespace {

using base::Json;

struct UpdateCase {
  std::string name;
  std::string form;  // url-encoded: the form, or the URL query of a JSON request
  // With true the body is decoded and the form fields are laid over it; with false the body is not
  // read.
  bool json;
  std::string body;
  // The complete document, not an excerpt: a field sent in addition fails the case too.
  std::string want;  // the request as sent to the engine
};

// A text that does not parse is reported as a failure but yields an empty form, so the remaining
// cases still run.
base::FormValues formOf(const std::string& text) {
  auto f = base::ParseQuery(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f.value_or(base::FormValues{});
}

// Keys are read in snake_case and camelCase. An unreadable part_spacing gives way to partSpacing,
// while a null sheet_boundary hides sheetBoundary. Booleans depend on the source: JSON takes the
// word "Yes" but not the number 1, and a form field counts as checked with "on" but not with
// "yes". Browsers send nothing for an unchecked box, so a companion field ending in _present tells
// "unchecked" from "not on this form".
TEST(PackUpdateRequest, ReadsJSONAndFormLikeThePanelSendsThem) {
  // JSON budgets and quantities round half away from zero: 1500.5 gives 1501, -2.5 gives -3. A
  // form budget with a fraction is dropped instead. Numbers out of range are dropped, not clamped:
  // 1e300 for 64 bits, 3000000000 for a 32-bit index, whose largest value is 2147483647. A
  // placement override always carries entry_index, so a missing or unreadable one shows as 0, and
  // the 5 in that list is skipped because it is no object.
  const std::vector<UpdateCase> cases = {
      {"number as text", "", true, R"({"partSpacing": "2.5"})", R"({"part_spacing": 2.5})"},
      {"a key that does not read passes to the next", "", true, R"({"part_spacing": "abc", "partSpacing": 3})",
       R"({"part_spacing": 3})"},
      {"NaN is no number", "", true, R"({"part_spacing": "NaN"})", "{}"},
      {"numbers are no booleans", "", true, R"({"auto_tab_seams": 1})", "{}"},
      {"yes is a JSON boolean word", "", true, R"({"auto_tab_seams": "Yes"})", R"({"auto_tab_seams": true})"},
      {"yes is no checked box", "auto_tab_seams=yes", false, "", R"({"auto_tab_seams": false})"},
      {"companion alone is unchecked", "auto_scribe_part_labels_present=1", false, "",
       R"({"auto_scribe_part_labels": false})"},
      {"no auto-tab field at all", "part_spacing=2", false, "", R"({"part_spacing": 2})"},
      {"rotation word", "", true, R"({"nest_rotation_mode": "step_deg"})", R"({"nest_rotation_mode": "stepDeg"})"},
      {"rotation word in capitals", "", true, R"({"nest_rotation_mode": " STEPDEG "})",
       R"({"nest_rotation_mode": "stepDeg"})"},
      {"rotation as a JSON number", "", true, R"({"nest_rotation_mode": 2})", "{}"},
      {"rotation digit in a form", "nest_rotation_mode=2", false, "", R"({"nest_rotation_mode": "orthogonal90"})"},
      {"unknown rotation word kept as written", "nest_rotation_mode=%20Spiral%20", false, "",
       R"({"nest_rotation_mode": "Spiral"})"},
      {"budget rounded half up", "", true, R"({"nest_compaction_budget_ms": 1500.5})",
       R"({"nest_compaction_budget_ms": 1501})"},
      {"budget rounded half away from zero", "", true, R"({"nest_compaction_budget_ms": -2.5})",
       R"({"nest_compaction_budget_ms": -3})"},
      {"budget beyond 64 bits", "", true, R"({"nest_compaction_budget_ms": 1e300})", "{}"},
      {"budget fraction in a form", "nest_compaction_budget_ms=1500.5", false, "", "{}"},
      {"registration modes", "", true, R"({"sheet_index_reg_mode": "PIN_HOLE", "sheet_index_axis": " X "})",
       R"({"sheet_index_reg_mode": "pinHole", "sheet_index_axis": "x"})"},
      {"unknown registration mode kept", "sheet_index_reg_mode=Custom&sheet_index_enabled_present=1", false, "",
       R"({"sheet_index_reg_mode": "Custom", "sheet_index_enabled": false})"},
      {"sheet length alias", "", true, R"({"sheetLength": 2438.4, "guillotine_crop_mode": "  "})",
       R"({"stock_tube_length": 2438.4})"},
      {"part override rounded and trimmed", "", true, R"({"parts": [{"solidId": " s1 ", "quantity": 2.5}]})",
       R"({"parts": [{"solid_id": "s1", "quantity": 3}]})"},
      {"part override without a setting", "", true, R"({"parts": [{"solid_id": "s1"}]})", "{}"},
      {"part quantity beyond 64 bits", "", true, R"({"parts": [{"solid_id": "s1", "quantity": 1e300}]})", "{}"},
      {"empty placement override", "", true, R"({"entry_overrides": [{}, 5]})",
       R"({"entry_overrides": [{"entry_index": 0}]})"},
      {"loose indexes", "", true, R"({"entry_overrides": [{"entryIndex": "4", "stick_index": 1.0}]})",
       R"({"entry_overrides": [{"entry_index": 4, "stick_index": 1}]})"},
      {"index with a fraction", "", true, R"({"entry_overrides": [{"entry_index": 2, "stick_index": 1.5}]})",
       R"({"entry_overrides": [{"entry_index": 2}]})"},
      {"indexes beyond 32 bits", "", true,
       R"({"entry_overrides": [{"entry_index": 1e300, "stick_index": 3000000000, "stick_order_index": -3000000000}]})",
       R"({"entry_overrides": [{"entry_index": 0}]})"},
      {"empty boundary is no boundary", "", true, R"({"sheet_boundary": []})", "{}"},
      {"boundary without a full point", "", true, R"({"sheet_boundary": [{"x": 1}]})", "{}"},
      {"null snake key hides the camel one", "", true, R"({"sheet_boundary": null, "sheetBoundary": [{"x": 1, "y": 2}]})",
       "{}"},
      {"voids keep an empty one", "", true, R"({"sheet_voids": [[], [{"x": 0, "y": 0}]]})",
       R"({"sheet_voids": [[], [{"x": 0, "y": 0}]]})"},
      {"query overrides the body", "part_spacing=4", true, R"({"part_spacing": 2})", R"({"part_spacing": 4})"},
      {"empty body is an empty update", "", true, "", "{}"},
      {"form part and placement overrides follow the body's", "solid_id=s2&enabled_present=1&override_entry_index=3&manual_x=12.5",
       true, R"({"parts": [{"solid_id": "s1", "enabled": "no"}]})",
       R"({"parts": [{"solid_id": "s1", "enabled": false}, {"solid_id": "s2", "enabled": false}],
           "entry_overrides": [{"entry_index": 3, "manual_x": 12.5}]})"},
      {"form flips and quantity", "solid_id=s1&quantity=2.0&is_flipped_x=on&roll_offset_deg=90", false, "",
       R"({"entry_overrides": [{"entry_index": 0, "is_flipped_x": true, "roll_offset_deg": 90}]})"},
  };
  // The last two cases show how form fields build overrides. The form's s2 is added behind the
  // body's s1, and enabled_present without enabled switches it off. In the final case quantity=2.0
  // is no whole number when read as text, which leaves s1 without a setting and so without a part
  // override; the flip and the roll go to entry 0 because no entry is named.
  for (const auto& c : cases) {
    // Mode words are matched trimmed and without regard to case, then sent in one fixed spelling:
    // " STEPDEG " becomes stepDeg. Unknown words go through trimmed with their case kept, as with
    // Spiral.
    auto got = buildPackUpdateRequest(formOf(c.form), c.json, c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    auto text = vexoapi::MarshalJSON(*got);
    ASSERT_TRUE(text.has_value()) << c.name;
    // Both sides are parsed first, so key order and spacing play no part.
    EXPECT_EQ(Json::parse(*text), Json::parse(c.want)) << c.name << ": " << *text;
  }
}

TEST(PackUpdateRequest, BodiesThatAreNoObjectFail) {
  // An array, an object cut short and a bare string. Two of them are valid JSON, so checking the
  // syntax alone would not be enough; an empty body, in contrast, is accepted in the table above.
  for (const char* body : {"[1, 2]", "{\"part_spacing\": ", "\"x\""}) {
    EXPECT_FALSE(buildPackUpdateRequest({}, true, body).has_value()) << body;
  }
  // A form request never reads the body as JSON.
  EXPECT_TRUE(buildPackUpdateRequest({}, false, "[1, 2]").has_value());
}

TEST(PackUpdateRequest, LooseIntegers) {
  // A number may have an empty fraction, as 3.0 does, but a text may not, so "12.0" gives nothing.
  // The large values sit around the 64-bit limit of about 9.22e18: 9.3e18 is just outside, -9.2e18
  // just inside, and 18446744073709551615 fits an unsigned integer alone. The range has to be
  // checked before converting, since casting a double that does not fit is undefined in C++.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {Json("3"), 3},
      {Json(" -7 "), -7},
      {Json(3.0), 3},
      {Json(3.5), std::nullopt},
      {Json(true), std::nullopt},
      {Json("12.0"), std::nullopt},
      {Json(1e300), std::nullopt},
      {Json(9.3e18), std::nullopt},
      {Json(-9.2e18), static_cast<std::int64_t>(-9.2e18)},
      {Json(18446744073709551615ull), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(parseLooseInt(v), want) << v.dump();
  }
}

TEST(PackUpdateRequest, StickIndexOfTheForm) {
  EXPECT_EQ(packStickIndex(formOf("stick_index=2")), 2);
  EXPECT_EQ(packStickIndex(formOf("stick_index=x")), 0);
  // Too large for 32 bits. It falls back to 0 like an unreadable index; cutting it to its low 32
  // bits would give 1215752191.
  EXPECT_EQ(packStickIndex(formOf("stick_index=99999999999")), 0);
  EXPECT_EQ(packStickIndex(formOf("")), 0);
}

}  // namespace
}  // namespace spindrake::server
