/*
 * Drives preference patches through the stages they pass on the way to a stored record: intake and
 * splitting, strict parsing, validation with normalization, key clearing and merging. Most tests
 * are tables of JSON text, with one loop that runs the rows through the functions under test.
 * Expected results are compared as parsed JSON, so spacing and key order in the tables carry no
 * meaning. Patches may spell keys in snake_case or camelCase, while the stored form and the error
 * messages use snake_case.
 */
#include "shopconfig/preference_patch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "shopconfig/store.h"

namespace spindrake::shopconfig {
namespace {

using base::Json;
using vexoapi::UserPreferences;

// Bad text records a failure without stopping the test and yields a null value, so a typo in a
// table row is reported with its text.
Json PatchJ(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Parses a record the way the store does (strict parse, then validation).
UserPreferences Record(std::string_view text) {
  auto p = parseUserPreferencesFromRawMap(PatchJ(text));
  EXPECT_TRUE(p) << text << ": " << p.error().message();
  if (!p) {
    return {};
  }
  // Validation rewrites the record in place, so the caller gets normalized values. If it fails,
  // the record is still returned and the failure is noted.
  auto st = validateAndNormalizeUserPreferences(*p);
  EXPECT_TRUE(st) << text << ": " << st.error().message();
  return *p;
}

// The stored JSON form, compared as values.
Json Stored(const UserPreferences& p) {
  auto text = vexoapi::MarshalJSON(p);
  EXPECT_TRUE(text);
  return text ? PatchJ(*text) : Json();
}

// Parsing must refuse a value of the wrong type and name the field in snake_case, even when the
// patch used camelCase: "consumableType":5 is reported as consumable_type. Fields inside pack and
// features appear by their bare name, such as tabs_count, whereas a lead entry carries its type,
// as in lead_out_by_type.hole.
TEST(PreferencePatchTest, StrictTypesNameTheCanonicalKey) {
  struct Case {
    const char* patch;
    const char* error;
  };
  // Numbers are reported as float64 even when written whole, like 5. An integer field looks at the
  // value as well as the type: 2.5 is refused for its fraction, and 1e30 is refused although it is
  // whole.
  const Case cases[] = {
      {R"({"amperage":"65"})", "amperage: expected number, got string"},
      {R"({"consumableType":5})", "consumable_type: expected string, got float64"},
      {R"({"autoScribePartLabels":"true"})", "auto_scribe_part_labels: expected boolean, got string"},
      {R"({"material":{}})", "material: expected string, got map[string]interface {}"},
      {R"({"weldSeamAngleDeg":[1]})", "weld_seam_angle_deg: expected number, got []interface {}"},
      {R"({"updatedAt":1})", "updated_at: expected string, got float64"},
      {R"({"features":{"tabs_count":2.5}})", "tabs_count: expected integer, got 2.5"},
      {R"({"features":{"tabsCount":"3"}})", "tabs_count: expected integer, got string"},
      {R"({"features":{"tabs_count":1e30}})", "tabs_count: expected integer, got 1e+30"},
      {R"({"pack":{"partSpacing":true}})", "part_spacing: expected number, got bool"},
      // The canonical spelling decides when both carry a value.
      {R"({"consumable_type":1,"consumableType":"FineCut"})", "consumable_type: expected string, got float64"},
      // Fields are read in table order: material comes before amperage.
      {R"({"amperage":"x","material":5})", "material: expected string, got float64"},
      {R"({"pack":[1]})", "pack must be a JSON object"},
      {R"({"features":"x"})", "features must be a JSON object"},
      {R"({"features":{"lead_in_by_type":[]}})", "lead_in_by_type must be an object"},
      {R"({"features":{"leadOutByType":{"hole":3}}})", "lead_out_by_type.hole must be an object"},
  };
  for (const Case& c : cases) {
    auto p = parseUserPreferencesFromRawMap(PatchJ(c.patch));
    // A fatal check is needed here, since the next line reads an error that exists only on
    // failure.
    ASSERT_FALSE(p) << c.patch;
    EXPECT_EQ(p.error().message(), c.error) << c.patch;
  }

  // Values built in memory may be non-finite.
  Json nan = Json::object();
  // JSON text has no spelling for NaN, so this value cannot come from PatchJ and is set directly.
  nan["amperage"] = std::nan("");
  auto p = parseUserPreferencesFromRawMap(nan);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "amperage: non-finite float");
}

TEST(PreferencePatchTest, AcceptedPatchesAndTheirStoredForm) {
  struct Case {
    const char* patch;
    const char* stored;
  };
  // The rows show which values are rewritten. A null under the snake_case key gives way to the
  // camelCase one, and 3.0 is stored as the integer 3. The scribe, bevel and execution modes
  // ignore letter case, so "  PlasmaMark " becomes plasma_mark. A part_spacing of 0 counts as set
  // and is stored, while empty parts and unknown keys vanish. Inside a lead entry a value of the
  // wrong type is dropped without an error: strategy 7 disappears and arc_radius 5 stays.
  const Case cases[] = {
      {R"({"features":{"tabs_count":3.0}})", R"({"features":{"tabs_count":3}})"},
      {R"({"consumable_type":null,"consumableType":"FineCut"})", R"({"consumable_type":"FineCut"})"},
      {R"({"part_label_scribe_mode":"  PlasmaMark "})", R"({"part_label_scribe_mode":"plasma_mark"})"},
      {R"({"default_gas_mix":" f5ArgonHydrogen"})", R"({"default_gas_mix":"f5NitrogenHydrogen"})"},
      {R"({"defaultSmartCAMExecutionMode":"ADVISORY_ONLY"})", R"({"default_smart_cam_execution_mode":"advisoryOnly"})"},
      {R"({"features":{"roundBevelMode":"ZeroBevel"}})", R"({"features":{"round_bevel_mode":"zero_bevel"}})"},
      {R"({"default_weld_intent":" mechanicalSlipFit "})", R"({"default_weld_intent":"mechanicalSlipFit"})"},
      // Blank enumerated values are absent; free text is kept as given.
      {R"({"part_label_scribe_mode":"  ","default_gas_mix":""})", "{}"},
      {R"({"material":" Mild ","amperage":65})", R"({"material":" Mild ","amperage":65})"},
      {R"({"pack":{},"features":{},"nope":1})", "{}"},
      {R"({"pack":{"partSpacing":0}})", R"({"pack":{"part_spacing":0}})"},
      // Lead entries keep known keys only, in canonical spelling.
      {R"({"features":{"leadInByType":{"hole":{"arcRadius":5,"bogus":1,"strategy":7},"cutout":null}}})",
       R"({"features":{"lead_in_by_type":{"hole":{"arc_radius":5}}}})"},
      {R"({"features":{"lead_out_by_type":{"hole":{"overcutLength":2}}}})",
       R"({"features":{"lead_out_by_type":{"hole":{"overcut_length":2}}}})"},
      {R"({"updatedAt":"2024-05-06T07:08:09Z"})", R"({"updated_at":"2024-05-06T07:08:09Z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stored(Record(c.patch)), PatchJ(c.stored)) << c.patch;
  }
}

// An unknown word is still a string, so parsing lets it through and validation is the stage that
// refuses it.
TEST(PreferencePatchTest, UnknownEnumeratedValuesAreValidationErrors) {
  struct Case {
    const char* patch;
    const char* error;
  };
  // Gas mixes are matched with letter case: "AIR" fails here, while "air" is accepted in the
  // ClearKeys test. The message quotes the trimmed value in its original case, so " Laser " is
  // shown as "Laser".
  const Case cases[] = {
      {R"({"default_gas_mix":"AIR"})", R"(invalid default_gas_mix "AIR")"},
      {R"({"default_weld_intent":"productionmiggeneral"})", R"(invalid default_weld_intent "productionmiggeneral")"},
      {R"({"part_label_scribe_mode":" Laser "})", R"(invalid part_label_scribe_mode "Laser" (expected 'mark' or 'plasma_mark'))"},
      {R"({"features":{"round_bevel_mode":"tilt"}})",
       R"(invalid round_bevel_mode "tilt" (expected 'none', 'zero_bevel', or 'eccentric'))"},
      {R"({"default_smart_cam_execution_mode":"on"})",
       R"(invalid default_smart_cam_execution_mode "on" (expected 'off', 'advisoryOnly', or 'active'))"},
  };
  for (const Case& c : cases) {
    auto p = parseUserPreferencesFromRawMap(PatchJ(c.patch));
    ASSERT_TRUE(p) << c.patch;
    auto st = validateAndNormalizeUserPreferences(*p);
    ASSERT_FALSE(st) << c.patch;
    // The error kind is checked apart from the text, so callers can tell a validation failure
    // without reading the message.
    EXPECT_TRUE(base::Is(st.error(), ErrValidation)) << c.patch;
    EXPECT_EQ(st.error().message(), std::string("preference validation error: ") + c.error);
  }
}

// Intake turns a patch of several shapes into one object, and splitting then separates the fields
// to set from the keys to clear.
TEST(PreferencePatchTest, IntakeAndSplitting) {
  struct Case {
    const char* name;
    Json patch;
    const char* wantPatch;  // nullptr: intake or splitting fails
    std::vector<std::string> wantClear;
    // Start of the expected message; left empty in the rows that succeed.
    const char* error;
  };
  // Json("[1]") is a string holding JSON text, while PatchJ("[1]") is a real array, and both forms
  // must be refused. Null and blank input count as an empty patch. When a preferences key is
  // present it alone supplies the fields, even if null, so the outer material "B" is ignored in
  // both wrapper rows; clear_keys is still read from the outer object. Without a wrapper, the
  // clear keys are taken out of the patch, which leaves only amperage.
  const Case cases[] = {
      {"null value", Json(), "{}", {}, ""},
      {"null text", Json("null"), "{}", {}, ""},
      {"empty text", Json(""), "{}", {}, ""},
      {"blank text", Json(" \n "), "{}", {}, ""},
      {"object text", Json(R"({"material":"A"})"), R"({"material":"A"})", {}, ""},
      {"array value", PatchJ("[1]"), nullptr, {}, "invalid JSON preferences payload: "},
      {"array text", Json("[1]"), nullptr, {}, "invalid JSON preferences payload: "},
      {"number", Json(5), nullptr, {}, "invalid JSON preferences payload: "},
      {"broken text", Json("{\"material\":"), nullptr, {}, "invalid JSON preferences payload: "},
      {"not finite", Json(std::nan("")), nullptr, {}, "marshal patch: "},
      {"wrapper wins", PatchJ(R"({"preferences":{"material":"A"},"material":"B","clear_keys":["amperage"]})"),
       R"({"material":"A"})", {"amperage"}, ""},
      {"null wrapper", PatchJ(R"({"preferences":null,"material":"B"})"), "{}", {}, ""},
      {"camel clear keys after null", PatchJ(R"({"clear_keys":null,"clearKeys":["x"],"amperage":5})"),
       R"({"amperage":5})", {"x"}, ""},
      {"clear keys not a list", PatchJ(R"({"clear_keys":"amperage"})"), nullptr, {}, "clear_keys must be an array of strings"},
      {"clear key not text", PatchJ(R"({"clearKeys":["a",1]})"), nullptr, {}, "clear_keys entries must be strings"},
      {"wrapper not object", PatchJ(R"({"preferences":[]})"), nullptr, {}, "preferences must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto object = coercePatchToMap(c.patch);
    // An intake error is carried over into the second result, so the checks below treat a failure
    // of either stage alike.
    base::Result<PreferencesPatchParts> parts =
        object ? extractPreferencesPatchParts(*object) : base::Result<PreferencesPatchParts>(base::Fail(object.error()));
    if (c.wantPatch == nullptr) {
      ASSERT_FALSE(parts) << c.name;
      // rfind with position 0 is a prefix test, which leaves the rest of the message open.
      EXPECT_EQ(parts.error().message().rfind(c.error, 0), 0u) << c.name << ": " << parts.error().message();
      continue;
    }
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
    EXPECT_EQ(parts->patch, PatchJ(c.wantPatch)) << c.name;
    EXPECT_EQ(parts->clearKeys, c.wantClear) << c.name;
  }
}

// Clearing removes whole parts, single fields or single lead types, named by dotted paths in
// either spelling. Blanks around a key are trimmed, so " material " works, but letter case counts.
TEST(PreferencePatchTest, ClearKeys) {
  const char* start =
      R"({"material":"M","amperage":45,"default_gas_mix":"air","pack":{"part_spacing":5},
          "features":{"tabs_count":4,"lead_in_by_type":{"hole":{"strategy":"centerPierce"},"notch":{"linear_length":6}},
                      "lead_out_by_type":{"hole":{"strategy":"circular"}}}})";
  // Repeats the features part of the start record, for rows that must leave it untouched. Change
  // both texts together.
  const char* features =
      R"("features":{"tabs_count":4,"lead_in_by_type":{"hole":{"strategy":"centerPierce"},"notch":{"linear_length":6}},
                     "lead_out_by_type":{"hole":{"strategy":"circular"}}})";
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  const std::string unchanged = start;
  // A part that loses its last field leaves the stored form: clearing pack.partSpacing removes
  // pack altogether, and clearing the lead types one by one plus tabsCount removes features.
  // Clearing hole under lead_in_by_type leaves the hole entry under lead_out_by_type alone.
  const Case cases[] = {
      {{"amperage", " material "}, std::string(R"({"default_gas_mix":"air","pack":{"part_spacing":5},)") + features + "}"},
      {{"defaultGasMix", "pack.partSpacing"}, std::string(R"({"material":"M","amperage":45,)") + features + "}"},
      {{"pack"}, std::string(R"({"material":"M","amperage":45,"default_gas_mix":"air",)") + features + "}"},
      {{"features"}, R"({"material":"M","amperage":45,"default_gas_mix":"air","pack":{"part_spacing":5}})"},
      {{"features.lead_in_by_type.hole"},
       R"({"material":"M","amperage":45,"default_gas_mix":"air","pack":{"part_spacing":5},
           "features":{"tabs_count":4,"lead_in_by_type":{"notch":{"linear_length":6}},
                       "lead_out_by_type":{"hole":{"strategy":"circular"}}}})"},
      {{"features.leadInByType.hole", "features.lead_in_by_type.notch", "features.leadOutByType.hole",
        "features.tabsCount"},
       R"({"material":"M","amperage":45,"default_gas_mix":"air","pack":{"part_spacing":5}})"},
      {{"features.lead_out_by_type", "features.leadInByType", "features.tabs_count"},
       R"({"material":"M","amperage":45,"default_gas_mix":"air","pack":{"part_spacing":5}})"},
      // Ignored: a dotted type, an empty type, other letter case, the time
      // stamp and words outside the vocabulary.
      {{"features.lead_in_by_type.hole.extra", "features.lead_in_by_type.", "Amperage", "updated_at", "pack.bogus",
        "", "  "},
       unchanged},
  };
  for (const Case& c : cases) {
    // applyClearKeys edits its argument, so the rows cannot share one record.
    UserPreferences p = Record(start);
    applyClearKeys(p, c.keys);
    EXPECT_EQ(Stored(p), PatchJ(c.want)) << testing::PrintToString(c.keys);
  }

  // A part key on an absent part does nothing.
  UserPreferences bare = Record(R"({"amperage":45})");
  applyClearKeys(bare, {"pack.part_spacing", "features.lead_in_by_type.hole"});
  EXPECT_EQ(Stored(bare), PatchJ(R"({"amperage":45})"));
}

// A merge overwrites only what the patch sets: amperage goes from 45 to 65 while material stays
// "M". Lead entries merge one level deeper, so adding arc_radius to hole keeps its strategy and
// spiral_turns.
TEST(PreferencePatchTest, MergeFieldByFieldAndLeadEntriesKeyByKey) {
  struct Case {
    const char* name;
    const char* stored;
    const char* patch;
    const char* want;
  };
  // The first row also shows that updated_at in a patch does not reach the stored record. In
  // "patch key wins", type is read as another name for strategy, so "circular" becomes "linear"
  // while length 2 survives. An entry holding only unknown keys is dropped before the merge and
  // creates no features part.
  const Case cases[] = {
      {"scalars", R"({"material":"M","amperage":45})", R"({"amperage":65,"updated_at":"2030-01-01T00:00:00Z"})",
       R"({"material":"M","amperage":65})"},
      {"pack fields", R"({"pack":{"part_spacing":5}})", R"({"pack":{"flatSheetLengthMm":2500}})",
       R"({"pack":{"part_spacing":5,"flat_sheet_length_mm":2500}})"},
      {"lead entry keys", R"({"features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce","spiral_turns":1}}}})",
       R"({"features":{"lead_in_by_type":{"hole":{"arc_radius":5}}}})",
       R"({"features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce","spiral_turns":1,"arc_radius":5}}}})"},
      {"patch key wins", R"({"features":{"lead_out_by_type":{"hole":{"strategy":"circular","length":2}}}})",
       R"({"features":{"leadOutByType":{"hole":{"type":"linear"}}}})",
       R"({"features":{"lead_out_by_type":{"hole":{"strategy":"linear","length":2}}}})"},
      {"other types kept", R"({"features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce"}},"tabs_count":2}})",
       R"({"features":{"lead_in_by_type":{"sever":{"rotationalSweepMm":4}},"tabsEnabled":true}})",
       R"({"features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce"},"sever":{"rotational_sweep_mm":4}},
                       "tabs_count":2,"tabs_enabled":true}})"},
      {"unknown-only entry adds nothing", R"({"amperage":45})",
       R"({"features":{"lead_in_by_type":{"hole":{"bogus":1}}}})", R"({"amperage":45})"},
      {"empty parts change nothing", R"({"pack":{"part_spacing":5}})", R"({"pack":{},"features":{}})",
       R"({"pack":{"part_spacing":5}})"},
  };
  for (const Case& c : cases) {
    UserPreferences stored = Record(c.stored);
    // The patch passes through Record too, so the merge sees normalized values and canonical lead
    // keys; the result is written into the first argument.
    mergeUserPreferences(stored, Record(c.patch));
    EXPECT_EQ(Stored(stored), PatchJ(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace spindrake::shopconfig
