/*
 * Checks the two ways advanced machine settings reach their canonical form:
 * parseMachineFormAdvancedWithDiag builds a typed map from submitted form fields, and
 * normalizeAdvancedMap brings an existing map to canonical keys and values. Many settings have a
 * camelCase and a snake_case spelling, so the tests pin which spelling is read, which one wins and
 * under which keys the result is written. Some modes then fill in related settings that are still
 * missing. Undecodable JSON fields are left out of the result and reported through a sink.
 */
#include "shopconfig/machine_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spindrake::shopconfig {
namespace {

using base::FormValues;
using base::Json;

// Owns copies of both texts, because the sink is handed only a view and a reference that need not
// outlast the call.
struct Diag {
  std::string tag;
  std::string message;
};

// Without a list the sink stays empty, so these calls also prove that the parser copes with having
// no sink. Reports are appended and the list is never cleared here; a test that reuses it must do
// that itself.
Json ParseForm(const FormValues& form, std::vector<Diag>* diags = nullptr) {
  DiagSink sink;
  if (diags != nullptr) {
    sink = [diags](std::string_view tag, const base::Error& err) {
      diags->push_back({std::string(tag), err.message()});
    };
  }
  return parseMachineFormAdvancedWithDiag(form, sink);
}

// No fields give an empty object, not null.
TEST(MachineFormTest, EmptyFormGivesEmptyMap) {
  Json out = ParseForm({});
  EXPECT_TRUE(out.is_object());
  EXPECT_TRUE(out.empty());
  // Fields the catalogue does not name are ignored.
  EXPECT_TRUE(ParseForm({{"name", {"Table"}}, {"sharp_corner_min_angle", {"5"}}}).empty());
}

// A single field yields eight keys: the mode in its canonical spelling and three defaults, each
// under both names. Comparing the whole map also shows that nothing else is added.
TEST(MachineFormTest, Warp9ModeAddsItsDefaults) {
  Json out = ParseForm({{"mach4_thc_mode", {"Warp9TMC3in1"}}});
  Json want = {{"mach4THCMode", "warp9_tmc3in1"},
               {"mach4_thc_mode", "warp9_tmc3in1"},
               {"mach4THCInhibitPin", 4},
               {"mach4_thc_inhibit_pin", 4},
               {"mach4THCInhibitActiveLow", true},
               {"mach4_thc_inhibit_active_low", true},
               {"mach4EmitM2020WorkZSync", true},
               {"mach4_emit_m2020_work_z_sync", true}};
  EXPECT_EQ(out, want);
  // A sent value keeps its place: the default only fills a missing key.
  out = ParseForm({{"mach4THCMode", {"warp9_tmc3in1"}}, {"mach4_thc_inhibit_active_low_present", {"true"}}});
  // The companion field without its checkbox yields false. That counts as a value, so the mode's
  // default of true does not replace it.
  EXPECT_EQ(out["mach4THCInhibitActiveLow"], false);
}

// The inhibit pin is adjusted after the mode is known, and both spellings must end up with the
// same number.
TEST(MachineFormTest, InhibitPinDependsOnMode) {
  struct Case {
    FormValues form;
    Json pin;
  };
  // In warp9 mode pin 2 is replaced by 4, while 3 is kept. Without that mode 2 stays 2, and an
  // empty field gives 2 as well. 70 is cut to the upper bound of 64.
  const std::vector<Case> cases = {
      {{{"mach4_thc_mode", {"warp9_tmc3in1"}}, {"mach4_thc_inhibit_pin", {"2"}}}, 4},
      {{{"mach4_thc_mode", {"warp9_tmc3in1"}}, {"mach4_thc_inhibit_pin", {"3"}}}, 3},
      {{{"mach4_thc_inhibit_pin", {"2"}}}, 2},
      {{{"mach4_thc_inhibit_pin", {""}}}, 2},  // trigger "has": present and empty
      {{{"mach4_thc_inhibit_pin", {"70"}}}, 64},
      {{{"mach4THCInhibitPin", {"9"}}}, 9},
      {{{"mach4_thc_mode", {"standard"}}, {"mach4_thc_inhibit_pin", {"2"}}}, 2},
  };
  for (const auto& c : cases) {
    Json out = ParseForm(c.form);
    EXPECT_EQ(out["mach4THCInhibitPin"], c.pin) << base::EncodeForm(c.form);
    EXPECT_EQ(out["mach4_thc_inhibit_pin"], c.pin) << base::EncodeForm(c.form);
  }
  // A non-empty trigger leaves an empty value out.
  EXPECT_FALSE(ParseForm({{"masso_bar_advance_repeat_count", {""}}}).contains("massoBarAdvanceRepeatCount"));
  // A value sent under the snake_case name can also be read back under it.
  EXPECT_EQ(ParseForm({{"masso_bar_advance_repeat_count", {"12"}}})["masso_bar_advance_repeat_count"], 12);
}

// Browsers send nothing for an unticked box, so a companion "present" field tells "switched off"
// from "not on this form". Without either field the setting is left out.
TEST(MachineFormTest, CheckboxesUseTheirCompanions) {
  Json out = ParseForm({{"invert_motor_x_present", {"true"}}});
  EXPECT_EQ(out, (Json{{"invertMotorX", false}, {"invert_motor_x", false}}));
  // A ticked box needs no companion to be written.
  out = ParseForm({{"invertMotorX", {"on"}}});
  EXPECT_EQ(out, (Json{{"invertMotorX", true}, {"invert_motor_x", true}}));
  // The companion causes the setting to be written, but "yes" does not switch it on, so the result
  // is false.
  out = ParseForm({{"invertMotorXPresent", {"1"}}, {"invert_motor_x", {"yes"}}});
  EXPECT_EQ(out["invertMotorX"], false);
  // A field for the Y motor must not leak into the X setting.
  EXPECT_FALSE(ParseForm({{"invert_motor_y", {"on"}}}).contains("invertMotorX"));
}

// The key's presence alone causes a write; the value then decides between true and false. "true",
// "1" and "on" switch a setting on, whereas "TRUE" and " 1" give false, as neither case nor spaces
// are adjusted.
TEST(MachineFormTest, DirectBooleansAreExactAndWrittenUnderTheirFormKeys) {
  // enableG93InverseTime is written under its camel key only when it comes from a form.
  Json out = ParseForm({{"enable_g93_inverse_time", {"TRUE"}}});
  // Comparing the whole map shows that the snake_case name is not written.
  EXPECT_EQ(out, (Json{{"enableG93InverseTime", false}}));
  out = ParseForm({{"use_sim_cnc", {"on"}}});
  EXPECT_EQ(out, (Json{{"useSimCNC", true}}));
  // The camel key is read after the snake key and wins.
  out = ParseForm({{"enable_arc_output", {"1"}}, {"enableArcOutput", {" 1"}}});
  // "1" under the first key gives true, then " 1" under the second overwrites it with false.
  EXPECT_EQ(out["enableArcOutput"], false);
  out = ParseForm({{"enable_thermal_hedging", {"true"}}});
  // Unlike the fields above, this one is written under both spellings.
  EXPECT_EQ(out, (Json{{"enableThermalHedging", true}, {"enable_thermal_hedging", true}}));
}

// The G93 flag is derived only while its key is missing, so this step has to follow the reading of
// the form's own value.
TEST(MachineFormTest, InverseTimeFeedrateTurnsOnG93UnlessTheFormSaysOtherwise) {
  Json out = ParseForm({{"feedrate_mode", {"inverseTimeG93"}}});
  EXPECT_EQ(out, (Json{{"feedrateMode", "inverseTimeG93"}, {"enableG93InverseTime", true}}));
  // "0" is stored as false, and a stored false is enough to stop the derived true.
  out = ParseForm({{"feedrate_mode", {"inverseTimeG93"}}, {"enableG93InverseTime", {"0"}}});
  EXPECT_EQ(out["enableG93InverseTime"], false);
  out = ParseForm({{"feedrate_mode", {"unitsPerMin"}}});
  // Other modes leave the key out rather than writing false.
  EXPECT_FALSE(out.contains("enableG93InverseTime"));
}

TEST(MachineFormTest, NumbersTakeTheLastCandidateThatParses) {
  // A null in want means that the field must be absent from the result.
  struct Case {
    FormValues form;
    Json want;
  };
  // Every candidate key is tried in a fixed order, and one that does not parse leaves the earlier
  // result alone. So 3 followed by 5 gives 5, but 3 followed by "x" stays 3. This field takes
  // whole numbers only, which rules out "2.0".
  const std::vector<Case> cases = {
      {{{"thc_digital_output_pin", {"3"}}, {"thc_digital_pin", {"5"}}}, 5},
      {{{"thcDigitalOutputPin", {"abc"}}, {"thc_digital_pin", {"5"}}}, 5},
      {{{"thc_digital_output_pin", {"3"}}, {"thcDigitalOutputPin", {"x"}}}, 3},
      {{{"thc_digital_output_pin", {" 3"}}}, nullptr},  // values are not trimmed
      {{{"thc_digital_output_pin", {"2.0"}}}, nullptr},
  };
  for (const auto& c : cases) {
    Json out = ParseForm(c.form);
    if (c.want.is_null()) {
      EXPECT_FALSE(out.contains("thcDigitalOutputPin")) << base::EncodeForm(c.form);
    } else {
      EXPECT_EQ(out["thcDigitalOutputPin"], c.want) << base::EncodeForm(c.form);
    }
  }
  // safe_rotation is an alias: its value lands under interFeatureRotationFeedRate.
  Json out = ParseForm({{"safe_rotation", {"90"}}, {"max_vel_x", {"1e3"}}});
  EXPECT_EQ(out["interFeatureRotationFeedRate"], 90.0);
  // The integer 90 would also equal 90.0, so the stored kind is checked separately.
  EXPECT_TRUE(out["interFeatureRotationFeedRate"].is_number_float());
  EXPECT_EQ(out["maxVelX"], 1000.0);
  EXPECT_FALSE(out.contains("max_vel_x"));  // camel only
}

// Infinity and not-a-number would make the machine unsavable as JSON.
TEST(MachineFormTest, FloatFieldsRefuseNonFiniteValues) {
  for (std::string_view v : {"inf", "+Inf", "-infinity", "NaN"}) {
    Json out = ParseForm({{"max_vel_x", {std::string(v)}}});
    EXPECT_FALSE(out.contains("maxVelX")) << v;
  }
  // A refused value counts as one that does not parse: the 7 read from the earlier key survives
  // the "inf".
  Json out = ParseForm({{"max_vel_x", {"7"}}, {"maxVelX", {"inf"}}});
  EXPECT_EQ(out["maxVelX"], 7.0);
}

TEST(MachineFormTest, TextKindsFollowTheirTriggers) {
  // One form covers fields with different rules for blanks: some are stored empty, some are left
  // out and some get a default.
  Json out = ParseForm({{"round_preamble_macro", {"  G28  "}},
                        {"rectangular_preamble_macro", {""}},
                        {"a_axis_homing_macro", {""}},
                        {"homing_macro", {"M98"}},
                        {"post_processor_id", {" mach3 "}},
                        {"edingcnc_voltage_mcode", {"M23"}},
                        {"acorn_rotary_touch_off_macro", {""}},
                        {"acorn_post_probe_z_offset_mm", {"-3"}},
                        {"arc_control_mode", {"motion_sync_pin"}}});
  EXPECT_EQ(out["roundPreambleMacro"], "G28");
  EXPECT_EQ(out["rectangularPreambleMacro"], "");  // "has": present counts
  EXPECT_FALSE(out.contains("aAxisHomingMacro"));  // aliases are not read by text kinds
  EXPECT_EQ(out["post_processor_id"], "mach3");
  // This setting is written in snake_case only; arcControlMode below is the reverse case,
  // camelCase only.
  EXPECT_FALSE(out.contains("postProcessorId"));
  // Case is folded to lower for this code, whereas roundPreambleMacro keeps "G28" as typed.
  EXPECT_EQ(out["edingcncVoltageMCode"], "m23");
  // A blank value is replaced by the default macro instead of being stored empty.
  EXPECT_EQ(out["acorn_rotary_touch_off_macro"], "M150");
  // Negative offsets are raised to 0.
  EXPECT_EQ(out["acornPostProbeZOffsetMm"], 0.0);
  EXPECT_EQ(out["arcControlMode"], "motion_sync_pin");
  EXPECT_FALSE(out.contains("arc_control_mode"));
}

// "unit" is read only when "units" is blank, and its value is stored under "units", so no "unit"
// key appears in the result. Values are trimmed first, so a lone space counts as blank.
TEST(MachineFormTest, UnitsFallBackToUnit) {
  EXPECT_EQ(ParseForm({{"units", {""}}, {"unit", {"in"}}})["units"], "in");
  EXPECT_EQ(ParseForm({{"units", {" mm "}}, {"unit", {"in"}}})["units"], "mm");
  EXPECT_FALSE(ParseForm({{"units", {" "}}}).contains("units"));
  EXPECT_FALSE(ParseForm({{"unit", {"in"}}}).contains("unit"));
}

TEST(MachineFormTest, JsonFieldsDecodeOrReportToTheSink) {
  std::vector<Diag> diags;
  // Keys inside post_options are trimmed, and entries holding null or a list are dropped. Of the
  // three members only " a " survives, as "a".
  Json out = ParseForm({{"post_options", {R"( {" a ":1,"b":null,"c":[1]} )"}},
                        {"roller_keep_out_zones_mm", {R"([{"startXMm":10,"end_x_mm":20}])"}}},
                       &diags);
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(out["post_options"], (Json{{"a", 1}}));
  Json zones = out["rollerKeepOutZonesMm"];
  ASSERT_TRUE(zones.is_array());
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["startXMm"], 10);
  // Zone members are renamed to camelCase as well, and a zone without a label gets "Roller".
  EXPECT_EQ(zones[0]["endXMm"], 20);
  EXPECT_EQ(zones[0]["label"], "Roller");
  EXPECT_EQ(out["roller_keep_out_zones_mm"], zones);

  // The list in post_options is well-formed JSON but not an object, so it is reported. The valid
  // object under postOptions does not take its place.
  out = ParseForm({{"post_options", {"[1,2]"}}, {"postOptions", {"{\"x\":1}"}},
                   {"rollerKeepOutZonesMm", {"{oops"}}},
                  &diags);
  EXPECT_FALSE(out.contains("post_options"));
  EXPECT_FALSE(out.contains("rollerKeepOutZonesMm"));
  // Reported in catalogue order: the keep-out zones come first.
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].tag, "machines:form_keep_out_zones_json");
  // Only the prefix is fixed, since the rest depends on the detail of the failure. The message
  // uses the snake_case name even though the form sent the camelCase one.
  EXPECT_TRUE(diags[0].message.starts_with("invalid roller_keep_out_zones_mm JSON: ")) << diags[0].message;
  EXPECT_EQ(diags[1].tag, "machines:form_post_options_json");
  EXPECT_TRUE(diags[1].message.starts_with("invalid post_options JSON: ")) << diags[1].message;

  // null writes nothing and is no error; without a sink failures are dropped.
  diags.clear();
  out = ParseForm({{"post_options", {"null"}}}, &diags);
  EXPECT_FALSE(out.contains("post_options"));
  EXPECT_TRUE(diags.empty());
  EXPECT_FALSE(ParseForm({{"post_options", {"nope"}}}).contains("post_options"));
}

// Each row compares the complete map, so leftover aliases and unexpected extra keys fail too.
TEST(NormalizeAdvancedMapTest, CanonicalKeysAndValues) {
  struct Case {
    std::string name;
    Json in;
    Json want;
  };
  // A blank mach4THCMode defers to the snake_case key, but one of the wrong kind, such as 3, does
  // not and gives standard_ess. With warp9 the given pin 2 becomes 4, as it does for a form. A
  // supplied G93 value comes out under both spellings, while a derived one is written in camelCase
  // only. The text "2.9" for the probe index is cut to 2, not rounded.
  const std::vector<Case> cases = {
      {"unit becomes units", {{"unit", "mm"}}, {{"units", "mm"}}},
      {"units wins over unit", {{"unit", "mm"}, {"units", "in"}}, {{"units", "in"}}},
      {"snake wins for snake-only fields",
       {{"postProcessorId", "camel"}, {"post_processor_id", " snake "}},
       {{"post_processor_id", "snake"}}},
      {"post options as a list are dropped", {{"post_options", Json::array({1})}}, Json::object()},
      {"alias reaches its canonical key", {{"safe_rotation", 90}}, {{"interFeatureRotationFeedRate", 90}}},
      {"extra emit keys",
       {{"min_ramp_lead_in_length_mm", 5}},
       {{"minLeadInLengthForRampMm", 5}, {"min_lead_in_length_for_ramp_mm", 5}, {"minRampLeadInLengthMm", 5}}},
      {"unknown keys pass through", {{"someFutureKey", {{"a", 1}}}}, {{"someFutureKey", {{"a", 1}}}}},
      {"blank mode is the standard mode",
       {{"mach4THCMode", "  "}},
       {{"mach4THCMode", "standard_ess"}, {"mach4_thc_mode", "standard_ess"}}},
      {"a non-text mode is the standard mode",
       {{"mach4THCMode", 3}, {"mach4_thc_mode", "warp9_tmc3in1"}},
       {{"mach4THCMode", "standard_ess"}, {"mach4_thc_mode", "standard_ess"}}},
      {"blank camel mode defers to the snake mode",
       {{"mach4THCMode", ""}, {"mach4_thc_mode", "warp9tmc3in1"}, {"mach4_thc_inhibit_pin", 2}},
       {{"mach4THCMode", "warp9_tmc3in1"},
        {"mach4_thc_mode", "warp9_tmc3in1"},
        {"mach4THCInhibitPin", 4},
        {"mach4_thc_inhibit_pin", 4},
        {"mach4THCInhibitActiveLow", true},
        {"mach4_thc_inhibit_active_low", true},
        {"mach4EmitM2020WorkZSync", true},
        {"mach4_emit_m2020_work_z_sync", true}}},
      {"inverse time turns on G93",
       {{"feedrateMode", "inverseTimeG93"}},
       {{"feedrateMode", "inverseTimeG93"}, {"enableG93InverseTime", true}}},
      {"a given G93 value stays",
       {{"feedrateMode", "inverseTimeG93"}, {"enable_g93_inverse_time", false}},
       {{"feedrateMode", "inverseTimeG93"}, {"enableG93InverseTime", false}, {"enable_g93_inverse_time", false}}},
      {"values are normalised",
       {{"rotary_chuck_location", "MAX_X"}, {"invertMotorX", "on"}, {"mach4_probe_index", "2.9"}},
       {{"rotaryChuckLocation", "maxX"},
        {"rotary_chuck_location", "maxX"},
        {"invertMotorX", true},
        {"invert_motor_x", true},
        {"mach4ProbeIndex", 2},
        {"mach4_probe_index", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAdvancedMap(c.in), c.want) << c.name;
  }
}

TEST(NormalizeAdvancedMapTest, NullStaysNullAndTheInputIsUntouched) {
  // Null and an empty object stay distinct: each comes back as it went in.
  EXPECT_TRUE(normalizeAdvancedMap(Json()).is_null());
  Json in = {{"safe_rotation", 90}};
  // A separate copy to compare with, so that a change made to the argument during the call would
  // show.
  Json copy = in;
  (void)normalizeAdvancedMap(in);
  EXPECT_EQ(in, copy);
  EXPECT_TRUE(normalizeAdvancedMap(Json::object()).empty());
}

}  // namespace
}  // namespace spindrake::shopconfig
