/*
 * Builds the text of a JSON array with one object per row of the profile table, in table order.
 * For each row it copies a shared map of settings, overrides or adds those that depend on the
 * profile, and places the result under "advanced" beside the identity and verification fields. The
 * overrides are chosen partly by id and partly by row position, so reordering the table changes
 * settings as well as output order. The settings pass through a sorted map and come out
 * alphabetically, while the outer fields keep the order in which they are assigned. Nothing is
 * read from outside, so equal tables give equal text.
 */
#include "generator.h"

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace spindrake::tools {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Must match the text the store's verification badge rule writes.
constexpr std::string_view kBetaProgramSummary =
    "This profile has not been confirmed on real hardware yet. Run a dry run or a test cut and send a "
    "verification report to help verify it.";

// One table row. The fields point at string literals, which lets the table be constexpr and keeps
// the pointers valid for the whole run. None may be null, because they are turned into string
// views or JSON strings without a check.
struct Profile {
  // Besides being written out, the id selects the special cases below by exact text. Renaming one
  // here without changing the sets and comparisons silently drops the profile back to the general
  // values.
  const char* id;
  const char* name;
  const char* dialect;
  const char* torchFamily;
  // Copied to the output as a label only; no number is converted to match it. An "in" profile
  // still carries settings such as safeHeight 25 and pierce or probe distances under the same keys
  // as an "mm" one.
  const char* units;
  // Written out verbatim and also compared with "inverseTimeG93" to set enableG93InverseTime, so a
  // different spelling would turn that flag off without an error.
  const char* feedrateMode;
  const char* description;
};

// Rows 0 and 1 must stay the two SimCNC profiles: their settings are picked by index, and row 0
// also becomes the default machine. A row inserted above them would take over those values and
// push a SimCNC row onto the general ones. New profiles can be appended at the end without
// disturbing the others.
constexpr Profile kProfiles[] = {
    {"mach_simcnc_default", "SimCNC 3.5", "simcnc", "hypertherm_sync", "mm", "simCNC",
     "CSLab SimCNC 3.5 IP-M/S with G94 + G93 4-axis feedrate emulation, dynamic THC corner locking"},
    {"mach_simcnc_36_beta", "SimCNC 3.6 beta", "simcnc", "hypertherm_sync", "mm", "inverseTimeG93",
     "CSLab SimCNC 3.6 Beta IP-M/S with G93 inverse-time rotary feed mode (beta), dynamic THC corner locking"},
    {"mach_generic_mach4", "Generic 4-Axis (Native G94)", "generic_g94", "hypertherm_duramax", "mm", "modalG94",
     "Standard 4-axis G94 units-per-minute feed blending, controller lookahead, clean modal G-code"},
    {"mach_qtplasmac_default", "LinuxCNC QTPlasmaC", "linuxcnc_qtplasmac", "hypertherm_duramax", "mm",
     "inverseTimeG93",
     "LinuxCNC QTPlasmaC with native G93 inverse-time feedrate and M62-M65 synchronized motion pins"},
    {"mach_firecontrol_default", "Langmuir FireControl (CrossFire PRO / XR)", "langmuir_firecontrol",
     "generic_air_plasma", "in", "modalG94",
     "Langmuir FireControl with 3-axis Y-wrap rotary motion, dual-probe IHS loop, and modal G94 feedrates"},
    {"mach_mach4_ess_default", "ArtSoft Mach4 (Warp9 ESS)", "mach4_ess", "hypertherm_duramax", "mm",
     "inverseTimeG93",
     "ArtSoft Mach4 with Warp9 Ethernet SmoothStepper, G31 touch-off probing, and G93 inverse-time rotary feed "
     "mode"},
    {"mach_mach4_tmc3in1_default", "ArtSoft Mach4 (Warp9 TMC3in1 / WarpRunner)", "mach4_ess", "hypertherm_duramax",
     "mm", "inverseTimeG93",
     "ArtSoft Mach4 with Warp9 TMC3in1 / WarpRunner integrated THC (m2020 registers, M62/M63 P3 synced arc "
     "control) and G93 rotary motion"},
    {"mach_masso_g3_default", "MASSO G3 + DTHC", "masso_g3", "hypertherm_duramax", "mm", "inverseTimeG93",
     "MASSO G3 / G3 Touch with MASSO DTHC, auto-IHS, and G93 inverse-time rotary motion"},
    {"mach_mach3_default", "ArtSoft Mach3", "mach3", "hypertherm_duramax", "mm", "inverseTimeG93",
     "ArtSoft Mach3 with G93 inverse-time rotary feed mode and external THC macro integration"},
    {"mach_centroid_acorn_default", "Centroid Acorn CNC12 Plasma", "centroid_acorn", "hypertherm_duramax", "mm",
     "inverseTimeG93", "Centroid Acorn CNC12 Plasma with G93 inverse-time rotary motion and M-code arc control"},
    {"mach_grblhal_default", "grblHAL (32-bit Plasma + Rotary)", "grblhal", "generic_air_plasma", "mm",
     "inverseTimeG93",
     "32-bit grblHAL with Plasma THC plugin, G38.2 touch-off probing, synced M62/M63 THC lock, and G93 rotary "
     "motion"},
    {"mach_uccnc_default", "CNCdrive UCCNC Plasma", "uccnc", "hypertherm_duramax", "mm", "inverseTimeG93",
     "CNCdrive UCCNC with G31 touch-off probing, M205/M206 synchronized THC control, and G93 inverse-time rotary "
     "motion"},
    {"mach_flashcut_default", "FlashCut CNC Plasma", "flashcut", "hypertherm_duramax", "mm", "inverseTimeG93",
     "FlashCut CNC with Fabrication Head auto-IHS (M50/M51), G602/G603 THC corner lock, and G93 rotary motion"},
    {"mach_edingcnc_default", "EdingCNC Plasma", "edingcnc", "hypertherm_duramax", "mm", "inverseTimeG93",
     "EdingCNC with G38.2 touch-off probing, native M20/M21 THC control, and G93 inverse-time rotary motion"},
    {"mach_planetcnc_default", "PlanetCNC TNG Plasma", "planetcnc", "hypertherm_duramax", "mm", "inverseTimeG93",
     "PlanetCNC TNG with G38.2 touch-off probing, M54 P1/P0 THC control, and G93 inverse-time rotary motion"},
    {"mach_shopsabre_wincnc_default", "ShopSabre (WinCNC Plasma)", "shopsabre_wincnc", "hypertherm_duramax", "in",
     "inverseTimeG93",
     "ShopSabre WinCNC plasma & SideKick rotary with M61/M62 cycle macros, G04 X pierce dwells, square-bracket "
     "comments, and M66 end"},
    {"builtin_candcnc_commandcnc", "CandCNC CommandCNC", "candcnc_commandcnc", "hypertherm_duramax", "mm",
     "inverseTimeG93",
     "CandCNC CommandCNC (LinuxCNC + DTHC IV/V) with M68 E0 DCC presets, o<touchoff> or G38.2 IHS touch-off, "
     "M67/M68 DTHC control, and G93 rotary motion"},
    {"builtin_torchmate_vmd", "Lincoln Electric Torchmate VMD", "torchmate_vmd", "hypertherm_duramax", "in",
     "modalG94",
     "Lincoln Electric Torchmate VMD (Accumove MVC) with G70/G71 units, M64/M65 tool down/up plasma and plate "
     "marker, apostrophe comments, and 3-axis Y-wrap rotary"},
    {"builtin_myplasm_cnc", "Proma MyPlasm PRO / CNC", "myplasm_cnc", "hypertherm_duramax", "mm", "modalG94",
     "Proma Elektronika MyPlasm PRO (FW 1.2/1.3+) and Legacy 2D CNC with forced metric G21 PRO mode, G38.2/G92.38 "
     "IHS, M666/M667 inline THC, and modal G94 4-axis rotary"},
    {"builtin_hypertherm_eia", "Hypertherm EDGE Connect (EIA)", "hypertherm_eia", "hypertherm_duramax", "in",
     "modalG94",
     "Hypertherm EDGE Connect / ProNest industrial EIA (.cnc) with G70/G71 units, M07/M08 torch, M50/M51 THC, "
     "optional G59 V### cut-chart presets, G41/G42 + G43 kerf, and 3-axis Y-wrap rotary"},
    {"builtin_starfire_fangling", "Starfire SF-2100C / Fangling F2100B (EIA)", "starfire_fangling",
     "hypertherm_duramax", "mm", "modalG94",
     "Starfire SF-2100C / Fangling F2100B 2-axis XY plasma (.txt) with zero-drift quantized G91 incremental "
     "default, G21/G20 units, M07/M08 torch, 180 deg arc splitting, and 3-axis Y-wrap rotary"},
};

// Ids listed here get the verified status and badge; all other rows fall to beta. An entry that
// matches no row has no effect and raises no error. Both sets are filled during static
// initialisation, so the generator must not be called from another static initialiser that could
// run earlier.
const std::set<std::string_view> kVerified = {"mach_simcnc_default", "mach_flashcut_default"};
// Membership changes three settings together: CAM velocity profiling goes off, singularity damping
// goes on, and the rotaryAxisMapping key is added.
const std::set<std::string_view> kYWrap = {"mach_firecontrol_default", "builtin_torchmate_vmd",
                                           "builtin_hypertherm_eia", "builtin_starfire_fangling"};

// Returns a fresh object by value, so the four lead-out settings that use it start equal but are
// independent copies. Each inner pair begins with a string, which is what makes the JSON library
// read the list as an object and not as an array of arrays.
Json LeadOut() {
  return Json{{"circularExtensionMm", 3}, {"extensionAngleDeg", 0}, {"extensionMm", 3},
              {"rotationalSweepMm", 5},   {"scrapClearanceXMm", 3}, {"strategy", "circular"}};
}

// The settings every profile carries with the same value. Where the dialect
// catalogue declares a default, that default is used.
std::map<std::string, Json> CommonSettings() {
  // Each key must appear once: when a map is built from a list, a repeated key keeps one entry and
  // drops the others without a warning. The literal type shows in the file, since 1 is written as
  // 1 but 1.0 would be written as 1.0. Entries may stand in any order because the map sorts them.
  return {
      {"acornPostProbeZOffsetMm", 0},
      {"acornRotaryTouchOffMacro", "M150"},
      {"acornUseCenterlineZZero", true},
      {"acornUseSmoothedG93_1", true},
      {"amperageFloorPercentage", 60},
      {"arcOffLeadMm", 2},
      {"autoCalculateEarlyTorchOut", true},
      {"autoRadiusFromThickness", true},
      {"autoZeroBevelParams", true},
      {"avoidRoundWeldSeam", false},
      {"chuckJawDeadZoneMm", 65},
      {"controllerMaterialNumber", 0},
      {"cornerLoopRadiusMm", 3},
      {"earlyExtinguishArcLagFraction", 0.5},
      {"earlyExtinguishBaseDelayMs", 50},
      {"earlyExtinguishDecayMsPerAmp", 0.5},
      {"earlyExtinguishMaxHoleRadiusMm", 25},
      {"earlyExtinguishOnSeverCuts", false},
      {"earlyExtinguishScope", "allClosedContours"},
      {"earlyTorchOutDistanceMm", 1.5},
      {"earlyTorchOutMaxThicknessFraction", 0.5},
      {"eccentricCuttingEnabled", false},
      {"edingcncArcOkInputPort", 1},
      {"edingcncArcOkTimeoutSec", 3},
      {"edingcncArcOkWaitMode", "m3_macro"},
      {"edingcncEmitZeroUnwindMod360", true},
      {"edingcncEnableTHCOn4DFlatFaces", false},
      {"edingcncG64ToleranceMm", 0},
      {"edingcncInvertTHCPolarity", false},
      {"edingcncPostCutDwellSec", 0.2},
      {"edingcncUseCenterlineZZero", false},
      {"edingcncUseM60ProgramEnd", false},
      {"edingcncVoltageMCode", "m22"},
      {"emitAmperage", false},
      {"emitGasPressure", false},
      {"enableArcOffLead", false},
      {"enableArcOutput", true},
      {"enableDynamicParameters", false},
      {"enableDynamicSafeZ", true},
      {"enableDynamicVoltageTracking", false},
      {"enableKerfComp", true},
      {"enablePierceLeadInScaling", true},
      {"enableTHCBreakoutLock", true},
      {"enableTHCUnwindDwell", true},
      {"enableTHCVelocityLock", true},
      {"enableThermalHedging", false},
      {"fireControlArcTransferLatencySec", 0.1},
      {"fireControlFirstPierceExtraDelaySec", 0.5},
      {"fireControlPostCutDwellSec", 0.2},
      {"flatDatumOrigin", "bottomLeft"},
      {"flatSheetRotation", 0},
      {"genericG94DryRun", false},
      {"genericG94DwellFormat", "seconds_p"},
      {"genericG94EmitTHCLockWarning", true},
      {"genericG94RotaryFeedUnit", "deg_per_min"},
      {"grblhalEmitFeedOverrideE3", true},
      {"grblhalUseVirtualPortsP2", true},
      {"ihsSpringbackMm", 0.5},
      {"invertBevelDirection", false},
      {"invertMotorX", false},
      {"invertMotorY", false},
      {"leadOutByCutout", LeadOut()},
      {"leadOutByHole", LeadOut()},
      {"leadOutByNotch", LeadOut()},
      {"leadOutBySeverCut", LeadOut()},
      {"mCodeModulation", 67},
      {"mCodeTHCLock", 38},
      {"mCodeTHCUnlock", 39},
      {"mCodeTabTorchOff", 5},
      {"mCodeTabTorchOn", 3},
      {"mach3EmitCandCNCVoltage", false},
      {"mach3InvertCandCNCPolarity", false},
      {"mach3InvertM11M10Polarity", false},
      {"mach3PromaSDBypassOffMCode", "M65"},
      {"mach3PromaSDBypassOnMCode", "M64"},
      {"mach3THCMode", "external_macro"},
      {"mach3THCPin", 1},
      {"mach4AD1DelaySec", 0.5},
      {"mach4AD3VelocityEnabled", false},
      {"mach4AD3VelocityPercent", 85},
      {"mach4ATVBufferMs", 40},
      {"mach4HCZMaxMm", 0},
      {"mach4HCZMinMm", 0},
      {"mach4ProbeIndex", 0},
      {"mach4RefDistanceMm", 0},
      {"mach4ResponseBandAboveVolts", 4},
      {"mach4ResponseBandBelowVolts", 4},
      {"mach4TargetBandVolts", 1.5},
      {"mach4TorchControlMode", "m62_m63"},
      {"mach4TorchOutputPin", 3},
      {"mach4UseESSDelayAfterArcOkay", false},
      {"mach4VoltageADEnabled", true},
      {"masso3DRampStrategy", "hybrid_b1"},
      {"massoBarAdvanceRepeatCount", 0},
      {"massoStopAfterPierceS1", false},
      {"massoTHCMode", "dthc"},
      {"massoTHCZFeedMmMin", 500},
      {"massoUseOhmicTouchOff", false},
      {"maxAmperage", 105},
      {"maxBevelAngle", 45},
      {"minChuckGripLengthMm", 80},
      {"minLeadInLengthForRampMm", 5},
      {"modulationVelocityThreshold", 0.5},
      {"pierceTimeSeconds", 0.25},
      {"planetcncEmitStatusComments", true},
      {"planetcncOptimizeLookahead", false},
      {"planetcncTHCMinSpeedRatio", 0.85},
      {"planetcncTwoStageProbeSlowFeedMmMin", 100},
      {"planetcncUseCenterlineHSSDatum", true},
      {"planetcncUseM02ProgramEnd", false},
      {"planetcncUseM54QR1Lookahead", true},
      {"planetcncUseTwoStageProbe", false},
      {"qtplasmacEmitHalCutFeed", true},
      {"qtplasmacOptimizeLookahead", true},
      {"qtplasmacUseCenterlineHSSDatum", true},
      {"rampBreakthroughHoldFraction", 0.2},
      {"rampFeedrateScale", 0.5},
      {"rampStabilizationFraction", 0.3},
      {"rectangularPreambleMacro", ""},
      {"rollerKeepOutZonesMm", Json::array()},
      {"rotaryInvertA", false},
      {"rotaryTubeAxis", "x"},
      {"roundPreambleMacro", ""},
      {"rs485LatencyMs", 0},
      {"safeHeight", 25},
      {"scribeHardwareMode", "none"},
      {"scribeMCodeOff", "M9"},
      {"scribeMCodeOn", "M8"},
      {"scribeOffsetXMm", 0},
      {"scribeOffsetYMm", 0},
      {"sharpCornerMaxAngle", 150},
      {"sharpCornerMinAngle", 30},
      {"stabilizationDistanceMm", 3},
      {"thcBreakoutDistanceMm", 5},
      {"thcDigitalOutputPin", 2},
      {"thcUnwindDwellMs", 250},
      {"thcVelocityLockThreshold", 0.8},
      {"thermalHedgingWeightA", 0.5},
      {"thermalHedgingWeightX", 0.5},
      {"torchBodyClearanceMarginMm", 5},
      {"torchDigitalOutputPin", 1},
      {"torchShieldDiameterMm", 28},
      {"uccncControllerHardware", "axbb_e"},
      {"uccncDwellUnits", "seconds"},
      {"uccncEmitUnitsCode", true},
      {"uccncIHSMode", "inline_g31"},
      {"useControllerMaterialTable", false},
      {"voltageScalingFactor", 1},
      {"weldSeamAngleDeg", 0},
      {"winCNCEmitG9S10Smoothing", false},
      {"winCNCEmitL38_1CutParameters", false},
      {"winCNCForceExternalG04Dwell", true},
      {"winCNCRotaryAxisLetter", "A"},
      {"winCNCTHCMode", "inline_d1_d0"},
      {"winCNCZControlStrategy", "thc"},
      {"zeroBevelFadeAngle", 15},
      {"zeroBevelIntensity", 0.5},
      {"zeroBevelSideGap", 0.5},
  };
}

// The settings that differ between profiles; `pos` is the file position.
void ApplyProfileSettings(std::map<std::string, Json>& a, const Profile& p, int pos) {
  // A string view makes the == tests below compare characters; on the raw pointers they would
  // compare addresses.
  const std::string_view id = p.id;
  // True for rows 0 and 1 only. The test uses the position, not the dialect, so a further simcnc
  // row lower in the table would get the general motion limits and torch control.
  const bool sim = pos <= 1;
  const bool ywrap = kYWrap.contains(id);
  const bool fire = id == "mach_firecontrol_default";
  const bool tmc = id == "mach_mach4_tmc3in1_default";
  const bool generic = id == "mach_generic_mach4";
  const std::string_view feed = p.feedrateMode;

  // Assignment through [] replaces a shared value if the key exists and adds it otherwise, so
  // anything set here wins over the common map.
  a["aAxisHomingMacro"] = sim ? "M112" : "";
  a["arcControlMode"] = sim ? "motion_sync_pin" : "macro_m3_m5";
  a["controllerDialect"] = p.dialect;
  a["emitModalFeedratesOnly"] = !sim;
  a["enable3DRampLeadIn"] = sim;
  a["enableCAMVelocityProfiling"] = !ywrap;
  a["enableDynamicTHC"] = !generic;
  // Row 0 is false, row 1 is true through its inverseTimeG93 mode, and the generic Mach4 row is
  // false because its mode is modalG94.
  a["enableG93InverseTime"] = pos == 0 ? false : feed == "inverseTimeG93";
  // The two SimCNC rows differ here: row 0 is true and row 1 false. From row 2 on the value
  // follows the Y-wrap set, so FireControl gets true and MASSO false.
  a["enableSingularityDamping"] = pos == 0 ? true : (pos == 1 ? false : ywrap);
  a["enableZeroOverburnTorchOut"] = sim;
  a["feedrateMode"] = p.feedrateMode;
  // Both arms are wrapped in Json to keep their own number types. A bare 0.508 : 0 would turn the
  // zero into a double, and the file would show 0.0 in place of 0.
  a["floatSwitchOffsetMm"] = fire ? Json(0.508) : Json(0);
  a["interFeatureRotationFeedRate"] = sim ? 1500 : 1200;
  a["mach4EmitM2020WorkZSync"] = tmc;
  a["mach4THCInhibitActiveLow"] = tmc;
  // The pin changes together with the mode and the active-low flag around it, all three switched
  // by the same TMC3in1 test.
  a["mach4THCInhibitPin"] = tmc ? 4 : 2;
  a["mach4THCMode"] = tmc ? "warp9_tmc3in1" : "standard_ess";
  a["maxAccelA"] = sim ? 5000 : 1500;
  a["maxAccelX"] = sim ? 3000 : 400;
  a["maxAccelY"] = sim ? 3000 : 400;
  a["maxAccelZ"] = sim ? 3000 : 200;
  a["maxJerkA"] = sim ? 100000 : 15000;
  a["maxJerkX"] = sim ? 60000 : 800;
  a["maxJerkY"] = sim ? 100000 : 3000;
  a["maxJerkZ"] = sim ? 60000 : 1500;
  a["maxSafeStockMassKg"] = sim ? 50 : 40;
  a["maxVelA"] = sim ? 36000 : 18000;
  // The SimCNC test comes first, then FireControl, then the rest. FireControl differs in the
  // velocity limits but shares the general acceleration and jerk values.
  a["maxVelX"] = sim ? 12000 : (fire ? 7620 : 8000);
  a["maxVelY"] = sim ? 17000 : (fire ? 7620 : 8000);
  a["maxVelZ"] = sim ? 5000 : (fire ? 3810 : 3000);
  a["plasmaTorchFamily"] = p.torchFamily;
  // FireControl's probe values are round in inches although the keys are metric: 2540 mm/min is
  // 100 in/min, and the 127 mm below is 5 in.
  a["probeFeedRateMmMin"] = fire ? 2540 : 1000;
  a["probeSearchDistanceMm"] = fire ? 127 : 75;
  a["rapidRate"] = sim ? 10000 : 8000;
  // The key is added only for Y-wrap profiles. For the others it is absent from the output, not
  // present with a default.
  if (ywrap) {
    a["rotaryAxisMapping"] = "y_wrapped";
  }
  a["rotaryChuckLocation"] = sim ? "minX" : "maxX";
  // Three outcomes: digitalOutput for rows 0 and 1, none for the generic Mach4 row, customMCode
  // for the rest. The none case agrees with enableDynamicTHC, which is false for that same row.
  a["thcOutputMode"] = sim ? "digitalOutput" : (generic ? "none" : "customMCode");
  // Like rotaryAxisMapping, this key exists only where it is set, here in a single profile.
  if (generic) {
    a["touchOffStrategy"] = "none";
  }
  a["units"] = p.units;
  a["useSimCNC"] = sim;
  a["useSynchronizedTorchOff"] = sim;
  a["xAxisTravelMode"] = sim ? "workpieceMoves" : "torchMoves";
}

}  // namespace

std::string GenerateBuiltInMachinesJSON() {
  // Built once and kept const, so every profile starts from the same values.
  const std::map<std::string, Json> common = CommonSettings();
  OJson out = OJson::array();
  int pos = 0;
  for (const Profile& p : kProfiles) {
    // A new copy per profile is required because some keys are only added conditionally. With one
    // map reused, touchOffStrategy set at row 2 would still be there for row 3 and all later rows.
    std::map<std::string, Json> adv = common;
    ApplyProfileSettings(adv, p, pos);
    OJson advanced = OJson::object();
    // The map iterates in byte order, so digits come before capitals and capitals before small
    // letters: enable3DRampLeadIn precedes enableArcOutput.
    for (const auto& [k, v] : adv) {
      // Json and OJson are different types, so each value crosses over as text. Integers stay
      // integers, and nested lead-out objects keep the alphabetical order in which they were
      // dumped.
      advanced[k] = OJson::parse(v.dump());
    }
    // The order of the assignments below is the order of the fields in the file; moving one
    // changes the output text.
    OJson m = OJson::object();
    m["id"] = p.id;
    m["name"] = p.name;
    m["description"] = p.description;
    // Only the first row is the default, which gives the catalogue exactly one.
    m["isDefault"] = pos == 0;
    m["advanced"] = std::move(advanced);
    if (kVerified.contains(p.id)) {
      m["verification_status"] = "verified";
      m["verification_badge_label"] = "Hardware Verified";
    } else {
      m["verification_status"] = "beta";
      // The escape is a middle dot. The JSON library expects UTF-8 and throws while dumping if a
      // string is not valid UTF-8, so the compiler's execution character set has to be UTF-8.
      m["verification_badge_label"] = "Beta \u00b7 Help Verify";
      // Present on beta profiles only; a verified profile has no such key.
      m["verification_program_summary"] = kBetaProgramSummary;
    }
    out.push_back(std::move(m));
    // Must come after both uses of pos in this pass, so that the first profile is seen as 0.
    ++pos;
  }
  // Two-space indentation. The dump itself ends at the closing bracket, so the final newline is
  // added by hand.
  return out.dump(2) + "\n";
}

}  // namespace spindrake::tools
