/*
 * Builds a complete preference record, either from constants alone or from the advanced settings
 * of one machine. BuildFactoryDefaults takes the machine-independent values from FixedDefaults,
 * then fills in the rest on one of two branches, depending on whether a machine was given. On the
 * machine branch the settings are looked up through FirstSetting, and the typed readers above it
 * turn a missing or unusable value into the default their caller passes. Units, dynamic amperage
 * and torch family are worked out from those settings first, because stock sizes, label mode and
 * amperage depend on them. No state is kept between calls.
 */
#include "shopconfig/factory_defaults.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/ascii.h"
#include "base/text_space.h"
#include "shopconfig/preference_patch.h"

namespace spindrake::shopconfig {

using base::Json;
using vexoapi::LeadPatchesByType;
using vexoapi::MachineConfig;
using vexoapi::UserFeaturePreferences;
using vexoapi::UserPackPreferences;
using vexoapi::UserPreferences;

namespace {

// The result points into the caller's map, so it is valid only while that map lives and keeps the
// entry. A null value counts as absent and the search moves on: with unitMode null and units
// "inch", the units entry is returned. A null or empty map gives nullptr, so callers need no check
// of their own.
const Json* FirstSetting(const AdvancedSettings& advanced, std::initializer_list<std::string_view> keys) {
  if (!advanced || advanced->empty()) {
    return nullptr;
  }
  for (std::string_view k : keys) {
    auto it = advanced->find(std::string(k));
    if (it != advanced->end() && !it->second.is_null()) {
      return &it->second;
    }
  }
  return nullptr;
}

// Lengths of the inch-machine stock: 20 ft, 8 ft and 4 ft.
constexpr double kInchTubeMm = 6096;
constexpr double kInchSheetLengthMm = 2438.4;
constexpr double kInchSheetWidthMm = 1219.2;

// Each cut type carries the parameters of its own strategy. The enable_3d_ramp entries are fixed
// here and do not follow the Enable3DRamp value that BuildFactoryDefaults sets from the machine.
LeadPatchesByType DefaultLeadIns() {
  return {
      {"hole",
       {{"strategy", "centerPierce"},
        {"center_pierce_steps", 4},
        {"spiral_turns", 1.0},
        {"spiral_steps", 24},
        {"enable_3d_ramp", false}}},
      {"cutout",
       {{"strategy", "tangentArc"},
        {"arc_radius", 4.0},
        {"arc_angle_deg", 90.0},
        {"approach_length", 0.0},
        {"enable_3d_ramp", false}}},
      {"notch",
       {{"strategy", "linear"}, {"linear_length", 6.0}, {"linear_angle_deg", 45.0}, {"enable_3d_ramp", false}}},
      {"sever",
       {{"strategy", "rotationalArc"},
        {"rotational_sweep_mm", 4.0},
        {"scrap_clearance_x_mm", 5.0},
        {"enable_3d_ramp", false}}},
  };
}

// The four names match the keys of DefaultLeadIns; a cut type added to one needs an entry in the
// other to have both defaults.
LeadPatchesByType DefaultLeadOuts() {
  LeadPatchesByType out;
  for (const char* type : {"hole", "cutout", "notch", "sever"}) {
    out[type] = {{"strategy", "circular"}, {"circular_extension_mm", 1.5}};
  }
  return out;
}

// The values that no machine setting changes.
UserPreferences FixedDefaults() {
  UserPreferences p;
  p.Material = "Mild Steel";
  p.ConsumableType = "Standard";
  p.AutoScribePartLabels = false;
  p.PartLabelHeightMm = 0;
  p.EnableAssemblyWitnessMarks = false;
  p.AvoidRoundWeldSeam = false;
  p.WeldSeamAngleDeg = 90;
  p.DefaultSmartCAMExecutionMode = "off";
  p.DefaultEnableAutoZeroBevel = true;
  p.DefaultEnableCenterSpotDowngrade = true;
  p.DefaultWeldIntent = "productionMIGGeneral";
  p.DefaultGasMix = "air";

  // Pack and Features start out unset. They are created here because BuildFactoryDefaults
  // dereferences both without testing them.
  UserPackPreferences& pack = p.Pack.emplace();
  pack.PartSpacing = 10;
  pack.AutoTabSeams = false;
  pack.EnableCommonLineSever = false;

  UserFeaturePreferences& f = p.Features.emplace();
  f.LeadInByType = DefaultLeadIns();
  f.LeadOutByType = DefaultLeadOuts();
  f.CornerLoopEnabled = false;
  f.ZeroBevelCopeOrFishmouth = false;
  f.TabsEnabled = false;
  f.TabsCount = 4;
  f.TabsWidthMm = 4;
  return p;
}

}  // namespace

// No conversion takes place: the number 1 or the text "true" gives the default, just as a missing
// key does.
bool readAdvancedBool(const AdvancedSettings& advanced, std::initializer_list<std::string_view> keys, bool def) {
  const Json* v = FirstSetting(advanced, keys);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

// The default covers both a missing setting and one that parseStrictFloat refuses, so callers
// cannot tell the two apart.
double readAdvancedFloat(const AdvancedSettings& advanced, std::initializer_list<std::string_view> keys,
                         double def) {
  const Json* v = FirstSetting(advanced, keys);
  if (v == nullptr) {
    return def;
  }
  auto n = parseStrictFloat(*v);
  return n ? *n : def;
}

// Here the default comes before the keys, unlike in the other two readers. A string of spaces
// counts as no value, which lets BuildFactoryDefaults pass "" and test for empty to detect an
// unset torch family.
std::string readAdvancedString(const AdvancedSettings& advanced, std::string_view def,
                               std::initializer_list<std::string_view> keys) {
  const Json* v = FirstSetting(advanced, keys);
  if (v == nullptr || !v->is_string()) {
    return std::string(def);
  }
  std::string_view trimmed = base::TrimSpace(v->get_ref<const std::string&>());
  return trimmed.empty() ? std::string(def) : std::string(trimmed);
}

// Matching ignores case and surrounding space, so " Inch " gives "in". Unknown text falls back to
// "mm", and so does a non-string under an earlier spelling, even if a later spelling holds usable
// text.
std::string MachineUnits(const MachineConfig* machine) {
  if (machine == nullptr) {
    return "mm";
  }
  const Json* v = FirstSetting(machine->Advanced, {"unitMode", "unit_mode", "units", "unit"});
  if (v == nullptr || !v->is_string()) {
    return "mm";
  }
  const std::string token = base::ToLowerASCII(base::TrimSpace(v->get_ref<const std::string&>()));
  for (const char* inch : {"in", "inch", "inches", "imperial", "g20"}) {
    if (token == inch) {
      return "in";
    }
  }
  return "mm";
}

bool MachineSupportsDynamicAmperage(const MachineConfig* machine) {
  if (machine == nullptr || !machine->Advanced) {
    return false;
  }
  return readAdvancedBool(machine->Advanced, {"emitAmperage", "emit_amperage"}, false) &&
         readAdvancedBool(machine->Advanced, {"enableDynamicParameters", "enable_dynamic_parameters"}, false);
}

// Names are compared whole after trimming and lower-casing, so " GrblHAL " gives
// "genericAirPlasma" while a longer name containing it falls through to the last return. A blank
// dialect is treated like simCNC.
std::string defaultTorchFamilyForDialect(std::string_view dialect) {
  const std::string d = base::ToLowerASCII(base::TrimSpace(dialect));
  if (d.empty() || d == "simcnc" || d == "sim_cnc") {
    return "hyperthermSync";
  }
  for (const char* air : {"grblhal", "grbl_hal", "firecontrol", "langmuirfirecontrol", "langmuir_firecontrol"}) {
    if (d == air) {
      return "genericAirPlasma";
    }
  }
  return "hyperthermDuramax";
}

// The family is matched by substring, with "duramax" tested before "generic"; any other name keeps
// the kSync ladder and its cap of 65. For "hyperthermDuramax" with a maximum of 65 the ladder
// gives 65 and the cap lowers it to 45; with a maximum of 40 the result is 30.
double recommendedAmperageFor3Mm(std::string_view torchFamily, double maxAmperage) {
  static constexpr std::array<double, 5> kDuramax{30, 45, 65, 85, 105};
  static constexpr std::array<double, 4> kGeneric{30, 45, 60, 80};
  static constexpr std::array<double, 4> kSync{45, 65, 85, 105};
  const std::string family = base::ToLowerASCII(base::TrimSpace(torchFamily));
  std::span<const double> ladder = kSync;
  double cap = 65;
  if (family.find("duramax") != std::string::npos) {
    ladder = kDuramax;
    cap = 45;
  } else if (family.find("generic") != std::string::npos) {
    ladder = kGeneric;
    cap = 45;
  }
  // Zero or a negative maximum means no limit, which makes the top step of the ladder eligible.
  const double limit = maxAmperage > 0 ? maxAmperage : ladder.back();
  double pick = ladder.front();
  // Steps must be in ascending order, since the last one that fits wins. The small tolerance lets
  // a maximum such as 44.9999995 still reach the 45 step.
  for (double step : ladder) {
    if (step <= limit + 0.000001) {
      pick = step;
    }
  }
  return std::min(cap, pick);
}

// A machine with no settings does not give the same record as no machine: thermal hedging turns
// off, the 3D ramp and early torch-out turn on, and labels use "mark" instead of "plasma_mark".
// Keep this in mind when changing a default on one branch.
UserPreferences BuildFactoryDefaults(const MachineConfig* machine) {
  UserPreferences p = FixedDefaults();
  UserPackPreferences& pack = *p.Pack;
  UserFeaturePreferences& f = *p.Features;
  if (machine == nullptr) {
    p.Amperage = 65;
    p.PartLabelScribeMode = "plasma_mark";
    p.EnableThermalHedging = true;
    pack.RotaryTubeLengthMm = 6000;
    pack.FlatSheetLengthMm = 2500;
    pack.FlatSheetWidthMm = 1250;
    f.Enable3DRamp = false;
    f.EnableEarlyTorchOut = false;
    f.EarlyTorchOutMm = 1.8;
    f.CornerLoopRadiusMm = 3;
    f.RoundBevelMode = "zero_bevel";
    f.ZeroBevelIntensity = 1;
    f.ZeroBevelFadeAngle = 90;
    f.ZeroBevelSideGap = 0;
    f.EccentricMaxBevelAngle = 30;
    f.EccentricInvertDirection = false;
    return p;
  }

  const AdvancedSettings& a = machine->Advanced;
  const bool inch = MachineUnits(machine) == "in";
  const bool dynamicAmperage = MachineSupportsDynamicAmperage(machine);

  p.EnableThermalHedging = readAdvancedBool(a, {"enableThermalHedging", "enable_thermal_hedging"}, false);
  f.Enable3DRamp = readAdvancedBool(a, {"enable3DRampLeadIn", "enable_3d_ramp_lead_in"}, true);
  f.EnableEarlyTorchOut = readAdvancedBool(a, {"enableZeroOverburnTorchOut", "enable_zero_overburn_torch_out"}, true);
  f.EarlyTorchOutMm = readAdvancedFloat(a, {"earlyTorchOutDistanceMm", "early_torch_out_distance_mm"}, 1.8);
  f.CornerLoopRadiusMm = readAdvancedFloat(a, {"cornerLoopRadiusMm", "corner_loop_radius_mm"}, 3);
  // The setting is a percentage and the record holds a fraction: 100 becomes 1, 250 is clamped to
  // 1 and -5 to 0. The clamped value also decides RoundBevelMode below.
  const double intensity =
      std::clamp(readAdvancedFloat(a, {"zeroBevelIntensity", "zero_bevel_intensity"}, 100) / 100, 0.0, 1.0);
  f.ZeroBevelIntensity = intensity;
  f.ZeroBevelFadeAngle = readAdvancedFloat(a, {"zeroBevelFadeAngle", "zero_bevel_fade_angle"}, 90);
  f.ZeroBevelSideGap = readAdvancedFloat(a, {"zeroBevelSideGap", "zero_bevel_side_gap"}, 0);
  const bool eccentric = readAdvancedBool(a, {"eccentricCuttingEnabled", "eccentric_cutting_enabled"}, false);
  f.EccentricMaxBevelAngle = readAdvancedFloat(a, {"maxBevelAngle", "max_bevel_angle"}, 30);
  f.EccentricInvertDirection = readAdvancedBool(a, {"invertBevelDirection", "invert_bevel_direction"}, false);
  const std::string dialect = readAdvancedString(a, "simCNC", {"controllerDialect", "controller_dialect"});
  // An explicit torch family wins; the dialect is consulted only when none is set. With neither
  // present, "simCNC" leads to "hyperthermSync", and the default maximum of 105 then gives 65 A.
  std::string family = readAdvancedString(a, "", {"plasmaTorchFamily", "plasma_torch_family"});
  if (family.empty()) {
    family = defaultTorchFamilyForDialect(dialect);
  }
  const double maxAmperage = readAdvancedFloat(a, {"maxAmperage", "max_amperage"}, 105);

  p.Amperage = recommendedAmperageFor3Mm(family, maxAmperage);
  p.PartLabelScribeMode = dynamicAmperage ? "plasma_mark" : "mark";
  // The lengths remain millimetres for inch machines too; the unit only selects which stock size
  // is assumed.
  pack.RotaryTubeLengthMm = inch ? kInchTubeMm : 6000;
  pack.FlatSheetLengthMm = inch ? kInchSheetLengthMm : 2500;
  pack.FlatSheetWidthMm = inch ? kInchSheetWidthMm : 1250;
  // Eccentric cutting takes precedence over any intensity. Without it, an intensity of exactly 0
  // is what switches the mode to "none".
  f.RoundBevelMode = eccentric ? "eccentric" : (intensity > 0 ? "zero_bevel" : "none");
  return p;
}

}  // namespace spindrake::shopconfig
