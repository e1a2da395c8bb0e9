/*
 * Converts stored user preferences and per-feature lead patches between loosely typed JSON and
 * typed protocol messages, and describes the JSON form of the preference records. A patch arrives
 * as a map in which one setting may have several spellings; FirstGiven picks the value, a typed
 * reader checks it, and a setter marks the message field as present. The way back writes one
 * canonical key for each field that is present, so running both directions normalizes a patch.
 * Absence is carried through the whole path: a setting that was not given stays unset in the
 * message and does not turn into zero or false.
 */
#include "vexoapi/records_preferences.h"

#include <cmath>
#include <limits>

#include "spindrake/v1/preferences.pb.h"

namespace spindrake::vexoapi {

using base::Json;
using codec::Field;

namespace pb = spindrake::v1;

namespace {

// The first key present with a non-null value, or nullptr.
const Json* FirstGiven(const LeadPatchMap& m, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority. A null is passed over so that a later spelling can
  // still count: sweep_angle null with sweepAngle 30 yields 30. A non-null value of the wrong type
  // does end the search, and the typed reader then reports nothing. The returned pointer refers
  // into the map and is valid only while the map is unchanged.
  for (std::string_view k : keys) {
    auto it = m.find(std::string(k));
    if (it != m.end() && !it->second.is_null()) {
      return &it->second;
    }
  }
  return nullptr;
}

const Json* FirstGiven(const Json& obj, std::initializer_list<std::string_view> keys) {
  // The same search on a JSON value, which unlike the map may turn out to be an array, a string or
  // null; those hold no keys and give nullptr.
  if (!obj.is_object()) {
    return nullptr;
  }
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_null()) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<double> NumberAsDouble(const Json* v) {
  // Text is not parsed: 45 and 45.5 are accepted, the string "45" is not. The null check lets the
  // result of FirstGiven be passed in directly.
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::int32_t> NumberAsInt32(const Json* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  // Whole numbers keep their low 32 bits, going through the unsigned type so that the narrowing is
  // well defined; 4294967297 gives 1. Fractional JSON numbers take the other path below and are
  // limited to the range instead.
  if (v->is_number_unsigned()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  }
  if (v->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  }
  // The fraction is dropped toward zero, so 3.9 gives 3 and -2.7 gives -2. NaN must be caught
  // before the bounds test, since it compares false with both bounds and would reach the cast,
  // where the result is undefined.
  double f = std::trunc(v->get<double>());
  if (std::isnan(f)) {
    return 0;
  }
  // Beyond the 32-bit range the value is held at its bound.
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  // Both 32-bit bounds are exactly representable as doubles, so the limited value always fits the
  // cast: 4294967297.0 gives 2147483647.
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f < kMin ? kMin : (f > kMax ? kMax : f));
}

std::optional<std::string> TextOnly(const Json* v) {
  // Numbers and booleans are not turned into text; they count as not given.
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> BoolOnly(const Json* v) {
  // Strict on purpose of type: 1, 0 and "true" count as not given, so only a real JSON boolean can
  // switch a setting.
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

// Takes the setter as a member pointer, so one template serves both patch messages. The setter is
// called only when a number was found, because calling it, even with 0, marks the field as
// present.
template <class Msg, class Setter>
void SetDouble(Msg& msg, const LeadPatchMap& m, std::initializer_list<std::string_view> keys, Setter set) {
  if (auto v = extractFloat64Ptr(m, keys)) {
    (msg.*set)(*v);
  }
}

// Differs from SetDouble in reading through extractInt32Ptr, so fractional counts are truncated
// before they reach the message.
template <class Msg, class Setter>
void SetInt32(Msg& msg, const LeadPatchMap& m, std::initializer_list<std::string_view> keys, Setter set) {
  if (auto v = extractInt32Ptr(m, keys)) {
    (msg.*set)(*v);
  }
}

}  // namespace

// The extract functions join the key search to a typed reader. An empty result covers three cases
// alike: no key found, only nulls, or a first non-null value that is not a number.
std::optional<double> extractFloat64Ptr(const LeadPatchMap& m, std::initializer_list<std::string_view> keys) {
  return NumberAsDouble(FirstGiven(m, keys));
}
std::optional<double> extractFloat64Ptr(const Json& object, std::initializer_list<std::string_view> keys) {
  return NumberAsDouble(FirstGiven(object, keys));
}
// Integer counterpart with the narrowing rules of NumberAsInt32; a caller that must refuse
// out-of-range values has to check them beforehand.
std::optional<std::int32_t> extractInt32Ptr(const LeadPatchMap& m, std::initializer_list<std::string_view> keys) {
  return NumberAsInt32(FirstGiven(m, keys));
}
std::optional<std::int32_t> extractInt32Ptr(const Json& object, std::initializer_list<std::string_view> keys) {
  return NumberAsInt32(FirstGiven(object, keys));
}

// Builds the message field by field; keys not listed here are dropped without an error. A new
// field needs a line here and one in LeadInPatchFromProto, otherwise normalizing a patch would
// lose it.
pb::BatchFeatureLeadInPatch LeadInPatchToProto(const LeadPatchMap& m) {
  using P = pb::BatchFeatureLeadInPatch;
  P msg;
  if (m.empty()) {
    return msg;
  }
  // Both spellings are accepted, and "strategy" wins when both hold a value. The text itself is
  // passed on without being checked against known strategies.
  if (auto s = TextOnly(FirstGiven(m, {"strategy", "type"}))) {
    msg.set_strategy(*s);
  }
  SetDouble(msg, m, {"radius"}, &P::set_radius);
  SetDouble(msg, m, {"angle"}, &P::set_angle);
  SetDouble(msg, m, {"length"}, &P::set_length);
  SetDouble(msg, m, {"sweep_angle", "sweepAngle"}, &P::set_sweep_angle);
  SetDouble(msg, m, {"approach_angle", "approachAngle"}, &P::set_approach_angle);
  // Four spellings feed one flag, tried from left to right; a false under an earlier key therefore
  // hides a true under a later one.
  if (auto b = BoolOnly(
          FirstGiven(m, {"enable_3d_ramp", "enable3DRamp", "enable_3d_ramp_lead_in", "enable3DRampLeadIn"}))) {
    msg.set_enable_3d_ramp(*b);
  }
  SetDouble(msg, m, {"rotational_sweep_mm", "rotationalSweepMm"}, &P::set_rotational_sweep_mm);
  SetDouble(msg, m, {"scrap_clearance_x_mm", "scrapClearanceXMm"}, &P::set_scrap_clearance_x_mm);
  SetDouble(msg, m, {"arc_radius", "arcRadius"}, &P::set_arc_radius);
  SetDouble(msg, m, {"arc_angle_deg", "arcAngleDeg"}, &P::set_arc_angle_deg);
  SetDouble(msg, m, {"approach_length", "approachLength"}, &P::set_approach_length);
  SetDouble(msg, m, {"hook_length", "hookLength"}, &P::set_hook_length);
  SetDouble(msg, m, {"hook_radius", "hookRadius"}, &P::set_hook_radius);
  SetDouble(msg, m, {"linear_length", "linearLength"}, &P::set_linear_length);
  // The short forms angle_deg and angleDeg belong to the linear angle, not to the plain "angle"
  // field set above, so the two can be given side by side.
  SetDouble(msg, m, {"linear_angle_deg", "linearAngleDeg", "angle_deg", "angleDeg"}, &P::set_linear_angle_deg);
  // Step counts are whole numbers in the message, so a JSON value of 4.0 arrives as 4.
  SetInt32(msg, m, {"center_pierce_steps", "centerPierceSteps"}, &P::set_center_pierce_steps);
  SetDouble(msg, m, {"spiral_turns", "spiralTurns"}, &P::set_spiral_turns);
  SetInt32(msg, m, {"spiral_steps", "spiralSteps"}, &P::set_spiral_steps);
  SetDouble(msg, m, {"edge_overhang_mm", "edgeOverhangMm"}, &P::set_edge_overhang_mm);
  return msg;
}

// Follows the same rules as the lead-in version but with its own set of fields; lead-in keys such
// as hook_length are dropped here. New fields must likewise be added to LeadOutPatchFromProto as
// well.
pb::BatchFeatureLeadOutPatch LeadOutPatchToProto(const LeadPatchMap& m) {
  using P = pb::BatchFeatureLeadOutPatch;
  P msg;
  if (m.empty()) {
    return msg;
  }
  if (auto s = TextOnly(FirstGiven(m, {"strategy", "type"}))) {
    msg.set_strategy(*s);
  }
  SetDouble(msg, m, {"length"}, &P::set_length);
  SetDouble(msg, m, {"radius"}, &P::set_radius);
  SetDouble(msg, m, {"angle"}, &P::set_angle);
  SetDouble(msg, m, {"sweep_angle", "sweepAngle"}, &P::set_sweep_angle);
  SetDouble(msg, m, {"overcut_length", "overcutLength"}, &P::set_overcut_length);
  SetDouble(msg, m, {"early_torch_out_mm", "earlyTorchOutMm"}, &P::set_early_torch_out_mm);
  SetDouble(msg, m, {"extension_mm", "extensionMm"}, &P::set_extension_mm);
  SetDouble(msg, m, {"extension_angle_deg", "extensionAngleDeg"}, &P::set_extension_angle_deg);
  SetDouble(msg, m, {"circular_extension_mm", "circularExtensionMm"}, &P::set_circular_extension_mm);
  SetDouble(msg, m, {"rotational_sweep_mm", "rotationalSweepMm"}, &P::set_rotational_sweep_mm);
  SetDouble(msg, m, {"scrap_clearance_x_mm", "scrapClearanceXMm"}, &P::set_scrap_clearance_x_mm);
  return msg;
}

// Goes by field presence, not by value, so an explicit 0 or false survives the trip back. A null
// message gives an empty map, the same as a message with no field set.
LeadPatchMap LeadInPatchFromProto(const pb::BatchFeatureLeadInPatch* msg) {
  LeadPatchMap m;
  if (msg == nullptr) {
    return m;
  }
  const auto& p = *msg;
  // The value argument is evaluated even when the field is unset; the getter then returns the
  // default, which is discarded here. Without the flag, every unset field would show up in the map
  // as 0, false or empty text.
  auto put = [&m](const char* key, bool has, Json v) {
    if (has) {
      m.emplace(key, std::move(v));
    }
  };
  put("strategy", p.has_strategy(), p.strategy());
  put("radius", p.has_radius(), p.radius());
  put("angle", p.has_angle(), p.angle());
  put("length", p.has_length(), p.length());
  put("sweep_angle", p.has_sweep_angle(), p.sweep_angle());
  put("approach_angle", p.has_approach_angle(), p.approach_angle());
  put("enable_3d_ramp", p.has_enable_3d_ramp(), p.enable_3d_ramp());
  put("rotational_sweep_mm", p.has_rotational_sweep_mm(), p.rotational_sweep_mm());
  put("scrap_clearance_x_mm", p.has_scrap_clearance_x_mm(), p.scrap_clearance_x_mm());
  put("arc_radius", p.has_arc_radius(), p.arc_radius());
  put("arc_angle_deg", p.has_arc_angle_deg(), p.arc_angle_deg());
  put("approach_length", p.has_approach_length(), p.approach_length());
  put("hook_length", p.has_hook_length(), p.hook_length());
  put("hook_radius", p.has_hook_radius(), p.hook_radius());
  put("linear_length", p.has_linear_length(), p.linear_length());
  put("linear_angle_deg", p.has_linear_angle_deg(), p.linear_angle_deg());
  put("center_pierce_steps", p.has_center_pierce_steps(), p.center_pierce_steps());
  put("spiral_turns", p.has_spiral_turns(), p.spiral_turns());
  put("spiral_steps", p.has_spiral_steps(), p.spiral_steps());
  put("edge_overhang_mm", p.has_edge_overhang_mm(), p.edge_overhang_mm());
  return m;
}

// The keys written here are the first spellings that LeadOutPatchToProto looks for, so the
// resulting map can be read back without loss.
LeadPatchMap LeadOutPatchFromProto(const pb::BatchFeatureLeadOutPatch* msg) {
  LeadPatchMap m;
  if (msg == nullptr) {
    return m;
  }
  const auto& p = *msg;
  auto put = [&m](const char* key, bool has, Json v) {
    if (has) {
      m.emplace(key, std::move(v));
    }
  };
  put("strategy", p.has_strategy(), p.strategy());
  put("length", p.has_length(), p.length());
  put("radius", p.has_radius(), p.radius());
  put("angle", p.has_angle(), p.angle());
  put("sweep_angle", p.has_sweep_angle(), p.sweep_angle());
  put("overcut_length", p.has_overcut_length(), p.overcut_length());
  put("early_torch_out_mm", p.has_early_torch_out_mm(), p.early_torch_out_mm());
  put("extension_mm", p.has_extension_mm(), p.extension_mm());
  put("extension_angle_deg", p.has_extension_angle_deg(), p.extension_angle_deg());
  put("circular_extension_mm", p.has_circular_extension_mm(), p.circular_extension_mm());
  put("rotational_sweep_mm", p.has_rotational_sweep_mm(), p.rotational_sweep_mm());
  put("scrap_clearance_x_mm", p.has_scrap_clearance_x_mm(), p.scrap_clearance_x_mm());
  return m;
}

// The round trip through the message does the cleaning: {"sweepAngle": 30, "radius": null, "foo":
// 1} comes back with sweep_angle 30 alone. Aliases become canonical, while nulls, unknown keys and
// values of the wrong type disappear. Normalizing the result again changes nothing.
LeadPatchMap NormalizeLeadInPatch(const LeadPatchMap& m) {
  auto msg = LeadInPatchToProto(m);
  return LeadInPatchFromProto(&msg);
}

// Uses the lead-out field set, so a patch must be sent to the function for its own side; the wrong
// one would drop the fields the two do not share.
LeadPatchMap NormalizeLeadOutPatch(const LeadPatchMap& m) {
  auto msg = LeadOutPatchToProto(m);
  return LeadOutPatchFromProto(&msg);
}

namespace {

// Tests whether the optional holds a value, not the value itself, so a stored false or 0 is sent
// as an explicit choice.
template <class Msg, class V, class Setter>
void SetIf(Msg& msg, const std::optional<V>& v, Setter set) {
  if (v) {
    (msg.*set)(*v);
  }
}

}  // namespace

// An all-absent struct gives a message with no field set; whether the pack section exists at all
// is decided by the caller that attaches it.
pb::UserPackPreferences ToProto(const UserPackPreferences& p) {
  using M = pb::UserPackPreferences;
  M msg;
  SetIf(msg, p.PartSpacing, &M::set_part_spacing);
  SetIf(msg, p.AutoTabSeams, &M::set_auto_tab_seams);
  SetIf(msg, p.EnableCommonLineSever, &M::set_enable_common_line_sever);
  SetIf(msg, p.RotaryTubeLengthMm, &M::set_rotary_tube_length_mm);
  SetIf(msg, p.FlatSheetLengthMm, &M::set_flat_sheet_length_mm);
  SetIf(msg, p.FlatSheetWidthMm, &M::set_flat_sheet_width_mm);
  return msg;
}

pb::UserFeaturePreferences ToProto(const UserFeaturePreferences& f) {
  using M = pb::UserFeaturePreferences;
  M msg;
  // Each patch is cleaned on the way, since it passes through the same conversion as a single
  // patch. Indexing the message map creates the entry, so a type whose patch is empty still
  // appears, with an empty patch.
  for (const auto& [type, patch] : f.LeadInByType) {
    (*msg.mutable_lead_in_by_type())[type] = LeadInPatchToProto(patch);
  }
  for (const auto& [type, patch] : f.LeadOutByType) {
    (*msg.mutable_lead_out_by_type())[type] = LeadOutPatchToProto(patch);
  }
  SetIf(msg, f.Enable3DRamp, &M::set_enable_3d_ramp);
  SetIf(msg, f.EnableEarlyTorchOut, &M::set_enable_early_torch_out);
  SetIf(msg, f.EarlyTorchOutMm, &M::set_early_torch_out_mm);
  SetIf(msg, f.CornerLoopEnabled, &M::set_corner_loop_enabled);
  SetIf(msg, f.CornerLoopRadiusMm, &M::set_corner_loop_radius_mm);
  if (f.RoundBevelMode) {
    msg.set_round_bevel_mode(*f.RoundBevelMode);
  }
  SetIf(msg, f.ZeroBevelIntensity, &M::set_zero_bevel_intensity);
  SetIf(msg, f.ZeroBevelFadeAngle, &M::set_zero_bevel_fade_angle);
  SetIf(msg, f.ZeroBevelSideGap, &M::set_zero_bevel_side_gap);
  SetIf(msg, f.ZeroBevelCopeOrFishmouth, &M::set_zero_bevel_cope_or_fishmouth);
  SetIf(msg, f.EccentricMaxBevelAngle, &M::set_eccentric_max_bevel_angle);
  SetIf(msg, f.EccentricInvertDirection, &M::set_eccentric_invert_direction);
  SetIf(msg, f.TabsEnabled, &M::set_tabs_enabled);
  // A count wider than 32 bits keeps only its low 32 bits, the same narrowing that NumberAsInt32
  // applies to whole numbers.
  if (f.TabsCount) {
    msg.set_tabs_count(static_cast<std::int32_t>(static_cast<std::uint32_t>(*f.TabsCount)));
  }
  SetIf(msg, f.TabsWidthMm, &M::set_tabs_width_mm);
  return msg;
}

pb::UserPreferencesConfig ToProto(const UserPreferences& p) {
  using M = pb::UserPreferencesConfig;
  M msg;
  // Generated string setters may be overloads or templates, from which SetIf could not deduce a
  // member pointer. Spelling out the parameter type selects the form that takes a std::string.
  auto text = [&msg](const std::optional<std::string>& v, void (M::*set)(const std::string&)) {
    if (v) {
      (msg.*set)(*v);
    }
  };
  text(p.Material, &M::set_material);
  SetIf(msg, p.Amperage, &M::set_amperage);
  text(p.ConsumableType, &M::set_consumable_type);
  SetIf(msg, p.AutoScribePartLabels, &M::set_auto_scribe_part_labels);
  text(p.PartLabelScribeMode, &M::set_part_label_scribe_mode);
  SetIf(msg, p.PartLabelHeightMm, &M::set_part_label_height_mm);
  SetIf(msg, p.EnableAssemblyWitnessMarks, &M::set_enable_assembly_witness_marks);
  SetIf(msg, p.EnableThermalHedging, &M::set_enable_thermal_hedging);
  SetIf(msg, p.AvoidRoundWeldSeam, &M::set_avoid_round_weld_seam);
  SetIf(msg, p.WeldSeamAngleDeg, &M::set_weld_seam_angle_deg);
  text(p.DefaultSmartCAMExecutionMode, &M::set_default_smart_cam_execution_mode);
  SetIf(msg, p.DefaultEnableAutoZeroBevel, &M::set_default_enable_auto_zero_bevel);
  SetIf(msg, p.DefaultEnableCenterSpotDowngrade, &M::set_default_enable_center_spot_downgrade);
  text(p.DefaultWeldIntent, &M::set_default_weld_intent);
  text(p.DefaultGasMix, &M::set_default_gas_mix);
  // The test has to come before mutable_pack(), because that call alone marks the section as
  // present. Guarding it keeps "no pack preferences" distinct from a pack section with nothing in
  // it.
  if (p.Pack) {
    *msg.mutable_pack() = ToProto(*p.Pack);
  }
  // Guarded for the same reason as the pack section; the nested call also converts the lead
  // patches held by type.
  if (p.Features) {
    *msg.mutable_features() = ToProto(*p.Features);
  }
  text(p.UpdatedAt, &M::set_updated_at);
  return msg;
}

const codec::RecordSpec<UserPackPreferences>& RecordSpecOf(const UserPackPreferences*) {
  using P = UserPackPreferences;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialization thread-safe. The pointer parameter is unnamed and serves
  // only to select the overload.
  static const codec::RecordSpec<P> spec{
      "UserPackPreferences",
      {
          Field<&P::PartSpacing>("part_spacing").OmitEmpty(),
          Field<&P::AutoTabSeams>("auto_tab_seams").OmitEmpty(),
          Field<&P::EnableCommonLineSever>("enable_common_line_sever").OmitEmpty(),
          Field<&P::RotaryTubeLengthMm>("rotary_tube_length_mm").OmitEmpty(),
          Field<&P::FlatSheetLengthMm>("flat_sheet_length_mm").OmitEmpty(),
          Field<&P::FlatSheetWidthMm>("flat_sheet_width_mm").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<UserFeaturePreferences>& RecordSpecOf(const UserFeaturePreferences*) {
  using F = UserFeaturePreferences;
  // The two patch maps are left out when they have no entries. Alias spellings inside the patches
  // are resolved by the conversion to the message, not by a step in this spec.
  static const codec::RecordSpec<F> spec{
      "UserFeaturePreferences",
      {
          Field<&F::LeadInByType>("lead_in_by_type").OmitEmpty(),
          Field<&F::LeadOutByType>("lead_out_by_type").OmitEmpty(),
          Field<&F::Enable3DRamp>("enable_3d_ramp").OmitEmpty(),
          Field<&F::EnableEarlyTorchOut>("enable_early_torch_out").OmitEmpty(),
          Field<&F::EarlyTorchOutMm>("early_torch_out_mm").OmitEmpty(),
          Field<&F::CornerLoopEnabled>("corner_loop_enabled").OmitEmpty(),
          Field<&F::CornerLoopRadiusMm>("corner_loop_radius_mm").OmitEmpty(),
          Field<&F::RoundBevelMode>("round_bevel_mode").OmitEmpty(),
          Field<&F::ZeroBevelIntensity>("zero_bevel_intensity").OmitEmpty(),
          Field<&F::ZeroBevelFadeAngle>("zero_bevel_fade_angle").OmitEmpty(),
          Field<&F::ZeroBevelSideGap>("zero_bevel_side_gap").OmitEmpty(),
          Field<&F::ZeroBevelCopeOrFishmouth>("zero_bevel_cope_or_fishmouth").OmitEmpty(),
          Field<&F::EccentricMaxBevelAngle>("eccentric_max_bevel_angle").OmitEmpty(),
          Field<&F::EccentricInvertDirection>("eccentric_invert_direction").OmitEmpty(),
          Field<&F::TabsEnabled>("tabs_enabled").OmitEmpty(),
          Field<&F::TabsCount>("tabs_count").OmitEmpty(),
          Field<&F::TabsWidthMm>("tabs_width_mm").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<UserPreferences>& RecordSpecOf(const UserPreferences*) {
  using P = UserPreferences;
  // Every field is marked to be left out when empty, so a stored file lists just the choices that
  // were made. The nested pack and features records are described by their own specs above.
  static const codec::RecordSpec<P> spec{
      "UserPreferences",
      {
          Field<&P::Material>("material").OmitEmpty(),
          Field<&P::Amperage>("amperage").OmitEmpty(),
          Field<&P::ConsumableType>("consumable_type").OmitEmpty(),
          Field<&P::AutoScribePartLabels>("auto_scribe_part_labels").OmitEmpty(),
          Field<&P::PartLabelScribeMode>("part_label_scribe_mode").OmitEmpty(),
          Field<&P::PartLabelHeightMm>("part_label_height_mm").OmitEmpty(),
          Field<&P::EnableAssemblyWitnessMarks>("enable_assembly_witness_marks").OmitEmpty(),
          Field<&P::EnableThermalHedging>("enable_thermal_hedging").OmitEmpty(),
          Field<&P::AvoidRoundWeldSeam>("avoid_round_weld_seam").OmitEmpty(),
          Field<&P::WeldSeamAngleDeg>("weld_seam_angle_deg").OmitEmpty(),
          Field<&P::DefaultSmartCAMExecutionMode>("default_smart_cam_execution_mode").OmitEmpty(),
          Field<&P::DefaultEnableAutoZeroBevel>("default_enable_auto_zero_bevel").OmitEmpty(),
          Field<&P::DefaultEnableCenterSpotDowngrade>("default_enable_center_spot_downgrade").OmitEmpty(),
          Field<&P::DefaultWeldIntent>("default_weld_intent").OmitEmpty(),
          Field<&P::DefaultGasMix>("default_gas_mix").OmitEmpty(),
          Field<&P::Pack>("pack").OmitEmpty(),
          Field<&P::Features>("features").OmitEmpty(),
          Field<&P::UpdatedAt>("updated_at").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<PreferencesResponse>& RecordSpecOf(const PreferencesResponse*) {
  using R = PreferencesResponse;
  // No field carries the omit mark, unlike in the preference records above, so the keys of this
  // reply do not depend on which settings were filled in.
  static const codec::RecordSpec<R> spec{
      "PreferencesResponse",
      {
          Field<&R::Preferences>("preferences"),
          Field<&R::FactoryDefaults>("factory_defaults"),
          Field<&R::ActiveMachineDefaults>("active_machine_defaults"),
          Field<&R::ActiveMachineID>("active_machine_id"),
          Field<&R::ActiveMachineName>("active_machine_name"),
          Field<&R::ActiveMachineSupportsDynamicAmperage>("active_machine_supports_dynamic_amperage"),
          Field<&R::ActiveMachineUnits>("active_machine_units"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
