/*
 * Turns JSON bodies and HTML form fields into one pack update request. buildPackUpdateRequest
 * applies the JSON object first and the form second, both writing to the same request through
 * replace(), so a form value overrides a JSON one while a setting that neither gives stays unset.
 * Small readers turn one value into an optional, and the key-list helpers try them on each
 * spelling in turn until one reads. Part and placement overrides are appended rather than
 * replaced, so those from both sources can stand side by side. The code keeps no state between
 * calls.
 */
#include "server/pack/pack_update.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/form.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "server/features/feature_patch.h"
#include "vexoapi/record_codec.h"

namespace spindrake::server {

namespace {

using base::Json;
using JSONKeys = std::initializer_list<const char*>;

// Both bounds are powers of two and so exact as doubles. The largest 64-bit integer, 2^63 - 1, is
// not: as a double it becomes 2^63, so the upper test must be against 2^63 with >= and not against
// the integer limit.
constexpr double kInt64Min = -9223372036854775808.0;  // -2^63, exact
constexpr double kInt64End = 9223372036854775808.0;   // 2^63, the first value beyond

// A finite double as a 64-bit integer, when it lies within range.
std::optional<std::int64_t> toInt64(double v) {
  // Casting a double outside the integer's range is undefined behaviour, so the tests come before
  // the cast. -2^63 itself passes, 2^63 does not.
  if (!std::isfinite(v) || v < kInt64Min || v >= kInt64End) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// Reads a number that may have a fraction and rounds it, halves away from zero: 2.5 gives 3 and
// -2.5 gives -3. Rounding comes before the range check in toInt64, so what is checked is the value
// that is cast.
std::optional<std::int64_t> roundedInt(const Json& v) {
  auto f = parseFiniteFloat(v);
  if (!f) {
    return std::nullopt;
  }
  return toInt64(std::round(*f));
}

// Narrows the range but not the type: 3000000000 fits 64 bits yet is refused here. An empty input
// stays empty, so the function can wrap an integer reader directly. Negative values pass; there is
// no check against the length of a list.
std::optional<std::int64_t> asIndex(std::optional<std::int64_t> v) {
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> looseIndex(const Json& v) { return asIndex(parseLooseInt(v)); }

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first key whose value reads; later keys are tried when one is present
// but does not read.
template <class T, class F>
std::optional<T> firstReading(const Json& obj, JSONKeys keys, F read) {
  for (const char* k : keys) {
    if (const Json* v = member(obj, k)) {
      if (std::optional<T> got = read(*v)) {
        return got;
      }
    }
  }
  return std::nullopt;
}

std::optional<bool> jsonBool(const Json& obj, JSONKeys keys) {
  return firstReading<bool>(obj, keys, [](const Json& v) { return parseLooseBool(v); });
}
std::optional<double> jsonNumber(const Json& obj, JSONKeys keys) {
  return firstReading<double>(obj, keys, [](const Json& v) { return parseFiniteFloat(v); });
}
// A string, trimmed, when it is not blank.
std::optional<std::string> trimmedString(const Json& v) {
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view t = base::TrimSpace(v.get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> jsonLower(const Json& obj, JSONKeys keys) {
  return firstReading<std::string>(obj, keys, [](const Json& v) -> std::optional<std::string> {
    if (auto t = trimmedString(v)) {
      return base::ToLowerASCII(*t);
    }
    return std::nullopt;
  });
}

// Drops the flag that says whether the mode is known: unknown text is passed on as written, and
// only blank text counts as not sent.
std::optional<std::string> rotationMode(std::string_view text) {
  auto [mode, known] = normalizeNestRotationMode(text);
  (void)known;
  if (mode.empty()) {
    return std::nullopt;
  }
  return mode;
}

// Gives the known modes one spelling: "OFF" becomes "off" and "Pin_Hole" becomes "pinHole". Other
// text is returned trimmed with its case kept, not refused.
std::optional<std::string> registrationMode(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) {
    return std::nullopt;
  }
  std::string lower = base::ToLowerASCII(t);
  if (lower == "off" || lower == "dimple") {
    return lower;
  }
  if (lower == "pinhole" || lower == "pin_hole") {
    return std::string("pinHole");
  }
  return t;
}

// Takes strings only and leaves trimming to the normaliser. A rotation mode sent as the text "1"
// reads as "locked", while the JSON number 1 does not read.
template <class F>
std::optional<std::string> jsonWord(const Json& obj, JSONKeys keys, F normalise) {
  return firstReading<std::string>(obj, keys, [&](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) {
      return std::nullopt;
    }
    return normalise(v.get_ref<const std::string&>());
  });
}

// The points of a list: objects whose "x" and "y" both read as finite
// numbers; everything else is skipped.
std::vector<vexoapi::RemnantPointDTO> pointsOf(const Json& list) {
  std::vector<vexoapi::RemnantPointDTO> out;
  if (!list.is_array()) {
    return out;
  }
  for (const Json& p : list) {
    if (!p.is_object()) {
      continue;
    }
    const Json* x = member(p, "x");
    const Json* y = member(p, "y");
    auto fx = x != nullptr ? parseFiniteFloat(*x) : std::nullopt;
    auto fy = y != nullptr ? parseFiniteFloat(*y) : std::nullopt;
    if (fx && fy) {
      out.push_back({*fx, *fy});
    }
  }
  return out;
}

// The snake key, or the camel key only when the snake one is missing
// altogether (a snake key holding null still hides the camel one).
const Json* snakeElseCamel(const Json& obj, const char* snake, const char* camel) {
  if (const Json* v = member(obj, snake)) {
    return v;
  }
  return member(obj, camel);
}

std::optional<vexoapi::PackPartOverrideRequest> partOverrideOf(const Json& e) {
  if (!e.is_object()) {
    return std::nullopt;
  }
  // The camel key is tried when the snake one is missing, is no string or is the empty string.
  // This differs from snakeElseCamel, where a snake key of any value hides the camel one.
  const Json* id = member(e, "solid_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    id = member(e, "solidId");
  }
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  std::string trimmed(base::TrimSpace(id->get_ref<const std::string&>()));
  if (trimmed.empty()) {
    return std::nullopt;
  }
  vexoapi::PackPartOverrideRequest out;
  out.SolidID = std::move(trimmed);
  if (const Json* en = member(e, "enabled")) {
    out.Enabled = parseLooseBool(*en);
  }
  if (const Json* q = member(e, "quantity")) {
    out.Quantity = roundedInt(*q);
  }
  if (!out.Enabled && !out.Quantity) {
    return std::nullopt;
  }
  return out;
}

// A field that is missing and one holding only blanks both give nothing, which is why an emptied
// text box leaves a setting unset rather than zero or empty.
std::optional<std::string> formValue(const base::FormValues& form, std::string_view key, bool lower) {
  std::string v(base::TrimmedCopy(base::FormValue(form, key)));
  if (v.empty()) {
    return std::nullopt;
  }
  return lower ? base::ToLowerASCII(v) : v;
}

template <class F>
std::optional<std::string> formWord(const base::FormValues& form, PackFormKeys keys, F normalise) {
  if (auto t = parseOptionalTrimmedStringForm(form, keys)) {
    return normalise(*t);
  }
  return std::nullopt;
}

// Writes only when a value was read. This lets the sources be applied one after another: an absent
// or unreadable value leaves the earlier one in place, and no input can turn a field back to
// unset.
template <class T>
void replace(std::optional<T>& field, std::optional<T> v) {
  if (v) {
    field = std::move(v);
  }
}

}  // namespace

std::optional<std::int64_t> parseLooseInt(const Json& value) {
  if (value.is_string()) {
    return base::ParseInt(base::TrimSpace(value.get_ref<const std::string&>()));
  }
  // The JSON library's is_number_integer() is true for unsigned numbers too, so this branch must
  // come first. Otherwise a value above the signed limit, such as 9223372036854775808, would reach
  // the signed read and come out negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double f = value.get<double>();
    if (!std::isfinite(f) || std::trunc(f) != f) {
      return std::nullopt;
    }
    return toInt64(f);
  }
  return std::nullopt;
}

// The digits 0 to 3 are accepted in place of the names, and case does not matter: " 2 " and
// "Orthogonal_90" both give "orthogonal90" with true. Blank text gives an empty string with false,
// which rotationMode relies on to treat it as not sent.
std::pair<std::string, bool> normalizeNestRotationMode(std::string_view text) {
  std::string t(base::TrimSpace(text));
  std::string lower = base::ToLowerASCII(t);
  if (lower == "0" || lower == "auto") {
    return {"auto", true};
  }
  if (lower == "1" || lower == "locked") {
    return {"locked", true};
  }
  if (lower == "2" || lower == "orthogonal90" || lower == "orthogonal_90") {
    return {"orthogonal90", true};
  }
  if (lower == "3" || lower == "stepdeg" || lower == "step_deg") {
    return {"stepDeg", true};
  }
  return {t, false};
}

std::optional<double> parseOptionalFloatForm(const base::FormValues& form, PackFormKeys keys) {
  for (std::string_view k : keys) {
    if (auto t = formValue(form, k, false)) {
      if (auto f = base::ParseFiniteFloat(*t)) {
        return f;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseOptionalIntForm(const base::FormValues& form, PackFormKeys keys) {
  for (std::string_view k : keys) {
    if (auto t = formValue(form, k, false)) {
      if (auto i = base::ParseInt(*t)) {
        return i;
      }
    }
  }
  return std::nullopt;
}

std::optional<bool> parseOptionalBoolForm(const base::FormValues& form, PackFormKeys presence, PackFormKeys values) {
  // There are three outcomes: no presence key on the form gives nothing, a presence key with a
  // checked value gives true, and a presence key without one gives false. Browsers do not send an
  // unchecked box, so false needs an explicit value or a separate presence field.
  if (!base::hasFormField(form, presence)) {
    return std::nullopt;
  }
  return base::isCheckboxChecked(form, values);
}

std::optional<std::string> parseOptionalTrimmedStringForm(const base::FormValues& form, PackFormKeys keys) {
  for (std::string_view k : keys) {
    if (auto t = formValue(form, k, false)) {
      return t;
    }
  }
  return std::nullopt;
}

std::optional<std::string> parseOptionalLowerStringForm(const base::FormValues& form, PackFormKeys keys) {
  for (std::string_view k : keys) {
    if (auto t = formValue(form, k, true)) {
      return t;
    }
  }
  return std::nullopt;
}

// Each field is read on its own, so one bad value leaves only that field unset. A value that is
// not an object gives a default override; applyJSONMapToPackUpdate filters those out before
// calling.
vexoapi::PackEntryPlacementOverride parseEntryOverrideFromMap(const Json& o) {
  vexoapi::PackEntryPlacementOverride out;
  if (!o.is_object()) {
    return out;
  }
  out.StickIndex = firstReading<std::int64_t>(o, {"stick_index", "stickIndex"}, looseIndex);
  out.SolidID = firstReading<std::string>(o, {"solid_id", "solidId"}, trimmedString);
  out.ManualX = jsonNumber(o, {"manual_x", "manualX"});
  out.ManualY = jsonNumber(o, {"manual_y", "manualY"});
  out.ManualRotation = jsonNumber(o, {"manual_rotation", "manualRotation"});
  out.IsFlippedX = jsonBool(o, {"is_flipped_x", "isFlippedX"});
  out.IsFlippedY = jsonBool(o, {"is_flipped_y", "isFlippedY"});
  out.StickOrderIndex = firstReading<std::int64_t>(o, {"stick_order_index", "stickOrderIndex"}, looseIndex);
  out.RollOffsetDeg = jsonNumber(o, {"roll_offset_deg", "rollOffsetDeg"});
  out.InterPartGapMm = jsonNumber(o, {"inter_part_gap_mm", "interPartGapMm"});
  out.EntryIndex = firstReading<std::int64_t>(o, {"entry_index", "entryIndex"}, looseIndex).value_or(0);
  return out;
}

void applyJSONMapToPackUpdate(const Json& m, vexoapi::PackUpdateRequest& out) {
  if (!m.is_object()) {
    return;
  }
  replace(out.AutoTabSeams, jsonBool(m, {"auto_tab_seams", "autoTabSeams"}));
  replace(out.EnableCommonLineSever, jsonBool(m, {"enable_common_line_sever", "enableCommonLineSever"}));
  replace(out.AutoScribePartLabels, jsonBool(m, {"auto_scribe_part_labels", "autoScribePartLabels"}));
  replace(out.PartSpacing, jsonNumber(m, {"part_spacing", "partSpacing"}));
  replace(out.StockTubeLength, jsonNumber(m, {"stock_tube_length", "stockTubeLength", "sheet_length", "sheetLength"}));
  replace(out.SheetWidth, jsonNumber(m, {"sheet_width", "sheetWidth"}));
  replace(out.GuillotineCropMode, jsonLower(m, {"guillotine_crop_mode", "guillotineCropMode"}));
  replace(out.GuillotineMarginMm, jsonNumber(m, {"guillotine_margin_mm", "guillotineMarginMm"}));
  replace(out.GuillotineOverrunMm, jsonNumber(m, {"guillotine_overrun_mm", "guillotineOverrunMm"}));
  replace(out.ChainBridgeMode, jsonLower(m, {"chain_bridge_mode", "chainBridgeMode"}));
  replace(out.ChainBridgeWidthMm, jsonNumber(m, {"chain_bridge_width_mm", "chainBridgeWidthMm"}));
  replace(out.ChainBridgeMaxLinkDistMm, jsonNumber(m, {"chain_bridge_max_link_dist_mm", "chainBridgeMaxLinkDistMm"}));
  replace(out.ResetLayout, jsonBool(m, {"reset_layout", "resetLayout"}));
  replace(out.SplitChuckCollision, jsonBool(m, {"split_chuck_collision", "splitChuckCollision"}));
  replace(out.ChuckSplitMarginDeltaMm, jsonNumber(m, {"chuck_split_margin_delta_mm", "chuckSplitMarginDeltaMm"}));
  replace(out.NestRotationMode, jsonWord(m, {"nest_rotation_mode", "nestRotationMode"}, rotationMode));
  replace(out.NestRotationStepDeg, jsonNumber(m, {"nest_rotation_step_deg", "nestRotationStepDeg"}));
  // Uses roundedInt and not parseLooseInt: a JSON value of 12.6 becomes 13 instead of being
  // refused. The form reader accepts whole numbers only.
  replace(out.NestCompactionBudgetMs,
          firstReading<std::int64_t>(m, {"nest_compaction_budget_ms", "nestCompactionBudgetMs"}, roundedInt));
  replace(out.NestSlatPitchMm, jsonNumber(m, {"nest_slat_pitch_mm", "nestSlatPitchMm"}));
  replace(out.NestThermalDispersalWeight,
          jsonNumber(m, {"nest_thermal_dispersal_weight", "nestThermalDispersalWeight"}));
  replace(out.SheetIndexEnabled, jsonBool(m, {"sheet_index_enabled", "sheetIndexEnabled"}));
  replace(out.SheetIndexAxis, jsonLower(m, {"sheet_index_axis", "sheetIndexAxis"}));
  replace(out.SheetIndexOverlapMm, jsonNumber(m, {"sheet_index_overlap_mm", "sheetIndexOverlapMm"}));
  replace(out.SheetIndexRegMode, jsonWord(m, {"sheet_index_reg_mode", "sheetIndexRegMode"}, registrationMode));
  replace(out.SheetIndexPinDiameterMm, jsonNumber(m, {"sheet_index_pin_diameter_mm", "sheetIndexPinDiameterMm"}));

  if (const Json* parts = member(m, "parts"); parts != nullptr && parts->is_array()) {
    for (const Json& e : *parts) {
      if (auto p = partOverrideOf(e)) {
        out.Parts.push_back(std::move(*p));
      }
    }
  }
  // The key is chosen before its value is looked at: a snake key holding something other than a
  // list means no overrides are read, even when the camel key holds a list.
  if (const Json* list = snakeElseCamel(m, "entry_overrides", "entryOverrides"); list != nullptr && list->is_array()) {
    for (const Json& e : *list) {
      // This test is needed because parseEntryOverrideFromMap yields an override for entry 0 even
      // for a non-object, so a stray number in the list would otherwise add one.
      if (e.is_object()) {
        out.EntryOverrides.push_back(parseEntryOverrideFromMap(e));
      }
    }
  }
  if (const Json* b = snakeElseCamel(m, "sheet_boundary", "sheetBoundary"); b != nullptr) {
    if (auto pts = pointsOf(*b); !pts.empty()) {
      out.SheetBoundary = std::move(pts);
    }
  }
  if (const Json* v = snakeElseCamel(m, "sheet_voids", "sheetVoids"); v != nullptr && v->is_array() && !v->empty()) {
    std::vector<std::vector<vexoapi::RemnantPointDTO>> voids;
    for (const Json& e : *v) {
      // Each element yields one void, even when nothing in it reads: [[{"x":1,"y":2}], 5] gives
      // one void with a point and one empty void. The outer positions therefore match the sent
      // list.
      voids.push_back(pointsOf(e));
    }
    out.SheetVoids = std::move(voids);
  }
}

void applyFormToPackUpdate(const base::FormValues& f, vexoapi::PackUpdateRequest& out) {
  replace(out.AutoTabSeams, parseOptionalBoolForm(f, {"auto_tab_seams"}, {"auto_tab_seams"}));
  replace(out.EnableCommonLineSever,
          parseOptionalBoolForm(f, {"enable_common_line_sever"}, {"enable_common_line_sever"}));
  // The extra _present key marks the box as shown on the form. With it sent and the box unchecked
  // the setting becomes false; without it an unchecked box would leave the setting unset.
  replace(out.AutoScribePartLabels,
          parseOptionalBoolForm(f, {"auto_scribe_part_labels", "autoScribePartLabels", "auto_scribe_part_labels_present"},
                                {"auto_scribe_part_labels", "autoScribePartLabels"}));
  replace(out.PartSpacing, parseOptionalFloatForm(f, {"part_spacing", "partSpacing"}));
  replace(out.StockTubeLength,
          parseOptionalFloatForm(f, {"stock_tube_length", "stockTubeLength", "sheet_length", "sheetLength"}));
  replace(out.SheetWidth, parseOptionalFloatForm(f, {"sheet_width", "sheetWidth"}));
  replace(out.GuillotineCropMode, parseOptionalLowerStringForm(f, {"guillotine_crop_mode", "guillotineCropMode"}));
  replace(out.GuillotineMarginMm, parseOptionalFloatForm(f, {"guillotine_margin_mm", "guillotineMarginMm"}));
  replace(out.GuillotineOverrunMm, parseOptionalFloatForm(f, {"guillotine_overrun_mm", "guillotineOverrunMm"}));
  replace(out.ChainBridgeMode, parseOptionalLowerStringForm(f, {"chain_bridge_mode", "chainBridgeMode"}));
  replace(out.ChainBridgeWidthMm, parseOptionalFloatForm(f, {"chain_bridge_width_mm", "chainBridgeWidthMm"}));
  replace(out.ChainBridgeMaxLinkDistMm,
          parseOptionalFloatForm(f, {"chain_bridge_max_link_dist_mm", "chainBridgeMaxLinkDistMm"}));
  replace(out.ResetLayout, parseOptionalBoolForm(f, {"reset_layout", "resetLayout"}, {"reset_layout", "resetLayout"}));
  replace(out.SplitChuckCollision, parseOptionalBoolForm(f, {"split_chuck_collision", "splitChuckCollision"},
                                                         {"split_chuck_collision", "splitChuckCollision"}));
  replace(out.ChuckSplitMarginDeltaMm,
          parseOptionalFloatForm(f, {"chuck_split_margin_delta_mm", "chuckSplitMarginDeltaMm"}));
  replace(out.NestRotationMode, formWord(f, {"nest_rotation_mode", "nestRotationMode"}, rotationMode));
  replace(out.NestRotationStepDeg, parseOptionalFloatForm(f, {"nest_rotation_step_deg", "nestRotationStepDeg"}));
  replace(out.NestCompactionBudgetMs,
          parseOptionalIntForm(f, {"nest_compaction_budget_ms", "nestCompactionBudgetMs"}));
  replace(out.NestSlatPitchMm, parseOptionalFloatForm(f, {"nest_slat_pitch_mm", "nestSlatPitchMm"}));
  replace(out.NestThermalDispersalWeight,
          parseOptionalFloatForm(f, {"nest_thermal_dispersal_weight", "nestThermalDispersalWeight"}));
  replace(out.SheetIndexEnabled,
          parseOptionalBoolForm(f, {"sheet_index_enabled", "sheetIndexEnabled", "sheet_index_enabled_present"},
                                {"sheet_index_enabled", "sheetIndexEnabled"}));
  replace(out.SheetIndexAxis, parseOptionalLowerStringForm(f, {"sheet_index_axis", "sheetIndexAxis"}));
  replace(out.SheetIndexOverlapMm, parseOptionalFloatForm(f, {"sheet_index_overlap_mm", "sheetIndexOverlapMm"}));
  replace(out.SheetIndexRegMode, formWord(f, {"sheet_index_reg_mode", "sheetIndexRegMode"}, registrationMode));
  replace(out.SheetIndexPinDiameterMm,
          parseOptionalFloatForm(f, {"sheet_index_pin_diameter_mm", "sheetIndexPinDiameterMm"}));

  // The form's one placement override.
  vexoapi::PackEntryPlacementOverride o;
  // Kept apart from o because o.EntryIndex cannot say whether it was sent. As an optional, an
  // explicit override_entry_index of 0 still counts in the test below.
  auto entry = asIndex(parseOptionalIntForm(f, {"override_entry_index", "overrideEntryIndex"}));
  o.StickIndex = asIndex(parseOptionalIntForm(f, {"override_stick_index", "overrideStickIndex"}));
  o.SolidID = parseOptionalTrimmedStringForm(f, {"override_solid_id", "overrideSolidId"});
  o.ManualX = parseOptionalFloatForm(f, {"manual_x", "manualX"});
  o.ManualY = parseOptionalFloatForm(f, {"manual_y", "manualY"});
  o.ManualRotation = parseOptionalFloatForm(f, {"manual_rotation", "manualRotation"});
  o.IsFlippedX = parseOptionalBoolForm(f, {"is_flipped_x", "isFlippedX"}, {"is_flipped_x", "isFlippedX"});
  o.IsFlippedY = parseOptionalBoolForm(f, {"is_flipped_y", "isFlippedY"}, {"is_flipped_y", "isFlippedY"});
  o.StickOrderIndex = asIndex(parseOptionalIntForm(f, {"stick_order_index", "stickOrderIndex"}));
  o.RollOffsetDeg = parseOptionalFloatForm(f, {"roll_offset_deg", "rollOffsetDeg"});
  o.InterPartGapMm = parseOptionalFloatForm(f, {"inter_part_gap_mm", "interPartGapMm"});
  // One readable field is enough to append. Without the test, an update that has no placement
  // fields would carry an empty override for entry 0.
  if (entry || o.StickIndex || o.SolidID || o.ManualX || o.ManualY || o.ManualRotation || o.IsFlippedX ||
      o.IsFlippedY || o.StickOrderIndex || o.RollOffsetDeg || o.InterPartGapMm) {
    o.EntryIndex = entry.value_or(0);
    out.EntryOverrides.push_back(std::move(o));
  }

  // The form's one part override.
  if (std::string solid = base::FormValue(f, "solid_id"); !solid.empty()) {
    vexoapi::PackPartOverrideRequest p;
    p.SolidID = std::move(solid);
    p.Enabled = parseOptionalBoolForm(f, {"enabled", "enabled_present"}, {"enabled"});
    p.Quantity = parseOptionalIntForm(f, {"quantity"});
    // A solid id alone adds nothing; it needs a readable checkbox or quantity. With
    // enabled_present sent and no checked "enabled", Enabled is false, which counts as a setting
    // and is appended.
    if (p.Enabled || p.Quantity) {
      out.Parts.push_back(std::move(p));
    }
  }
}

std::int64_t packStickIndex(const base::FormValues& form) {
  return asIndex(parseOptionalIntForm(form, {"stick_index"})).value_or(0);
}

base::Result<vexoapi::PackUpdateRequest> buildPackUpdateRequest(const base::FormValues& form, bool jsonRequest,
                                                                std::string_view body) {
  vexoapi::PackUpdateRequest out;
  // A blank body skips parsing, since empty text is not valid JSON and would fail where an empty
  // update is meant.
  if (jsonRequest && !base::TrimSpace(body).empty()) {
    auto doc = vexoapi::codec::ParseDocument(body, true);
    if (!doc) {
      return base::Fail(doc.error());
    }
    // A JSON null passes this test and then does nothing in applyJSONMapToPackUpdate, so it
    // amounts to an empty update. A list, number or string fails instead.
    if (!doc->is_object() && !doc->is_null()) {
      return base::Fail("pack update body is not a JSON object");
    }
    applyJSONMapToPackUpdate(*doc, out);
  }
  // Must come after the JSON step, as the last value written wins: part_spacing 2 in the body and
  // 3 in the query gives 3. The form's overrides land behind the body's in their lists.
  applyFormToPackUpdate(form, out);
  return out;
}

}  // namespace spindrake::server
