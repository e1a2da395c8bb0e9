/*
 * Turns loosely typed JSON settings into the engine's protobuf requests, or into an error that
 * names the offending field. The builders look keys up through SmartCAMFields, hand the value to a
 * coerce or parse function, and set a message field only when something came back. Results have
 * two layers: the outer Result carries failure, the inner optional says whether there is anything
 * to set. The first bad value ends a builder, so a partly filled request is never returned.
 */
#include "vexoapi/smartcam_coerce.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_space.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;
using base::Json;

// Both 32-bit limits are exact as doubles, so comparing against them involves no rounding.
constexpr double kInt32Min = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// The label is for the message only and need not match the key sent: a bad stick_index is still
// reported as stickIndex.
base::Error TypeErr(std::string_view label, const Json& v, std::string_view expected) {
  return base::Errorf("invalid {} type {} (expected {})", label, base::GoTypeName(v), expected);
}

using base::EqualFoldASCII;

// Blank text or the word null: a request to clear.
bool IsClearText(std::string_view trimmed) { return trimmed.empty() || EqualFoldASCII(trimmed, "null"); }

}  // namespace

// Tries keys in the order of the argument, not of the data. The returned pointer refers into the
// map or object itself, so it holds only while that source lives and is not changed. When map_ is
// set, object_ is not consulted.
const Json* SmartCAMFields::First(std::initializer_list<std::string_view> keys) const {
  if (map_ != nullptr) {
    for (std::string_view k : keys) {
      if (auto it = map_->find(std::string(k)); it != map_->end()) {
        return &it->second;
      }
    }
    return nullptr;
  }
  // A JSON value that is not an object counts as holding no keys; callers that want an error for
  // it must check the type first, as the builders do.
  if (object_ != nullptr && object_->is_object()) {
    for (std::string_view k : keys) {
      if (auto it = object_->find(k); it != object_->end()) {
        return &*it;
      }
    }
  }
  return nullptr;
}

// Integers are converted too, so 3 gives 3.0, while the text "3" is refused.
base::Result<double> coerceFloat64Value(const Json& v, std::string_view label) {
  if (v.is_number()) {
    return v.get<double>();
  }
  return base::Fail(TypeErr(label, v, "number"));
}

base::Result<std::int32_t> coerceInt32Value(const Json& v, std::string_view label) {
  // Tested before the signed branch: 18446744073709551615 taken as a signed 64-bit value would
  // become -1 and pass the range check there.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return base::Fail(base::Errorf("invalid {} integer value {}", label, u));
    }
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return base::Fail(base::Errorf("invalid {} integer value {}", label, i));
    }
    return static_cast<std::int32_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 passes, 3.5 fails the trunc comparison and 3e9 fails the range test. The checks must
    // come before the cast, because converting a double outside the target range is undefined
    // behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < kInt32Min || d > kInt32Max) {
      return base::Fail(base::Errorf("invalid {} integer value {}", label, base::FormatFloatV(d)));
    }
    return static_cast<std::int32_t>(d);
  }
  return base::Fail(TypeErr(label, v, "integer"));
}

base::Result<std::optional<std::int32_t>> coerceOptionalInt32(const SmartCAMFields& m, std::string_view label,
                                                              SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  // The lookup does not move on after a null: {"stickIndex": null, "stick_index": 4} gives absent,
  // not 4.
  if (v == nullptr || v->is_null()) {
    return std::optional<std::int32_t>();
  }
  auto i = coerceInt32Value(*v, label);
  if (!i) {
    return base::Fail(i.error());
  }
  return std::optional<std::int32_t>(*i);
}

// Null reads the same as a missing key here, so a field that null must be able to clear needs
// parseTriStateNullableDouble instead.
base::Result<std::optional<double>> coerceOptionalFloat64(const SmartCAMFields& m, std::string_view label,
                                                          SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  if (v == nullptr || v->is_null()) {
    return std::optional<double>();
  }
  auto d = coerceFloat64Value(*v, label);
  if (!d) {
    return base::Fail(d.error());
  }
  return std::optional<double>(*d);
}

base::Result<std::optional<bool>> coerceOptionalBool(const SmartCAMFields& m, std::string_view label,
                                                     SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  if (v == nullptr || v->is_null()) {
    return std::optional<bool>();
  }
  // The numbers 0 and 1 are refused as well.
  if (!v->is_boolean()) {
    return base::Fail(TypeErr(label, *v, "bool"));
  }
  return std::optional<bool>(v->get<bool>());
}

base::Result<std::optional<std::string>> coerceOptionalString(const SmartCAMFields& m, std::string_view label,
                                                              SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>();
  }
  if (!v->is_string()) {
    return base::Fail(TypeErr(label, *v, "string"));
  }
  // The view points into the JSON string, so the text is copied on return.
  std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
  if (t.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(t));
}

base::Result<std::optional<pb::NullableDouble>> parseTriStateNullableDouble(const SmartCAMFields& m,
                                                                            std::string_view label,
                                                                            SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  // Only a missing key yields the outer absent state. Null goes on to return a wrapper that is
  // present but has no value, and the two must stay distinct for "unchanged" and "clear" to
  // differ.
  if (v == nullptr) {
    return std::optional<pb::NullableDouble>();
  }
  pb::NullableDouble out;
  if (v->is_null()) {
    return std::optional<pb::NullableDouble>(out);
  }
  // Text is accepted solely as a way to clear: "" and " NULL " do so, while "2.5" is refused
  // rather than parsed.
  if (v->is_string()) {
    if (IsClearText(base::TrimSpace(v->get_ref<const std::string&>()))) {
      return std::optional<pb::NullableDouble>(out);
    }
    return base::Fail(TypeErr(label, *v, "number"));
  }
  auto d = coerceFloat64Value(*v, label);
  if (!d) {
    return base::Fail(d.error());
  }
  // A number always sets, zero included; 0 does not clear.
  out.set_value(*d);
  return std::optional<pb::NullableDouble>(out);
}

// Differs from coerceOptionalString in that blank text gives a present, empty wrapper instead of
// nothing.
base::Result<std::optional<pb::NullableString>> parseTriStateNullableString(const SmartCAMFields& m,
                                                                            std::string_view label,
                                                                            SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  if (v == nullptr) {
    return std::optional<pb::NullableString>();
  }
  pb::NullableString out;
  if (v->is_null()) {
    return std::optional<pb::NullableString>(out);
  }
  if (!v->is_string()) {
    return base::Fail(TypeErr(label, *v, "string or null"));
  }
  std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
  // Because the word null clears in any letter case, it can never be stored as a value.
  if (!IsClearText(t)) {
    out.set_value(std::string(t));
  }
  return std::optional<pb::NullableString>(out);
}

base::Result<std::optional<pb::Int32List>> parseTriStateInt32List(const SmartCAMFields& m, std::string_view label,
                                                                  SmartCAMKeys keys) {
  const Json* v = m.First(keys);
  if (v == nullptr) {
    return std::optional<pb::Int32List>();
  }
  pb::Int32List out;
  // Null and [] give the same result, a present list with no values.
  if (v->is_null()) {
    return std::optional<pb::Int32List>(out);
  }
  if (!v->is_array()) {
    return base::Fail(TypeErr(label, *v, "integer array or null"));
  }
  // One bad element refuses the whole list: [1, 2.0] gives 1 and 2, but [1, null] fails, since
  // null is not an integer.
  for (const Json& e : *v) {
    auto i = coerceInt32Value(e, label);
    if (!i) {
      return base::Fail(i.error());
    }
    out.add_values(*i);
  }
  return std::optional<pb::Int32List>(out);
}

base::Result<std::optional<pb::SmartCamScope>> smartCAMScopeQueryToProto(std::optional<std::int64_t> stick_index,
                                                                        std::optional<std::int64_t> part_index,
                                                                        std::string_view solid_id,
                                                                        std::string_view mode) {
  std::string_view m = base::TrimSpace(mode);
  std::string_view solid = base::TrimSpace(solid_id);
  // Indexes are tested for presence, not value, so index 0 alone is enough to make a scope; blank
  // texts count as not given.
  if (m.empty() && !stick_index && !part_index && solid.empty()) {
    return std::optional<pb::SmartCamScope>();
  }
  pb::SmartCamScope scope;
  // Written even when empty, as when only an index was given, and not checked against the known
  // scope modes.
  scope.set_mode(std::string(m));
  if (stick_index) {
    // Wrapped as JSON to reuse the range check: 2147483647 passes and 2147483648 is refused.
    auto i = coerceInt32Value(Json(*stick_index), "stickIndex");
    if (!i) {
      return base::Fail(i.error());
    }
    scope.set_stick_index(*i);
  }
  if (part_index) {
    auto i = coerceInt32Value(Json(*part_index), "partIndex");
    if (!i) {
      return base::Fail(i.error());
    }
    scope.set_part_index(*i);
  }
  if (!solid.empty()) {
    scope.set_solid_id(std::string(solid));
  }
  return std::optional<pb::SmartCamScope>(std::move(scope));
}

// The patch builder uses this to decide which kind of mode the plain "mode" key carries.
bool isSmartCAMScopeModeToken(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return EqualFoldASCII(t, "single") || EqualFoldASCII(t, "pack");
}

// Unwraps a coercion result into `out`, or returns its error from the
// enclosing builder.
#define SMARTCAM_TRY(out, expr)              \
  do {                                       \
    auto smartcam_r = (expr);                \
    if (!smartcam_r) {                       \
      return base::Fail(smartcam_r.error()); \
    }                                        \
    (out) = std::move(*smartcam_r);          \
  } while (false)

// Settles scope and execution mode first, since each can come from several keys, then handles the
// remaining settings one at a time.
base::Result<pb::PatchSmartCamSettingsRequest> buildPatchSmartCamSettingsRequest(
    const std::string& session_id, const NullableMap<Json>& patch) {
  pb::PatchSmartCamSettingsRequest req;
  req.set_session_id(session_id);
  // A missing or empty patch is not an error; the request then carries the session id alone.
  if (!patch || patch->empty()) {
    return req;
  }
  const SmartCAMFields top(&*patch);

  std::optional<std::string> scope_mode;
  std::optional<std::int32_t> stick;
  std::optional<std::int32_t> part;
  std::optional<std::string> solid;
  // A null scope is treated as missing, so the top-level keys below can still supply its parts.
  if (const Json* scope = top.First({"scope"}); scope != nullptr && !scope->is_null()) {
    if (!scope->is_object()) {
      return base::Fail(TypeErr("scope", *scope, "object"));
    }
    const SmartCAMFields s(scope);
    // The key list sits inside the parentheses of the call, which keeps its commas from splitting
    // the macro argument.
    SMARTCAM_TRY(scope_mode, coerceOptionalString(s, "scope.mode", {"mode"}));
    SMARTCAM_TRY(stick, coerceOptionalInt32(s, "scope.stickIndex", {"stickIndex", "stick_index"}));
    SMARTCAM_TRY(part, coerceOptionalInt32(s, "scope.partIndex", {"partIndex", "part_index"}));
    SMARTCAM_TRY(solid, coerceOptionalString(s, "scope.solidID", {"solidID", "solid_id"}));
  }
  // Top-level keys only fill what the nested scope left absent or null: {"scope": {"stickIndex":
  // 2}, "stickIndex": 5, "partIndex": 1} gives stick 2 and part 1. A top-level key that is passed
  // over is not type-checked either.
  if (!stick) {
    SMARTCAM_TRY(stick, coerceOptionalInt32(top, "stickIndex", {"stickIndex", "stick_index"}));
  }
  if (!part) {
    SMARTCAM_TRY(part, coerceOptionalInt32(top, "partIndex", {"partIndex", "part_index"}));
  }
  if (!solid) {
    SMARTCAM_TRY(solid, coerceOptionalString(top, "solidID", {"solidID", "solid_id"}));
  }
  if (!scope_mode) {
    SMARTCAM_TRY(scope_mode, coerceOptionalString(top, "scopeMode", {"scopeMode", "scope_mode"}));
  }
  std::optional<std::string> execution_mode;
  // Read before the plain "mode" key, which may only fill this in when it is still absent.
  SMARTCAM_TRY(execution_mode, coerceOptionalString(top, "executionMode", {"executionMode", "execution_mode"}));
  // The plain "mode" key is a scope mode when it names one, else the
  // execution mode; either way an explicit key of that kind wins.
  std::optional<std::string> mode;
  // Checked even when its value ends up unused, so a number under "mode" is always an error.
  SMARTCAM_TRY(mode, coerceOptionalString(top, "mode", {"mode"}));
  if (mode) {
    // {"mode": "Pack"} makes a scope with mode "Pack", letter case kept. With {"mode": "pack",
    // "scopeMode": "single"} the scope mode is "single" and "pack" is dropped; it does not become
    // the execution mode.
    if (isSmartCAMScopeModeToken(*mode)) {
      if (!scope_mode) {
        scope_mode = std::move(mode);
      }
    } else if (!execution_mode) {
      execution_mode = std::move(mode);
    }
  }
  // mutable_scope creates the sub-message just by being called, so it is reached only when some
  // part of a scope was named.
  if (scope_mode || stick || part || solid) {
    pb::SmartCamScope* s = req.mutable_scope();
    s->set_mode(scope_mode.value_or(""));
    if (stick) {
      s->set_stick_index(*stick);
    }
    if (part) {
      s->set_part_index(*part);
    }
    if (solid) {
      s->set_solid_id(*solid);
    }
  }
  if (execution_mode) {
    req.set_mode(*execution_mode);
  }

  // These holders are reused from field to field. SMARTCAM_TRY assigns on each success, absent
  // results included, so a value from one setting cannot leak into the next.
  std::optional<pb::NullableDouble> nd;
  std::optional<pb::NullableString> ns;
  std::optional<pb::Int32List> il;
  std::optional<bool> b;
  std::optional<double> d;
  SMARTCAM_TRY(nd, parseTriStateNullableDouble(top, "sessionRootGapOverrideMm",
                                               {"sessionRootGapOverrideMm", "session_root_gap_override_mm"}));
  // True for an empty wrapper too, and it must be copied: its presence without a value is what
  // carries the clear.
  if (nd) {
    *req.mutable_session_root_gap_override_mm() = *nd;
  }
  SMARTCAM_TRY(ns, parseTriStateNullableString(top, "weldIntent", {"weldIntent", "weld_intent"}));
  if (ns) {
    *req.mutable_weld_intent() = *ns;
  }
  SMARTCAM_TRY(ns, parseTriStateNullableString(top, "gasMix", {"gasMix", "gas_mix"}));
  if (ns) {
    *req.mutable_gas_mix() = *ns;
  }
  SMARTCAM_TRY(nd, parseTriStateNullableDouble(
                       top, "measuredWallThicknessOverrideMm",
                       {"measuredWallThicknessOverrideMm", "measured_wall_thickness_override_mm"}));
  if (nd) {
    *req.mutable_measured_wall_thickness_override_mm() = *nd;
  }
  SMARTCAM_TRY(nd, parseTriStateNullableDouble(top, "measuredCornerRadiusMm",
                                               {"measuredCornerRadiusMm", "measured_corner_radius_mm"}));
  if (nd) {
    *req.mutable_measured_corner_radius_mm() = *nd;
  }
  SMARTCAM_TRY(nd, parseTriStateNullableDouble(top, "erwSeamAngleDeg", {"erwSeamAngleDeg", "erw_seam_angle_deg"}));
  if (nd) {
    *req.mutable_erw_seam_angle_deg() = *nd;
  }
  SMARTCAM_TRY(il, parseTriStateInt32List(top, "cosmeticShowFaces", {"cosmeticShowFaces", "cosmetic_show_faces"}));
  if (il) {
    *req.mutable_cosmetic_show_faces() = *il;
  }
  SMARTCAM_TRY(b, coerceOptionalBool(top, "resetOverrides", {"resetOverrides", "reset_overrides"}));
  // Tests whether the key was given, not the flag itself, so an explicit false is sent and stays
  // distinct from no key.
  if (b) {
    req.set_reset_overrides(*b);
  }
  // Not a tri-state field: null leaves it out of the request instead of clearing it.
  SMARTCAM_TRY(d, coerceOptionalFloat64(top, "bevelCapDeg", {"bevelCapDeg", "bevel_cap_deg"}));
  if (d) {
    req.set_bevel_cap_deg(*d);
  }
  SMARTCAM_TRY(b, coerceOptionalBool(top, "enableCenterSpotDowngrade",
                                     {"enableCenterSpotDowngrade", "enable_center_spot_downgrade"}));
  if (b) {
    req.set_enable_center_spot_downgrade(*b);
  }
  SMARTCAM_TRY(b, coerceOptionalBool(top, "enableAutoZeroBevel", {"enableAutoZeroBevel", "enable_auto_zero_bevel"}));
  if (b) {
    req.set_enable_auto_zero_bevel(*b);
  }
  // Two camelCase spellings are accepted; if several are sent, the earliest in this list decides.
  SMARTCAM_TRY(b, coerceOptionalBool(top, "enableSmartIHSSkip",
                                     {"enableSmartIHSSkip", "enableSmartIhsSkip", "enable_smart_ihs_skip"}));
  if (b) {
    req.set_enable_smart_ihs_skip(*b);
  }
  SMARTCAM_TRY(b, coerceOptionalBool(top, "enableThermalSkipSequence",
                                     {"enableThermalSkipSequence", "enable_thermal_skip_sequence"}));
  if (b) {
    req.set_enable_thermal_skip_sequence(*b);
  }
  return req;
}

// Reads its fields from one place, either the nested "override" object or the top level. The two
// are not merged, unlike the scope in the settings patch.
base::Result<pb::ApplySmartCamOverrideRequest> buildApplySmartCamOverrideRequest(const std::string& session_id,
                                                                                const NullableMap<Json>& patch) {
  pb::ApplySmartCamOverrideRequest req;
  req.set_session_id(session_id);
  // The conditional has the map pointer's type, so the map constructor is chosen even when the
  // patch is missing, and each lookup then finds nothing.
  SmartCAMFields src(patch ? &*patch : nullptr);
  if (const Json* ov = src.First({"override"}); ov != nullptr && !ov->is_null()) {
    if (!ov->is_object()) {
      return base::Fail(TypeErr("override", *ov, "object"));
    }
    // From here on top-level keys are out of reach: {"override": {"rootGapMm": 1}, "stickIndex":
    // 2} sends the gap but no stick index. An empty override object hides them as well.
    src = SmartCAMFields(ov);
  }
  // Creates the sub-message at once, so it is present in the request even when no field below is
  // set.
  pb::SmartCamFeatureOverrideRequest* o = req.mutable_override();
  std::optional<std::int32_t> i;
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<double> d;
  // Only the optional coercions are used from here on, so null or blank text leaves a field unset
  // and nothing in this request can express a clear.
  SMARTCAM_TRY(i, coerceOptionalInt32(src, "stickIndex", {"stickIndex", "stick_index"}));
  if (i) {
    o->set_stick_index(*i);
  }
  SMARTCAM_TRY(i, coerceOptionalInt32(src, "partIndex", {"partIndex", "part_index"}));
  if (i) {
    o->set_part_index(*i);
  }
  SMARTCAM_TRY(s, coerceOptionalString(src, "solidID", {"solidID", "solid_id"}));
  if (s) {
    o->set_solid_id(*s);
  }
  SMARTCAM_TRY(s, coerceOptionalString(src, "featureID", {"featureID", "feature_id"}));
  if (s) {
    o->set_feature_id(*s);
  }
  // An explicit false is passed on as well.
  SMARTCAM_TRY(b, coerceOptionalBool(src, "revertToRawCAD", {"revertToRawCAD", "revert_to_raw_cad"}));
  if (b) {
    o->set_revert_to_raw_cad(*b);
  }
  SMARTCAM_TRY(s, coerceOptionalString(src, "confirmSemanticClass", {"confirmSemanticClass", "confirm_semantic_class"}));
  if (s) {
    o->set_confirm_semantic_class(*s);
  }
  SMARTCAM_TRY(b, coerceOptionalBool(src, "autoZeroBevel", {"autoZeroBevel", "auto_zero_bevel"}));
  if (b) {
    o->set_auto_zero_bevel(*b);
  }
  // A gap of 0 is a real value and is set; only a missing key or null skips it.
  SMARTCAM_TRY(d, coerceOptionalFloat64(src, "rootGapMm", {"rootGapMm", "root_gap_mm"}));
  if (d) {
    o->set_root_gap_mm(*d);
  }
  SMARTCAM_TRY(d, coerceOptionalFloat64(src, "fitupRecessMm", {"fitupRecessMm", "fitup_recess_mm"}));
  if (d) {
    o->set_fitup_recess_mm(*d);
  }
  // The text is passed on trimmed and not compared with any list of known names.
  SMARTCAM_TRY(s, coerceOptionalString(src, "holeRecipeOverride", {"holeRecipeOverride", "hole_recipe_override"}));
  if (s) {
    o->set_hole_recipe_override(*s);
  }
  SMARTCAM_TRY(s, coerceOptionalString(src, "slotReliefOverride", {"slotReliefOverride", "slot_relief_override"}));
  if (s) {
    o->set_slot_relief_override(*s);
  }
  return req;
}

#undef SMARTCAM_TRY

}  // namespace spindrake::vexoapi
