/*
 * Builds one JSON object of settings changes from a submitted form and, for a JSON request, its
 * body. A fixed table pairs form fields with the keys they set; each row is read by its kind and
 * written under its keys, while the custom part label and the post options follow rules of their
 * own. A JSON object body is then laid over the form's values key by key, and only after that are
 * the snake_case and camelCase spellings reconciled, since the body may use either. A setting that
 * was not sent, or whose form value cannot be used, gets no key, so the result is a partial change
 * and not a full set of settings.
 */
#include "server/settings/settings_patch.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "base/form.h"
#include "base/text_space.h"
#include "base/strconv.h"
#include "server/features/feature_patch.h"
#include "app/settings_vocabulary.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::server {

namespace {

using base::Json;
using Names = std::initializer_list<std::string_view>;

// The kind decides what counts as a usable value: Text takes the first non-empty field as sent,
// Trimmed strips it first, Number needs text that parses, Checkbox needs a sign that the box was
// on the form, and the last three convert or check the text before it is written.
enum class FieldKind { Text, Trimmed, Number, Checkbox, ChuckLocation, ScribeMode, ZoneList };

// One row of the form table: the keys written (one or two, same value), the
// fields read in order, and for checkboxes the hidden companion field.
struct PatchRow {
  std::vector<std::string_view> keys;
  // Order is priority: for text and numbers the first usable field wins. For a checkbox the order
  // has no effect, as one checked spelling is enough.
  std::vector<std::string_view> fields;
  FieldKind kind;
  // Left empty for rows without a companion. readRow tests for that before it looks the name up.
  std::string_view companion{};
};

const std::vector<PatchRow>& formRows() {
  // Built once, on the first call, and then shared read-only by all requests. The views point at
  // string literals, so they stay valid as long as the table does. A new setting needs a row here
  // to be read from a form, and both spellings in its keys if both are to be written, because the
  // spelling rules do not run for a plain form.
  static const std::vector<PatchRow> rows = {
      {{"solid_id"}, {"solid_id", "solidId"}, FieldKind::Text},
      {{"machine_id"}, {"machine_id"}, FieldKind::Text},
      {{"preset_id"}, {"preset_id", "presetId"}, FieldKind::Text},
      {{"material"}, {"material"}, FieldKind::Text},
      {{"amperage"}, {"amperage"}, FieldKind::Number},
      {{"max_amperage"}, {"max_amperage", "maxAmperage"}, FieldKind::Number},
      {{"consumable_type"}, {"consumable_type", "consumableType"}, FieldKind::Text},
      {{"cut_voltage"}, {"cut_voltage", "cutVoltage"}, FieldKind::Number},
      {{"gas_pressure"}, {"gas_pressure", "gasPressure"}, FieldKind::Number},
      {{"cut_settings_overridden"}, {"cut_settings_overridden", "cutSettingsOverridden"}, FieldKind::Checkbox},
      {{"feed_rate"}, {"feed_rate"}, FieldKind::Number},
      {{"rapid_rate"}, {"rapid_rate"}, FieldKind::Number},
      {{"kerf_width"}, {"kerf_width"}, FieldKind::Number},
      {{"wall_thickness", "wallThickness"}, {"wall_thickness", "wallThickness"}, FieldKind::Number},
      {{"unit", "units"}, {"unit", "units"}, FieldKind::Trimmed},
      {{"plasma_torch_family", "plasmaTorchFamily"}, {"plasma_torch_family", "plasmaTorchFamily"}, FieldKind::Trimmed},
      {{"cut_height"}, {"cut_height"}, FieldKind::Number},
      {{"pierce_height"}, {"pierce_height"}, FieldKind::Number},
      {{"pierce_time_seconds"}, {"pierce_time_seconds"}, FieldKind::Number},
      {{"enable_3d_ramp_lead_in", "enable3DRampLeadIn"},
       {"enable_3d_ramp_lead_in", "enable_3d_ramp", "enable3DRampLeadIn"},
       FieldKind::Checkbox},
      {{"enable_zero_overburn_torch_out", "enableZeroOverburnTorchOut"},
       {"enable_zero_overburn_torch_out", "enable_zero_overburn", "enableZeroOverburnTorchOut"},
       FieldKind::Checkbox},
      {{"early_torch_out_distance_mm", "earlyTorchOutDistanceMm"}, {"early_torch_out_distance_mm"}, FieldKind::Number},
      {{"early_extinguish_max_hole_radius_mm", "earlyExtinguishMaxHoleRadiusMm"},
       {"early_extinguish_max_hole_radius_mm"},
       FieldKind::Number},
      {{"early_extinguish_on_sever_cuts", "earlyExtinguishOnSeverCuts"},
       {"early_extinguish_on_sever_cuts", "earlyExtinguishOnSeverCuts"},
       FieldKind::Checkbox},
      {{"enable_thermal_hedging", "enableThermalHedging"},
       {"enable_thermal_hedging", "enableThermalHedging"},
       FieldKind::Checkbox},
      {{"enable_dynamic_parameters", "enableDynamicParameters"},
       {"enable_dynamic_parameters", "enableDynamicParameters", "enable_dynamic_params"},
       FieldKind::Checkbox},
      {{"emit_amperage", "emitAmperage"}, {"emit_amperage", "emitAmperage"}, FieldKind::Checkbox},
      {{"emit_gas_pressure", "emitGasPressure"}, {"emit_gas_pressure", "emitGasPressure"}, FieldKind::Checkbox},
      {{"x_axis_travel_mode", "xAxisTravelMode"}, {"x_axis_travel_mode", "xAxisTravelMode"}, FieldKind::Text},
      {{"rotary_chuck_location", "rotaryChuckLocation"},
       {"rotary_chuck_location", "rotaryChuckLocation"},
       FieldKind::ChuckLocation},
      {{"rotary_tube_axis", "rotaryTubeAxis"}, {"rotary_tube_axis", "rotaryTubeAxis"}, FieldKind::Text},
      {{"flat_sheet_rotation", "flatSheetRotation"}, {"flat_sheet_rotation", "flatSheetRotation"}, FieldKind::Text},
      {{"flat_datum_origin", "flatDatumOrigin"}, {"flat_datum_origin", "flatDatumOrigin"}, FieldKind::Text},
      {{"invert_motor_x", "invertMotorX"}, {"invert_motor_x", "invertMotorX"}, FieldKind::Checkbox,
       "invert_motor_x_present"},
      {{"invert_motor_y", "invertMotorY"}, {"invert_motor_y", "invertMotorY"}, FieldKind::Checkbox,
       "invert_motor_y_present"},
      {{"rotary_invert_a", "rotaryInvertA"}, {"rotary_invert_a", "rotaryInvertA"}, FieldKind::Checkbox,
       "rotary_invert_a_present"},
      {{"auto_scribe_part_labels", "autoScribePartLabels"},
       {"auto_scribe_part_labels", "autoScribePartLabels"},
       FieldKind::Checkbox,
       "auto_scribe_part_labels_present"},
      {{"part_label_scribe_mode", "partLabelScribeMode"},
       {"part_label_scribe_mode", "partLabelScribeMode"},
       FieldKind::ScribeMode},
      {{"part_label_height_mm", "partLabelHeightMM"}, {"part_label_height_mm", "partLabelHeightMM"}, FieldKind::Number},
      // The custom part label (its own rule) sits here in the order.
      {{"enable_assembly_witness_marks", "enableAssemblyWitnessMarks"},
       {"enable_assembly_witness_marks", "enableAssemblyWitnessMarks"},
       FieldKind::Checkbox,
       "enable_assembly_witness_marks_present"},
      {{"chuck_jaw_dead_zone_mm", "chuckJawDeadZoneMm"}, {"chuck_jaw_dead_zone_mm", "chuckJawDeadZoneMm"},
       FieldKind::Number},
      {{"min_chuck_grip_length_mm", "minChuckGripLengthMm"},
       {"min_chuck_grip_length_mm", "minChuckGripLengthMm"},
       FieldKind::Number},
      {{"roller_keep_out_zones_mm", "rollerKeepOutZonesMm"},
       {"roller_keep_out_zones_mm", "rollerKeepOutZonesMm"},
       FieldKind::ZoneList},
      {{"eccentric_cutting_enabled", "eccentricCuttingEnabled"},
       {"eccentric_cutting_enabled", "eccentricCuttingEnabled"},
       FieldKind::Checkbox,
       "eccentric_cutting_enabled_present"},
      {{"max_bevel_angle", "maxBevelAngle"}, {"max_bevel_angle", "maxBevelAngle"}, FieldKind::Number},
      {{"invert_bevel_direction", "invertBevelDirection"},
       {"invert_bevel_direction", "invertBevelDirection"},
       FieldKind::Checkbox,
       "invert_bevel_direction_present"},
      {{"avoid_round_weld_seam", "avoidRoundWeldSeam"},
       {"avoid_round_weld_seam", "avoidRoundWeldSeam"},
       FieldKind::Checkbox,
       "avoid_round_weld_seam_present"},
      {{"weld_seam_angle_deg", "weldSeamAngleDeg"}, {"weld_seam_angle_deg", "weldSeamAngleDeg"}, FieldKind::Number},
      {{"corner_loop_radius_mm", "cornerLoopRadiusMm"}, {"corner_loop_radius_mm", "cornerLoopRadiusMm"},
       FieldKind::Number},
      {{"edge_overhang_mm", "edgeOverhangMm"}, {"edge_overhang_mm", "edgeOverhangMm"}, FieldKind::Number},
      {{"tip_up_avoidance_mode", "tipUpAvoidanceMode"}, {"tip_up_avoidance_mode", "tipUpAvoidanceMode"},
       FieldKind::Trimmed},
      {{"tip_up_slat_pitch_mm", "tipUpSlatPitchMm"}, {"tip_up_slat_pitch_mm", "tipUpSlatPitchMm"}, FieldKind::Number},
      {{"tip_up_extra_lift_mm", "tipUpExtraLiftMm"}, {"tip_up_extra_lift_mm", "tipUpExtraLiftMm"}, FieldKind::Number},
      {{"flat_thermal_sequence_mode", "flatThermalSequenceMode"},
       {"flat_thermal_sequence_mode", "flatThermalSequenceMode"},
       FieldKind::Trimmed},
      {{"small_hole_dimple_action", "smallHoleDimpleAction"},
       {"small_hole_dimple_action", "smallHoleDimpleAction"},
       FieldKind::Trimmed},
      {{"small_hole_dimple_min_ratio", "smallHoleDimpleMinRatio"},
       {"small_hole_dimple_min_ratio", "smallHoleDimpleMinRatio"},
       FieldKind::Number},
      {{"flat_scrap_pocket_lead_mode", "flatScrapPocketLeadMode"},
       {"flat_scrap_pocket_lead_mode", "flatScrapPocketLeadMode"},
       FieldKind::Trimmed},
  };
  return rows;
}

// Tells a field that was sent empty from one that was not sent. The checkbox, custom label and
// post options rules rest on that difference.
bool present(const base::FormValues& form, std::string_view name) { return base::hasFormField(form, {name}); }

// The first listed field whose value is not empty (trimmed first when asked).
std::optional<std::string> firstText(const base::FormValues& form, const std::vector<std::string_view>& fields,
                                     bool trim) {
  for (std::string_view f : fields) {
    std::string v = base::FormValue(form, f);
    if (trim) {
      v = std::string(base::TrimSpace(v));
    }
    // An empty field does not end the search: preset_id="" with presetId="p7" gives "p7". When
    // trimming, a field of spaces alone is passed over as well.
    if (!v.empty()) {
      return v;
    }
  }
  return std::nullopt;
}

// One checked spelling outweighs the unchecked ones, so enable_3d_ramp checked is enough even when
// enable_3d_ramp_lead_in is sent unchecked.
bool anyChecked(const base::FormValues& form, const std::vector<std::string_view>& fields) {
  for (std::string_view f : fields) {
    if (base::isCheckboxChecked(form, {f})) {
      return true;
    }
  }
  return false;
}

// Returns nothing when the row has no usable value; the caller then writes none of its keys.
// Unusable values are dropped here without a report.
std::optional<Json> readRow(const base::FormValues& form, const PatchRow& row) {
  switch (row.kind) {
    // Sent text keeps its surrounding spaces, and spaces alone count as a value. An emptied text
    // field gives no key, so a form cannot clear such a setting.
    case FieldKind::Text:
      if (auto v = firstText(form, row.fields, false)) {
        return Json(*v);
      }
      return std::nullopt;
    case FieldKind::Trimmed:
      if (auto v = firstText(form, row.fields, true)) {
        return Json(*v);
      }
      return std::nullopt;
    case FieldKind::Number:
      // A present field that does not parse falls through to the next spelling: max_amperage="abc"
      // with maxAmperage="45" gives 45. If none parses there is no key, so an emptied number box
      // does not turn into 0.
      for (std::string_view f : row.fields) {
        if (!present(form, f)) {
          continue;
        }
        if (auto n = base::ParseFiniteFloat(base::FormValue(form, f))) {
          return Json(*n);
        }
      }
      return std::nullopt;
    case FieldKind::Checkbox: {
      // Browsers leave an unchecked box out of the form, so the companion field is what shows that
      // the box was there. invert_motor_x_present alone gives false; with neither it nor the box
      // sent, the setting is not mentioned at all.
      bool sent = !row.companion.empty() && present(form, row.companion);
      for (std::string_view f : row.fields) {
        sent = sent || present(form, f);
      }
      if (!sent) {
        return std::nullopt;
      }
      return Json(anyChecked(form, row.fields));
    }
    // Emptiness is tested before normalizing, so a blank field is never turned into a location.
    case FieldKind::ChuckLocation:
      if (auto v = firstText(form, row.fields, false)) {
        return Json(app::normalizeRotaryChuckLocation(Json(*v)));
      }
      return std::nullopt;
    case FieldKind::ScribeMode: {
      auto v = firstText(form, row.fields, true);
      if (!v) {
        return std::nullopt;
      }
      // A mode the normalizer does not know is dropped, not passed on as typed.
      if (auto mode = normalizeScribeMode(*v)) {
        return Json(*mode);
      }
      return std::nullopt;
    }
    case FieldKind::ZoneList: {
      auto v = firstText(form, row.fields, true);
      if (!v) {
        return std::nullopt;
      }
      // The field holds JSON text. Decoding it into zone records and encoding them again puts
      // structured JSON in the patch instead of a string, and text that does not fit the records
      // is dropped whole.
      std::vector<vexoapi::KeepOutZone> zones;
      if (auto s = vexoapi::UnmarshalJSON(*v, zones); !s) {
        return std::nullopt;
      }
      auto j = vexoapi::ToJSONValue(zones);
      if (!j) {
        return std::nullopt;
      }
      return std::move(*j);
    }
  }
  // Each kind above returns by itself; this covers only a value outside the enumerators.
  return std::nullopt;
}

// Overwrites what a key already holds, so the last writer wins.
void put(Json& patch, const std::vector<std::string_view>& keys, const Json& v) {
  for (std::string_view k : keys) {
    patch[std::string(k)] = v;
  }
}

// The custom part label: set whenever either field is on the form, even
// empty (an empty label clears it).
void readCustomLabel(const base::FormValues& form, Json& patch) {
  const bool snake = present(form, "custom_part_label");
  if (!snake && !present(form, "customPartLabel")) {
    return;
  }
  std::string v = base::FormValue(form, "custom_part_label");
  // The snake_case field wins by being present, not by having text: custom_part_label="" with
  // customPartLabel="A1" still writes the empty label. The camelCase field is read only when the
  // other was not sent.
  if (v.empty() && !snake) {
    v = base::FormValue(form, "customPartLabel");
  }
  put(patch, {"custom_part_label", "customPartLabel"}, Json(v));
}

// Reads the options from a form field holding JSON text. Bad text is reported through onError and
// costs only this key; the rest of the patch stands.
void readPostOptions(const base::FormValues& form, Json& patch, const app::ErrorFunc& onError) {
  std::string text;
  // Presence decides here too, unlike in firstText: an empty post_options field hides a filled
  // postOptions.
  if (present(form, "post_options")) {
    text = base::TrimmedCopy(base::FormValue(form, "post_options"));
  } else if (present(form, "postOptions")) {
    text = base::TrimmedCopy(base::FormValue(form, "postOptions"));
  } else {
    return;
  }
  if (text.empty()) {
    return;
  }
  auto decoded = base::ParseJSON(text);
  // Null passes this test because it means no options and is no error. An array such as [1] parses
  // but is reported.
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    // The callback may be unset, and calling an empty one would throw.
    if (onError) {
      onError("settings:post_options_form_decode",
              decoded ? base::Error("post options must be a JSON object") : decoded.error());
    }
    return;
  }
  if (decoded->is_null()) {
    return;
  }
  patch["post_options"] = app::clonePostOptionsMap(*decoded);
}

// A key holding null counts as present, so the rules below carry nulls along like other values.
bool has(const Json& p, std::string_view k) { return p.contains(std::string(k)); }

// Replaces the target when the source exists and leaves it alone when it does not. The order of
// calls therefore decides which spelling wins.
void copyKey(Json& p, std::string_view from, std::string_view to) {
  if (has(p, from)) {
    p[std::string(to)] = p[std::string(from)];
  }
}

// camelCase to snake_case, then snake_case back: when both are given the
// camelCase value ends in both.
void twoStep(Json& p, std::string_view camel, std::string_view snake) {
  // Given only the snake_case key, this copy does nothing and the next one fills the camelCase
  // key. Swapping the two lines would make snake_case win instead.
  copyKey(p, camel, snake);
  copyKey(p, snake, camel);
}

// Writes one value under both spellings, as a real boolean when it can be read as one and
// unchanged otherwise. Callers run it for the camelCase key first; that overwrites the snake_case
// key, so the second call sees the same value and camelCase wins. With only snake_case given, the
// second call does the work.
void boolBoth(Json& p, std::string_view from, std::string_view camel, std::string_view snake) {
  if (!has(p, from)) {
    return;
  }
  // A copy, because one of the two keys written below is the source itself.
  Json v = p[std::string(from)];
  auto [b, ok] = app::parseBoolValue(v);
  if (ok) {
    v = Json(b);
  }
  p[std::string(camel)] = v;
  p[std::string(snake)] = v;
}

// Called for camelCase and then snake_case, with the same precedence as boolBoth.
void chuckBoth(Json& p, std::string_view from) {
  if (!has(p, from)) {
    return;
  }
  Json v(app::normalizeRotaryChuckLocation(p[std::string(from)]));
  p["rotaryChuckLocation"] = v;
  p["rotary_chuck_location"] = v;
}

// Expects the form values and the JSON body to be merged already. Within a group of calls on the
// same keys the order is the precedence, so reordering them changes which spelling wins.
void applySpellingRules(Json& p) {
  // Here snake_case wins: with preset_id "p1" and presetId "p2" both keys keep their own values,
  // whereas twoStep would make them equal.
  if (has(p, "presetId") && !has(p, "preset_id")) {
    p["preset_id"] = p["presetId"];
  }
  copyKey(p, "solid_id", "solidId");
  twoStep(p, "xAxisTravelMode", "x_axis_travel_mode");
  twoStep(p, "rotaryTubeAxis", "rotary_tube_axis");
  twoStep(p, "flatSheetRotation", "flat_sheet_rotation");
  twoStep(p, "flatDatumOrigin", "flat_datum_origin");
  chuckBoth(p, "rotaryChuckLocation");
  chuckBoth(p, "rotary_chuck_location");
  for (auto [camel, snake] : {std::pair{"invertMotorX", "invert_motor_x"}, std::pair{"invertMotorY", "invert_motor_y"},
                              std::pair{"rotaryInvertA", "rotary_invert_a"}}) {
    boolBoth(p, camel, camel, snake);
    boolBoth(p, snake, camel, snake);
  }
  twoStep(p, "enableThermalHedging", "enable_thermal_hedging");
  copyKey(p, "enable3DRampLeadIn", "enable_3d_ramp_lead_in");
  // The short name is copied last and to both long keys, so it overrides them: enable3DRampLeadIn
  // true with enable_3d_ramp false ends as false in both. The zero overburn keys below work the
  // same way.
  copyKey(p, "enable_3d_ramp", "enable_3d_ramp_lead_in");
  copyKey(p, "enable_3d_ramp", "enable3DRampLeadIn");
  copyKey(p, "enableZeroOverburnTorchOut", "enable_zero_overburn_torch_out");
  copyKey(p, "enable_zero_overburn", "enable_zero_overburn_torch_out");
  copyKey(p, "enable_zero_overburn", "enableZeroOverburnTorchOut");
  // These three are filled one way only, from camelCase to snake_case.
  copyKey(p, "earlyTorchOutDistanceMm", "early_torch_out_distance_mm");
  copyKey(p, "earlyExtinguishMaxHoleRadiusMm", "early_extinguish_max_hole_radius_mm");
  copyKey(p, "earlyExtinguishOnSeverCuts", "early_extinguish_on_sever_cuts");
  for (auto [camel, snake] : {
           std::pair{"enableDynamicParameters", "enable_dynamic_parameters"},
           std::pair{"emitAmperage", "emit_amperage"},
           std::pair{"emitGasPressure", "emit_gas_pressure"},
           std::pair{"maxAmperage", "max_amperage"},
           std::pair{"autoScribePartLabels", "auto_scribe_part_labels"},
           std::pair{"partLabelScribeMode", "part_label_scribe_mode"},
           std::pair{"partLabelHeightMM", "part_label_height_mm"},
           std::pair{"customPartLabel", "custom_part_label"},
           std::pair{"enableAssemblyWitnessMarks", "enable_assembly_witness_marks"},
           std::pair{"chuckJawDeadZoneMm", "chuck_jaw_dead_zone_mm"},
           std::pair{"minChuckGripLengthMm", "min_chuck_grip_length_mm"},
           std::pair{"rollerKeepOutZonesMm", "roller_keep_out_zones_mm"},
           std::pair{"eccentricCuttingEnabled", "eccentric_cutting_enabled"},
           std::pair{"maxBevelAngle", "max_bevel_angle"},
           std::pair{"flashCutArcTransferInput", "flash_cut_arc_transfer_input"},
           std::pair{"flashCutPlasmaHeadId", "flash_cut_plasma_head_id"},
           std::pair{"flashCutTorchOnMCode", "flash_cut_torch_on_mcode"},
           std::pair{"flashCutTorchOffMCode", "flash_cut_torch_off_mcode"},
       }) {
    twoStep(p, camel, snake);
  }
  // The flash cut keys have no row in the form table, so they can come only from a JSON body. This
  // one is a flag and gets boolean reading; the others above are copied as they came.
  boolBoth(p, "flashCutZeroLiftAfterTouchOff", "flashCutZeroLiftAfterTouchOff", "flash_cut_zero_lift_after_touch_off");
  boolBoth(p, "flash_cut_zero_lift_after_touch_off", "flashCutZeroLiftAfterTouchOff",
           "flash_cut_zero_lift_after_touch_off");
  for (auto [camel, snake] : {std::pair{"invertBevelDirection", "invert_bevel_direction"},
                              std::pair{"avoidRoundWeldSeam", "avoid_round_weld_seam"},
                              std::pair{"weldSeamAngleDeg", "weld_seam_angle_deg"},
                              std::pair{"wallThickness", "wall_thickness"}}) {
    twoStep(p, camel, snake);
  }
  // "unit" wins over "units": "mm" and "in" end as "mm" in both.
  copyKey(p, "unit", "units");
  copyKey(p, "units", "unit");
  for (auto [camel, snake] : {
           std::pair{"cornerLoopRadiusMm", "corner_loop_radius_mm"},
           std::pair{"edgeOverhangMm", "edge_overhang_mm"},
           std::pair{"tipUpAvoidanceMode", "tip_up_avoidance_mode"},
           std::pair{"tipUpSlatPitchMm", "tip_up_slat_pitch_mm"},
           std::pair{"tipUpExtraLiftMm", "tip_up_extra_lift_mm"},
           std::pair{"flatThermalSequenceMode", "flat_thermal_sequence_mode"},
           std::pair{"smallHoleDimpleAction", "small_hole_dimple_action"},
           std::pair{"smallHoleDimpleMinRatio", "small_hole_dimple_min_ratio"},
           std::pair{"flatScrapPocketLeadMode", "flat_scrap_pocket_lead_mode"},
       }) {
    twoStep(p, camel, snake);
  }
  if (has(p, "postOptions")) {
    // A post_options key already there stays, even when it is null. The camelCase key is removed
    // either way, so the patch leaves with one spelling.
    if (!has(p, "post_options")) {
      p["post_options"] = p["postOptions"];
    }
    p.erase("postOptions");
  }
  // Runs after the move above so that it covers options sent under either name. A null or other
  // non-object value stays as it came.
  if (auto it = p.find("post_options"); it != p.end() && it->is_object()) {
    *it = app::clonePostOptionsMap(*it);
  }
}

}  // namespace

// The form gives the base and a JSON body overrides it. A body that cannot be used is not reported
// here: the form's patch is returned alone, so a caller that must refuse such a body has to check
// it first, as handleUpdateSettings does for one that does not decode.
Json buildSettingsPatch(const base::FormValues& form, std::string_view contentType, std::string_view body,
                        const app::ErrorFunc& onError) {
  // Starts as an object so that a form with no known fields gives {} and not null.
  Json patch = Json::object();
  const auto& rows = formRows();
  for (const PatchRow& row : rows) {
    if (auto v = readRow(form, row)) {
      put(patch, row.keys, *v);
    }
    // The custom label hangs on this row's first key, whether or not the row had a value. Renaming
    // that key or removing the row would stop the label from being read.
    if (row.keys.front() == "part_label_height_mm") {
      readCustomLabel(form, patch);
    }
  }
  readPostOptions(form, patch, onError);

  // A substring test, so "application/json; charset=utf-8" matches too. Plain forms stop here,
  // with the spellings their rows wrote.
  if (contentType.find("application/json") == std::string_view::npos) {
    return patch;
  }
  auto decoded = vexoapi::codec::ParseDocument(body, true);
  // An array, a bare number or undecodable text leaves the form's patch without the spelling
  // rules. A null body adds no keys but still goes through them.
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    return patch;
  }
  if (decoded->is_object()) {
    for (auto it = decoded->begin(); it != decoded->end(); ++it) {
      // Replaces whole top-level values: a post_options object in the body takes the place of the
      // form's, with no merging inside, and a null overwrites the form's value.
      patch[it.key()] = it.value();
    }
  }
  applySpellingRules(patch);
  return patch;
}

}  // namespace spindrake::server
