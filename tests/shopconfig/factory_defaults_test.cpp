/*
 * Pins the settings record that BuildFactoryDefaults derives from a machine's advanced settings,
 * and the small readers that feed such decisions. Records are marshalled to JSON text and parsed
 * back, so the tests compare field names and values as they are serialised. The record for a null
 * machine is spelled out in full, the next test states how a machine without settings differs from
 * it, and a table then checks derived fields row by row. The last test calls the readers for
 * units, torch family, amperage and raw settings directly.
 */
#include "shopconfig/factory_defaults.h"

#include <gtest/gtest.h>

namespace spindrake::shopconfig {
namespace {

using base::Json;
using vexoapi::MachineConfig;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns Json. Bad text marks the test failed and yields a null Json, and the caller carries
// on.
Json J(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Copies the top-level entries of a JSON object into the Advanced map. The map is set even for
// "{}", so the result has an empty map rather than none, and an entry holding JSON null stays in
// it as a key with a null value.
MachineConfig Machine(std::string_view advanced) {
  MachineConfig m;
  m.ID = "mach_test";
  std::map<std::string, Json> a;
  // Kept in a named value so that the object walked by items() outlives the loop.
  const Json settings = J(advanced);
  for (const auto& [k, v] : settings.items()) {
    a[k] = v;
  }
  m.Advanced = std::move(a);
  return m;
}

// Goes through the serialised text instead of reading the struct, so a renamed or omitted field
// shows up in the comparison.
Json Defaults(const MachineConfig* m) {
  auto text = vexoapi::MarshalJSON(BuildFactoryDefaults(m));
  EXPECT_TRUE(text);
  return text ? J(*text) : Json();
}

// A fragment, not a whole document: it sits inside the "features" object and ends with a comma, so
// another member must follow it. Its own ramp flags stay false in both columns; only the flag
// directly under "features" changes with a machine.
const char* kLeads = R"(
  "lead_in_by_type":{
    "hole":{"strategy":"centerPierce","center_pierce_steps":4,"spiral_turns":1,"spiral_steps":24,"enable_3d_ramp":false},
    "cutout":{"strategy":"tangentArc","arc_radius":4,"arc_angle_deg":90,"approach_length":0,"enable_3d_ramp":false},
    "notch":{"strategy":"linear","linear_length":6,"linear_angle_deg":45,"enable_3d_ramp":false},
    "sever":{"strategy":"rotationalArc","rotational_sweep_mm":4,"scrap_clearance_x_mm":5,"enable_3d_ramp":false}},
  "lead_out_by_type":{
    "hole":{"strategy":"circular","circular_extension_mm":1.5},
    "cutout":{"strategy":"circular","circular_extension_mm":1.5},
    "notch":{"strategy":"circular","circular_extension_mm":1.5},
    "sever":{"strategy":"circular","circular_extension_mm":1.5}},)";

// Compares the whole record, so an added field fails here as much as a missing or changed one.
TEST(FactoryDefaultsTest, CompleteRecordWithoutAMachine) {
  // The first piece is made a std::string because two plain character pointers cannot be joined
  // with +.
  const std::string want = std::string(R"({
    "material":"Mild Steel","amperage":65,"consumable_type":"Standard","auto_scribe_part_labels":false,
    "part_label_scribe_mode":"plasma_mark","part_label_height_mm":0,"enable_assembly_witness_marks":false,
    "enable_thermal_hedging":true,"avoid_round_weld_seam":false,"weld_seam_angle_deg":90,
    "default_smart_cam_execution_mode":"off","default_enable_auto_zero_bevel":true,
    "default_enable_center_spot_downgrade":true,"default_weld_intent":"productionMIGGeneral","default_gas_mix":"air",
    "pack":{"part_spacing":10,"auto_tab_seams":false,"enable_common_line_sever":false,
            "rotary_tube_length_mm":6000,"flat_sheet_length_mm":2500,"flat_sheet_width_mm":1250},
    "features":{)") + kLeads + R"(
      "enable_3d_ramp":false,"enable_early_torch_out":false,"early_torch_out_mm":1.8,"corner_loop_enabled":false,
      "corner_loop_radius_mm":3,"round_bevel_mode":"zero_bevel","zero_bevel_intensity":1,"zero_bevel_fade_angle":90,
      "zero_bevel_side_gap":0,"zero_bevel_cope_or_fishmouth":false,"eccentric_max_bevel_angle":30,
      "eccentric_invert_direction":false,"tabs_enabled":false,"tabs_count":4,"tabs_width_mm":4}})";
  EXPECT_EQ(Defaults(nullptr), J(want));
}

// Starts from the null-machine record and changes four fields, which also proves that the others
// do not depend on having a machine.
TEST(FactoryDefaultsTest, MachineWithoutSettingsGetsTheMachineColumn) {
  MachineConfig m = Machine("{}");
  Json got = Defaults(&m);
  Json want = Defaults(nullptr);
  // Where the columns differ, both hold as given.
  want["part_label_scribe_mode"] = "mark";
  want["enable_thermal_hedging"] = false;
  want["features"]["enable_3d_ramp"] = true;
  want["features"]["enable_early_torch_out"] = true;
  EXPECT_EQ(got, want);
  MachineConfig none;  // no advanced map at all
  // No map and an empty map must give the same record; neither counts as having no machine.
  EXPECT_EQ(Defaults(&none), want);
}

TEST(FactoryDefaultsTest, DerivedFromTheMachineSettings) {
  // In the unit rows a null unitMode is skipped and units is read, while the number 1 ends the
  // search and leaves millimetres. Imperial stock sizes are whole inches: 240 x 25.4 = 6096, 96 x
  // 25.4 = 2438.4 and 48 x 25.4 = 1219.2.
  struct Case {
    const char* advanced;
    const char* want;  // fields checked, at the top level or in the named part
  };
  // Amperage depends on the torch family and the maximum. A named family decides; a blank one
  // falls back to the dialect. A maximum of 0 sets no limit, and the text "80" is not read as a
  // number. Bevel intensity goes in as a percentage and comes out as a fraction: 40 gives 0.4,
  // while 250 and -20 end at 1 and 0. An intensity of 0 selects "none", unless eccentric cutting
  // is on, which takes precedence at 40 as well.
  const Case cases[] = {
      {R"({"maxAmperage":40,"plasmaTorchFamily":"hyperthermSync"})", R"({"amperage":45})"},
      {R"({"maxAmperage":40,"controllerDialect":"grblHAL"})", R"({"amperage":30})"},
      {R"({"controllerDialect":"Mach4","maxAmperage":105})", R"({"amperage":45})"},
      {R"({"maxAmperage":"80"})", R"({"amperage":65})"},
      {R"({"max_amperage":85,"plasmaTorchFamily":"  "})", R"({"amperage":65})"},
      {R"({"maxAmperage":105,"plasma_torch_family":"HT-Duramax"})", R"({"amperage":45})"},
      {R"({"maxAmperage":0,"controller_dialect":"firecontrol"})", R"({"amperage":45})"},
      {R"({"maxAmperage":null,"max_amperage":44.9999999,"plasmaTorchFamily":"Generic"})", R"({"amperage":45})"},
      {R"({"zeroBevelIntensity":250})", R"({"features":{"zero_bevel_intensity":1,"round_bevel_mode":"zero_bevel"}})"},
      {R"({"zeroBevelIntensity":-20})", R"({"features":{"zero_bevel_intensity":0,"round_bevel_mode":"none"}})"},
      {R"({"zero_bevel_intensity":40,"eccentricCuttingEnabled":true})",
       R"({"features":{"zero_bevel_intensity":0.4,"round_bevel_mode":"eccentric"}})"},
      {R"({"zeroBevelIntensity":0,"eccentric_cutting_enabled":true})", R"({"features":{"round_bevel_mode":"eccentric"}})"},
      {R"({"unitMode":"Imperial"})",
       R"({"pack":{"rotary_tube_length_mm":6096,"flat_sheet_length_mm":2438.4,"flat_sheet_width_mm":1219.2}})"},
      {R"({"unitMode":"G20"})",
       R"({"pack":{"rotary_tube_length_mm":6096,"flat_sheet_length_mm":2438.4,"flat_sheet_width_mm":1219.2}})"},
      {R"({"unitMode":null,"units":"inch"})", R"({"pack":{"rotary_tube_length_mm":6096}})"},
      {R"({"unitMode":1,"units":"in"})", R"({"pack":{"rotary_tube_length_mm":6000,"flat_sheet_width_mm":1250}})"},
      {R"({"emitAmperage":true,"enable_dynamic_parameters":true})", R"({"part_label_scribe_mode":"plasma_mark"})"},
      {R"({"emitAmperage":"true","enable_dynamic_parameters":true})", R"({"part_label_scribe_mode":"mark"})"},
      {R"({"enableThermalHedging":true,"enable3DRampLeadIn":false,"enable_zero_overburn_torch_out":false,
           "earlyTorchOutDistanceMm":"2","cornerLoopRadiusMm":5,"zeroBevelFadeAngle":60,"zero_bevel_side_gap":0.5,
           "maxBevelAngle":45,"invertBevelDirection":true})",
       R"({"enable_thermal_hedging":true,"features":{"enable_3d_ramp":false,"enable_early_torch_out":false,
           "early_torch_out_mm":1.8,"corner_loop_radius_mm":5,"zero_bevel_fade_angle":60,"zero_bevel_side_gap":0.5,
           "eccentric_max_bevel_angle":45,"eccentric_invert_direction":true}})"},
      // A camelCase spelling holding the wrong kind still decides.
      {R"({"enableThermalHedging":"yes","enable_thermal_hedging":true})", R"({"enable_thermal_hedging":false})"},
  };
  for (const Case& c : cases) {
    MachineConfig m = Machine(c.advanced);
    Json got = Defaults(&m);
    const Json want = J(c.want);
    // Only fields named in the row are compared. Objects are opened one level deep, so a failure
    // names the exact field and the rest of "pack" or "features" is left unchecked.
    for (const auto& [k, v] : want.items()) {
      if (v.is_object()) {
        for (const auto& [sub, sv] : v.items()) {
          EXPECT_EQ(got[k][sub], sv) << c.advanced << " " << k << "." << sub;
        }
      } else {
        EXPECT_EQ(got[k], v) << c.advanced << " " << k;
      }
    }
  }
}

TEST(FactoryDefaultsTest, SettingReaders) {
  struct UnitCase {
    const char* advanced;
    const char* units;
  };
  // The first spelling that holds a value decides: "metric" under units beats "in" under unit, and
  // a boolean unitMode gives millimetres although units says "in". Case and outer spaces do not
  // matter.
  const UnitCase units[] = {
      {"{}", "mm"},
      {R"({"unitMode":" G20 "})", "in"},
      {R"({"unit_mode":"INCHES"})", "in"},
      {R"({"units":"metric","unit":"in"})", "mm"},
      {R"({"unit":"imperial"})", "in"},
      {R"({"unitMode":true,"units":"in"})", "mm"},
  };
  for (const UnitCase& c : units) {
    MachineConfig m = Machine(c.advanced);
    EXPECT_EQ(MachineUnits(&m), c.units) << c.advanced;
  }
  EXPECT_EQ(MachineUnits(nullptr), "mm");
  EXPECT_FALSE(MachineSupportsDynamicAmperage(nullptr));

  struct FamilyCase {
    const char* dialect;
    const char* family;
  };
  // Case, outer spaces and underscores make no difference to the match, and an empty dialect gets
  // hyperthermSync.
  const FamilyCase families[] = {
      {"", "hyperthermSync"},          {" SimCNC ", "hyperthermSync"},   {"sim_cnc", "hyperthermSync"},
      {"grbl_hal", "genericAirPlasma"}, {"FireControl", "genericAirPlasma"},
      {"langmuir_firecontrol", "genericAirPlasma"}, {"LangmuirFireControl", "genericAirPlasma"},
      {"Mach4", "hyperthermDuramax"},  {"flashcut", "hyperthermDuramax"},
  };
  for (const FamilyCase& c : families) {
    EXPECT_EQ(defaultTorchFamilyForDialect(c.dialect), c.family) << c.dialect;
  }

  struct AmpCase {
    const char* family;
    double max;
    double want;
  };
  // The result is a step of the family, not the maximum itself, and the lowest step is a floor
  // that may exceed the maximum: 40 gives 45 for hyperthermSync and 29 gives 30 for
  // hyperthermDuramax. A maximum of -1 sets no limit. A tiny tolerance absorbs rounding, so
  // 64.9999995 reaches 65 but 64.99 drops to 45.
  const AmpCase amps[] = {
      {"hyperthermSync", 105, 65}, {"hyperthermSync", 40, 45},  {"hyperthermSync", -1, 65},
      {"genericAirPlasma", 40, 30}, {"genericAirPlasma", 80, 45}, {"hyperthermDuramax", 29, 30},
      {"hyperthermDuramax", 35, 30}, {" HT-DURAMAX ", 200, 45},  {"hyperthermSync", 64.9999995, 65}, {"hyperthermSync", 64.99, 45},
  };
  for (const AmpCase& c : amps) {
    EXPECT_EQ(recommendedAmperageFor3Mm(c.family, c.max), c.want) << c.family << " " << c.max;
  }

  // Candidates are tried in order and only null is passed over. The first other value decides, so
  // text where a number is wanted, or a blank string, gives the default even when a later key
  // would fit.
  const AdvancedSettings a = Machine(R"({"n":null,"text":"12","x":7.5,"s":"  v  ","blank":" "})").Advanced;
  EXPECT_EQ(readAdvancedFloat(a, {"n", "x"}, 1), 7.5);
  EXPECT_EQ(readAdvancedFloat(a, {"text", "x"}, 1), 1);
  EXPECT_EQ(readAdvancedString(a, "d", {"n", "s"}), "v");
  EXPECT_EQ(readAdvancedString(a, "d", {"blank", "s"}), "d");
  EXPECT_EQ(readAdvancedString(a, "d", {"x"}), "d");
  EXPECT_EQ(readAdvancedFloat(std::nullopt, {"x"}, 3), 3);
}

}  // namespace
}  // namespace spindrake::shopconfig
