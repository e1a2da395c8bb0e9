/*
 * Turns a loose JSON patch into typed preference records and applies it to stored ones. Text or
 * JSON is first reduced to an object and split into clear keys and patch, then read strictly into
 * optional fields, checked for ranges and vocabulary, and finally cleared and merged into the
 * stored record. The static field tables drive this: parsing, emptiness tests, merging and
 * clearing all walk the same rows, so a scalar missing from its table is ignored by all four. An
 * unset optional means "not mentioned", and a pack or features part without content is kept as
 * absent.
 */
#include "shopconfig/preference_patch.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "shopconfig/vocabulary.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/value_ranges.h"

namespace spindrake::shopconfig {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;
using vexoapi::LeadPatchesByType;
using vexoapi::LeadPatchMap;
using vexoapi::UserFeaturePreferences;
using vexoapi::UserPackPreferences;
using vexoapi::UserPreferences;

namespace {

// One optional scalar of a record, with its two spellings.
template <class R>
struct ScalarField {
  using Member = std::variant<std::optional<std::string> R::*, std::optional<double> R::*,
                              std::optional<bool> R::*, std::optional<std::int64_t> R::*>;
  // The snake_case name, tried before the alias, used in error texts and as the tail of the clear
  // key.
  std::string_view key;
  std::string_view alias;  // empty when the field has none
  // Pointer to the optional inside R. The variant alternative follows from the field's declared
  // type, and that type later selects the strict parser, so a table row never names a parser.
  Member member;
};

// The top-level scalars in parsing order (updated_at is handled apart: it
// is parsed but never cleared or merged).
const std::vector<ScalarField<UserPreferences>>& TopFields() {
  using P = UserPreferences;
  // Built once on first use. Row order decides which error is reported when several fields are
  // bad: a wrong material is named before a wrong amperage, whatever the order in the document.
  static const std::vector<ScalarField<P>> fields{
      {"material", "", &P::Material},
      {"amperage", "", &P::Amperage},
      {"consumable_type", "consumableType", &P::ConsumableType},
      {"auto_scribe_part_labels", "autoScribePartLabels", &P::AutoScribePartLabels},
      {"part_label_scribe_mode", "partLabelScribeMode", &P::PartLabelScribeMode},
      {"part_label_height_mm", "partLabelHeightMm", &P::PartLabelHeightMm},
      {"enable_assembly_witness_marks", "enableAssemblyWitnessMarks", &P::EnableAssemblyWitnessMarks},
      {"enable_thermal_hedging", "enableThermalHedging", &P::EnableThermalHedging},
      {"avoid_round_weld_seam", "avoidRoundWeldSeam", &P::AvoidRoundWeldSeam},
      {"weld_seam_angle_deg", "weldSeamAngleDeg", &P::WeldSeamAngleDeg},
      {"default_smart_cam_execution_mode", "defaultSmartCAMExecutionMode", &P::DefaultSmartCAMExecutionMode},
      {"default_enable_auto_zero_bevel", "defaultEnableAutoZeroBevel", &P::DefaultEnableAutoZeroBevel},
      {"default_enable_center_spot_downgrade", "defaultEnableCenterSpotDowngrade",
       &P::DefaultEnableCenterSpotDowngrade},
      {"default_weld_intent", "defaultWeldIntent", &P::DefaultWeldIntent},
      {"default_gas_mix", "defaultGasMix", &P::DefaultGasMix},
  };
  return fields;
}

const std::vector<ScalarField<UserPackPreferences>>& PackFields() {
  using P = UserPackPreferences;
  static const std::vector<ScalarField<P>> fields{
      {"part_spacing", "partSpacing", &P::PartSpacing},
      {"auto_tab_seams", "autoTabSeams", &P::AutoTabSeams},
      {"enable_common_line_sever", "enableCommonLineSever", &P::EnableCommonLineSever},
      {"rotary_tube_length_mm", "rotaryTubeLengthMm", &P::RotaryTubeLengthMm},
      {"flat_sheet_length_mm", "flatSheetLengthMm", &P::FlatSheetLengthMm},
      {"flat_sheet_width_mm", "flatSheetWidthMm", &P::FlatSheetWidthMm},
  };
  return fields;
}

// The fifteen feature scalars; the two lead maps come before them.
const std::vector<ScalarField<UserFeaturePreferences>>& FeatureFields() {
  using F = UserFeaturePreferences;
  static const std::vector<ScalarField<F>> fields{
      {"enable_3d_ramp", "enable3DRamp", &F::Enable3DRamp},
      {"enable_early_torch_out", "enableEarlyTorchOut", &F::EnableEarlyTorchOut},
      {"early_torch_out_mm", "earlyTorchOutMm", &F::EarlyTorchOutMm},
      {"corner_loop_enabled", "cornerLoopEnabled", &F::CornerLoopEnabled},
      {"corner_loop_radius_mm", "cornerLoopRadiusMm", &F::CornerLoopRadiusMm},
      {"round_bevel_mode", "roundBevelMode", &F::RoundBevelMode},
      {"zero_bevel_intensity", "zeroBevelIntensity", &F::ZeroBevelIntensity},
      {"zero_bevel_fade_angle", "zeroBevelFadeAngle", &F::ZeroBevelFadeAngle},
      {"zero_bevel_side_gap", "zeroBevelSideGap", &F::ZeroBevelSideGap},
      {"zero_bevel_cope_or_fishmouth", "zeroBevelCopeOrFishmouth", &F::ZeroBevelCopeOrFishmouth},
      {"eccentric_max_bevel_angle", "eccentricMaxBevelAngle", &F::EccentricMaxBevelAngle},
      {"eccentric_invert_direction", "eccentricInvertDirection", &F::EccentricInvertDirection},
      {"tabs_enabled", "tabsEnabled", &F::TabsEnabled},
      {"tabs_count", "tabsCount", &F::TabsCount},
      {"tabs_width_mm", "tabsWidthMm", &F::TabsWidthMm},
  };
  return fields;
}

// Overloads that pick the strict parser by value type. The pointer is only a tag and is never
// read; ParseOptional passes a null V* to select one.
Result<std::string> Strict(const Json& v, std::string*) { return parseStrictString(v); }
Result<bool> Strict(const Json& v, bool*) { return parseStrictBool(v); }
Result<double> Strict(const Json& v, double*) { return parseStrictFloat(v); }
Result<std::int64_t> Strict(const Json& v, std::int64_t*) { return parseStrictInt(v); }

// The first spelling with a non-null value, or nullptr.
const Json* FirstGiven(const Json& object, std::initializer_list<std::string_view> keys) {
  // A non-object has no members, so every lookup on it reports the field as absent instead of
  // failing.
  if (!object.is_object()) {
    return nullptr;
  }
  for (std::string_view k : keys) {
    // Skips the empty alias of fields that have one spelling; otherwise a member whose name is the
    // empty string would be taken as the field's value.
    if (k.empty()) {
      continue;
    }
    auto it = object.find(k);
    // A null does not stop the search: {"part_spacing": null, "partSpacing": 2} gives 2. With two
    // non-null values the earlier spelling wins and the later one is not even checked.
    if (it != object.end() && !it->is_null()) {
      return &*it;
    }
  }
  return nullptr;
}

// Absent and null both give an empty optional without an error, so a null in a patch leaves the
// stored value alone; removing a value takes a clear key. Only a non-null value of the wrong kind
// fails.
template <class V>
Result<std::optional<V>> ParseOptional(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* v = FirstGiven(object, keys);
  if (v == nullptr) {
    return std::optional<V>();
  }
  auto parsed = Strict(*v, static_cast<V*>(nullptr));
  if (!parsed) {
    // Always the canonical spelling, whichever one carried the value.
    return Fail(base::Wrap(parsed.error(), *keys.begin()));
  }
  return std::optional<V>(std::move(*parsed));
}

template <class R>
Status ParseFields(const Json& object, const std::vector<ScalarField<R>>& fields, R& out) {
  // Stops at the first failure with the earlier fields already written to out, so a caller must
  // discard the record on error.
  for (const auto& f : fields) {
    Status st = std::visit(
        [&](auto member) -> Status {
          using V = typename std::remove_reference_t<decltype(out.*member)>::value_type;
          auto r = ParseOptional<V>(object, {f.key, f.alias});
          if (!r) {
            return Fail(r.error());
          }
          // Absent fields are assigned too, as empty optionals, so whatever out held before is
          // overwritten.
          out.*member = std::move(*r);
          return {};
        },
        f.member);
    if (!st) {
      return st;
    }
  }
  return {};
}

template <class R>
bool AnySet(const R& r, const std::vector<ScalarField<R>>& fields) {
  for (const auto& f : fields) {
    // Tests presence, not value: a field set to false, 0 or an empty string still counts as set.
    if (std::visit([&](auto member) { return (r.*member).has_value(); }, f.member)) {
      return true;
    }
  }
  return false;
}

template <class R>
void MergeFields(R& stored, const R& patch, const std::vector<ScalarField<R>>& fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          // Only set fields are copied, so a patch value of false or 0 replaces the stored one
          // while an unset field leaves it.
          if ((patch.*member).has_value()) {
            stored.*member = patch.*member;
          }
        },
        f.member);
  }
}

template <class R>
void ResetField(R& r, const ScalarField<R>& f) {
  std::visit([&](auto member) { (r.*member).reset(); }, f.member);
}

Result<LeadPatchesByType> ParseLeadMap(const Json& features, std::string_view key, std::string_view alias,
                                       LeadPatchMap (*normalize)(const LeadPatchMap&)) {
  LeadPatchesByType out;
  const Json* v = FirstGiven(features, {key, alias});
  // Absent and null give an empty map, which merges as no change.
  if (v == nullptr) {
    return out;
  }
  if (!v->is_object()) {
    return Fail(base::Errorf("{} must be an object", key));
  }
  for (const auto& [type, entry] : v->items()) {
    // A null type entry is skipped and does not delete the stored one; that needs a clear key such
    // as "features.lead_in_by_type.hole".
    if (entry.is_null()) {
      continue;
    }
    if (!entry.is_object()) {
      return Fail(base::Errorf("{}.{} must be an object", key, type));
    }
    LeadPatchMap loose;
    for (const auto& [k, value] : entry.items()) {
      loose.emplace(k, value);
    }
    // The type is recorded even when normalizing leaves nothing, so {"hole": {}} yields one entry
    // with an empty map. Such a part does not count as empty until MergeLeadMap and DropEmptyParts
    // have dealt with it.
    out[type] = normalize(loose);
  }
  return out;
}

// Trims an enumerated text; blank becomes absent, a known spelling its
// stored form, anything else a validation error built by `invalid`.
Status NormalizeEnum(std::optional<std::string>& field, bool foldCase,
                     const std::map<std::string, std::string, std::less<>>& table,
                     const std::function<std::string(const std::string& quoted)>& invalid) {
  if (!field) {
    return {};
  }
  // The text is copied before the field is changed. On an unknown value the field therefore keeps
  // its original text, and the error quotes the trimmed one.
  std::string trimmed(base::TrimSpace(*field));
  if (trimmed.empty()) {
    field.reset();
    return {};
  }
  // With foldCase, " Off " is looked up as "off"; without it, only the exact case can match. The
  // result is the table's stored form, not the text that was given.
  auto stored = LookupAlias(table, foldCase ? base::ToLowerASCII(trimmed) : trimmed);
  if (!stored) {
    return Fail(validationErrorOf("preference", invalid(base::Quote(trimmed))));
  }
  field = std::move(*stored);
  return {};
}

using ClearAction = std::function<void(UserPreferences&)>;

// The exact clear keys and what each removes.
const std::map<std::string, ClearAction, std::less<>>& ClearVocabulary() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends,
  // static destructors included.
  static const auto* vocab = [] {
    auto* m = new std::map<std::string, ClearAction, std::less<>>();
    auto add = [m](std::string_view key, std::string_view alias, const ClearAction& action) {
      (*m)[std::string(key)] = action;
      // Without this test a field that has no alias would also register its action under the empty
      // key.
      if (!alias.empty()) {
        (*m)[std::string(alias)] = action;
      }
    };
    for (const auto& f : TopFields()) {
      // Captures the row by value, so the action owns its copy of the key views and member pointer
      // and does not depend on the loop variable.
      add(f.key, f.alias, [f](UserPreferences& p) { ResetField(p, f); });
    }
    // The bare part names remove the whole part at once; the dotted keys below remove single
    // fields from it.
    add("pack", "", [](UserPreferences& p) { p.Pack.reset(); });
    add("features", "", [](UserPreferences& p) { p.Features.reset(); });
    for (const auto& f : PackFields()) {
      add("pack." + std::string(f.key), "pack." + std::string(f.alias), [f](UserPreferences& p) {
        // Clearing a field of an absent part does nothing and, above all, does not create the
        // part.
        if (p.Pack) {
          ResetField(*p.Pack, f);
        }
      });
    }
    // Registered by hand because the lead maps are not scalars and have no table row. This key
    // empties the whole map; a key with a further type suffix is left to applyClearKeys.
    add("features.lead_in_by_type", "features.leadInByType", [](UserPreferences& p) {
      if (p.Features) {
        p.Features->LeadInByType.clear();
      }
    });
    add("features.lead_out_by_type", "features.leadOutByType", [](UserPreferences& p) {
      if (p.Features) {
        p.Features->LeadOutByType.clear();
      }
    });
    for (const auto& f : FeatureFields()) {
      add("features." + std::string(f.key), "features." + std::string(f.alias), [f](UserPreferences& p) {
        if (p.Features) {
          ResetField(*p.Features, f);
        }
      });
    }
    return m;
  }();
  return *vocab;
}

// Keeps the rule that a part which is present holds something. Needed after each step that can
// take the last value out of a part, or an empty object would stay in the record.
void DropEmptyParts(UserPreferences& p) {
  if (isPackEmpty(p.Pack)) {
    p.Pack.reset();
  }
  if (isFeaturesEmpty(p.Features)) {
    p.Features.reset();
  }
}

void MergeLeadMap(LeadPatchesByType& stored, const LeadPatchesByType& patch,
                  LeadPatchMap (*normalize)(const LeadPatchMap&)) {
  for (const auto& [type, entry] : patch) {
    auto it = stored.find(type);
    // The stored side is normalized as well before the keys are joined. Otherwise an old camelCase
    // key could stay next to the snake_case key of the patch, and the two would disagree.
    LeadPatchMap merged = normalize(it == stored.end() ? LeadPatchMap() : it->second);
    // Patch keys replace equal keys and leave the rest: a stored entry {a: 1, b: 2} with a patch
    // {b: 3}, both already normalized, becomes {a: 1, b: 3}.
    for (auto& [k, v] : normalize(entry)) {
      merged[k] = std::move(v);
    }
    // An empty result is not written, so an empty patch entry never creates a type in the stored
    // map.
    if (!merged.empty()) {
      stored[type] = std::move(merged);
    }
  }
}

Result<Json> DecodeObjectText(std::string_view text) {
  if (base::TrimSpace(text).empty()) {
    return Json::object();
  }
  auto doc = vexoapi::codec::ParseDocument(text, false);
  if (!doc) {
    return Fail(base::Wrapf(doc.error(), "invalid JSON preferences payload: {}"));
  }
  if (doc->is_null()) {
    return Json::object();
  }
  // Only one level of text is decoded. A document that is itself a JSON string holding an object
  // is refused here, not unwrapped again.
  if (!doc->is_object()) {
    auto why = vexoapi::codec::TypeError(*doc, {}, "map[string]interface {}");
    return Fail(base::Wrapf(why, "invalid JSON preferences payload: {}"));
  }
  return std::move(*doc);
}

}  // namespace

Result<Json> decodeRawPatchBytes(std::string_view bytes) { return DecodeObjectText(bytes); }

Result<Json> coercePatchToMap(const Json& patch) {
  if (patch.is_null()) {
    return Json::object();
  }
  if (patch.is_object()) {
    return patch;
  }
  if (patch.is_string()) {
    return DecodeObjectText(patch.get_ref<const std::string&>());
  }
  // Arrays, numbers and booleans arrive here. A 5 becomes the text "5", which decodes to a
  // non-object, so the caller gets the same error wording as for bad JSON text.
  auto text = vexoapi::MarshalJSON(patch);
  if (!text) {
    return Fail(base::Wrapf(text.error(), "marshal patch: {}"));
  }
  return DecodeObjectText(*text);
}

Result<PreferencesPatchParts> extractPreferencesPatchParts(const Json& object) {
  PreferencesPatchParts out;
  if (!object.is_object()) {
    return out;
  }
  // Read before the patch, so that the clear keys survive the early return for a null
  // "preferences". If both spellings hold a value, only clear_keys is used; the lists are not
  // joined.
  if (const Json* keys = FirstGiven(object, {"clear_keys", "clearKeys"})) {
    if (!keys->is_array()) {
      return Fail("clear_keys must be an array of strings");
    }
    for (const Json& k : *keys) {
      if (!k.is_string()) {
        return Fail("clear_keys entries must be strings");
      }
      out.clearKeys.push_back(k.get<std::string>());
    }
  }
  // With this member present its siblings are ignored: in {"preferences": {"amperage": 45},
  // "material": "x"} the material has no effect. Null means an empty patch, which still allows a
  // request that only clears keys.
  if (auto it = object.find("preferences"); it != object.end()) {
    if (it->is_null()) {
      return out;
    }
    if (!it->is_object()) {
      return Fail("preferences must be a JSON object");
    }
    out.patch = *it;
    return out;
  }
  // Without a "preferences" member the object itself is the patch, copied so that the caller's
  // object keeps its clear keys.
  out.patch = object;
  out.patch.erase("clear_keys");
  out.patch.erase("clearKeys");
  return out;
}

Result<std::string> parseStrictString(const Json& v) {
  if (!v.is_string()) {
    return Fail("expected string, got " + base::GoTypeName(v));
  }
  return v.get<std::string>();
}

Result<bool> parseStrictBool(const Json& v) {
  if (!v.is_boolean()) {
    return Fail("expected boolean, got " + base::GoTypeName(v));
  }
  return v.get<bool>();
}

Result<double> parseStrictFloat(const Json& v) {
  // Integers are accepted as well, so 45 and 45.0 read alike. Text such as "45" is refused, not
  // converted.
  if (!v.is_number()) {
    return Fail("expected number, got " + base::GoTypeName(v));
  }
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    return Fail("non-finite float");
  }
  return d;
}

Result<std::int64_t> parseStrictInt(const Json& v) {
  // Must come before the integer test, because is_number_integer is also true for unsigned values.
  // Without the range check, 9223372036854775808 would turn into a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(fmt::format("expected integer, got {}", u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  if (!v.is_number()) {
    return Fail("expected integer, got " + base::GoTypeName(v));
  }
  // Floats that hold a whole number are accepted: 3.0 gives 3, while 3.5 is refused.
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    return Fail("non-finite float");
  }
  // Whole numbers beyond the 64-bit range are refused like fractions.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The largest int64 has no exact double and would round up to 2^63, hence the limit is excluded
  // above with >=, while -2^63 is exact and allowed. The cast below is undefined outside this
  // range, so the test has to come first.
  if (std::trunc(d) != d || d >= kLimit || d < -kLimit) {
    return Fail("expected integer, got " + base::FormatFloatV(d));
  }
  return static_cast<std::int64_t>(d);
}

Result<std::optional<std::string>> parseOptionalString(const Json& object, KeySpellings keys) {
  return ParseOptional<std::string>(object, keys);
}
Result<std::optional<bool>> parseOptionalBool(const Json& object, KeySpellings keys) {
  return ParseOptional<bool>(object, keys);
}
Result<std::optional<double>> parseOptionalFloat(const Json& object, KeySpellings keys) {
  return ParseOptional<double>(object, keys);
}
Result<std::optional<std::int64_t>> parseOptionalInt(const Json& object, KeySpellings keys) {
  return ParseOptional<std::int64_t>(object, keys);
}

Result<std::optional<UserPackPreferences>> parsePackPreferencesFromRawMap(const Json& object) {
  UserPackPreferences pack;
  if (auto st = ParseFields(object, PackFields(), pack); !st) {
    return Fail(st.error());
  }
  // An object whose known fields are all missing or null, such as {"part_spacing": null}, gives
  // none instead of an empty part.
  if (!AnySet(pack, PackFields())) {
    return std::optional<UserPackPreferences>();
  }
  return std::optional<UserPackPreferences>(std::move(pack));
}

Result<std::optional<UserFeaturePreferences>> parseFeaturePreferencesFromRawMap(const Json& object) {
  UserFeaturePreferences f;
  // The lead maps are read before the scalars, so their errors are reported first.
  auto in = ParseLeadMap(object, "lead_in_by_type", "leadInByType", normalizeLeadInPatch);
  if (!in) {
    return Fail(in.error());
  }
  f.LeadInByType = std::move(*in);
  auto out = ParseLeadMap(object, "lead_out_by_type", "leadOutByType", normalizeLeadOutPatch);
  if (!out) {
    return Fail(out.error());
  }
  f.LeadOutByType = std::move(*out);
  if (auto st = ParseFields(object, FeatureFields(), f); !st) {
    return Fail(st.error());
  }
  // Wrapped before the test because isFeaturesEmpty takes the optional, and it must see the lead
  // maps as well as the scalars.
  std::optional<UserFeaturePreferences> part(std::move(f));
  if (isFeaturesEmpty(part)) {
    part.reset();
  }
  return part;
}

Result<UserPreferences> parseUserPreferencesFromRawMap(const Json& object) {
  UserPreferences p;
  // Null and other non-objects give an empty record here without an error; callers that want an
  // error must check the kind first. Unknown member names are ignored too, since only table keys
  // are looked up.
  if (!object.is_object() || object.empty()) {
    return p;
  }
  if (auto st = ParseFields(object, TopFields(), p); !st) {
    return Fail(st.error());
  }
  // Read strictly, so an updated_at that is not a string fails the whole record, although a merge
  // never takes the value.
  auto updated = parseOptionalString(object, {"updated_at", "updatedAt"});
  if (!updated) {
    return Fail(updated.error());
  }
  p.UpdatedAt = std::move(*updated);
  // A null part is treated like a missing one and leaves the stored part alone; removal goes
  // through the "pack" or "features" clear key.
  if (auto it = object.find("pack"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("pack must be a JSON object");
    }
    auto pack = parsePackPreferencesFromRawMap(*it);
    if (!pack) {
      return Fail(pack.error());
    }
    p.Pack = std::move(*pack);
  }
  if (auto it = object.find("features"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("features must be a JSON object");
    }
    auto features = parseFeaturePreferencesFromRawMap(*it);
    if (!features) {
      return Fail(features.error());
    }
    p.Features = std::move(*features);
  }
  return p;
}

namespace {

// Numbers within what a shop can mean (vexoapi/value_ranges.h).
Status CheckPreferenceRanges(const UserPreferences& p) {
  using Q = vexoapi::ShopQuantity;
  std::vector<std::tuple<std::string_view, std::optional<double>, Q>> values = {
      {"amperage", p.Amperage, Q::kAmperage},
      {"part_label_height_mm", p.PartLabelHeightMm, Q::kCutSizeMm},
  };
  if (p.Pack) {
    values.insert(values.end(), {{"part_spacing", p.Pack->PartSpacing, Q::kCutSizeMm},
                                 {"rotary_tube_length_mm", p.Pack->RotaryTubeLengthMm, Q::kLengthMm},
                                 {"flat_sheet_length_mm", p.Pack->FlatSheetLengthMm, Q::kLengthMm},
                                 {"flat_sheet_width_mm", p.Pack->FlatSheetWidthMm, Q::kLengthMm}});
  }
  if (p.Features) {
    const auto& f = *p.Features;
    // The count is converted because the list holds optional doubles; an absent count stays absent
    // and is skipped in the loop below.
    std::optional<double> tabs;
    if (f.TabsCount) {
      tabs = static_cast<double>(*f.TabsCount);
    }
    values.insert(values.end(), {{"early_torch_out_mm", f.EarlyTorchOutMm, Q::kCutSizeMm},
                                 {"corner_loop_radius_mm", f.CornerLoopRadiusMm, Q::kCutSizeMm},
                                 {"tabs_count", tabs, Q::kCount},
                                 {"tabs_width_mm", f.TabsWidthMm, Q::kCutSizeMm}});
  }
  for (const auto& [key, value, kind] : values) {
    if (!value) {
      continue;
    }
    // Only the first problem is reported, in list order: top-level values, then pack, then
    // features.
    if (auto problem = vexoapi::ShopValueProblem(key, *value, kind)) {
      return Fail(validationErrorOf("preference", *problem));
    }
  }
  return {};
}

}  // namespace

Status validateAndNormalizeUserPreferences(UserPreferences& p) {
  // Ranges come first, before anything is changed. The enumerated fields below are rewritten one
  // by one, so a later failure leaves the earlier ones already in stored form.
  if (auto st = CheckPreferenceRanges(p); !st) {
    return st;
  }
  if (auto st = NormalizeEnum(p.PartLabelScribeMode, true, partLabelScribeModes(),
                              [](const std::string& q) {
                                return "invalid part_label_scribe_mode " + q + " (expected 'mark' or 'plasma_mark')";
                              });
      !st) {
    return st;
  }
  if (p.Features) {
    if (auto st = NormalizeEnum(p.Features->RoundBevelMode, true, roundBevelModes(),
                                [](const std::string& q) {
                                  return "invalid round_bevel_mode " + q +
                                         " (expected 'none', 'zero_bevel', or 'eccentric')";
                                });
        !st) {
      return st;
    }
  }
  if (auto st = NormalizeEnum(p.DefaultSmartCAMExecutionMode, true, smartCAMExecutionModes(),
                              [](const std::string& q) {
                                return "invalid default_smart_cam_execution_mode " + q +
                                       " (expected 'off', 'advisoryOnly', or 'active')";
                              });
      !st) {
    return st;
  }
  // The last two vocabularies are matched with case, unlike the modes above.
  if (auto st = NormalizeEnum(p.DefaultWeldIntent, false, weldIntents(),
                              [](const std::string& q) { return "invalid default_weld_intent " + q; });
      !st) {
    return st;
  }
  if (auto st = NormalizeEnum(p.DefaultGasMix, false, gasMixes(),
                              [](const std::string& q) { return "invalid default_gas_mix " + q; });
      !st) {
    return st;
  }
  // A blank round_bevel_mode was just turned into absent and may have been the only value of the
  // part. Pack needs no such step, as nothing here changes it.
  if (isFeaturesEmpty(p.Features)) {
    p.Features.reset();
  }
  return {};
}

bool isPackEmpty(const std::optional<UserPackPreferences>& p) { return !p || !AnySet(*p, PackFields()); }

bool isFeaturesEmpty(const std::optional<UserFeaturePreferences>& f) {
  // A lead map counts as content as soon as it has a type, even one with an empty entry.
  return !f || (f->LeadInByType.empty() && f->LeadOutByType.empty() && !AnySet(*f, FeatureFields()));
}

std::optional<std::string> extractClearFeatureType(std::string_view key, KeySpellings prefixes) {
  for (std::string_view prefix : prefixes) {
    // The key must be longer than the prefix, so "features.lead_in_by_type." names no type.
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) {
      continue;
    }
    std::string_view type = key.substr(prefix.size());
    // "features.lead_in_by_type.hole" gives "hole", but "features.lead_in_by_type.hole.x" gives
    // nothing: single keys inside a lead entry cannot be cleared this way.
    if (type.find('.') != std::string_view::npos) {
      continue;
    }
    return std::string(type);
  }
  return std::nullopt;
}

void applyClearKeys(UserPreferences& p, const std::vector<std::string>& keys) {
  const auto& vocab = ClearVocabulary();
  for (const std::string& raw : keys) {
    std::string_view key = base::TrimSpace(raw);
    if (key.empty()) {
      continue;
    }
    // Exact keys go first, then the two lead prefixes; a key that matches none falls through
    // without effect. Matching is case-sensitive after trimming.
    if (auto it = vocab.find(key); it != vocab.end()) {
      it->second(p);
    } else if (auto type = extractClearFeatureType(key, {"features.lead_in_by_type.", "features.leadInByType."})) {
      if (p.Features) {
        p.Features->LeadInByType.erase(*type);
      }
    } else if (auto type = extractClearFeatureType(key, {"features.lead_out_by_type.", "features.leadOutByType."})) {
      if (p.Features) {
        p.Features->LeadOutByType.erase(*type);
      }
    }
    // Runs after each key, so clearing the only field of pack removes pack itself.
    DropEmptyParts(p);
  }
}

// Does not drop a part left empty; mergeUserPreferences does that once both parts are merged.
void mergeFeaturePreferences(UserFeaturePreferences& stored, const UserFeaturePreferences& patch) {
  MergeLeadMap(stored.LeadInByType, patch.LeadInByType, normalizeLeadInPatch);
  MergeLeadMap(stored.LeadOutByType, patch.LeadOutByType, normalizeLeadOutPatch);
  MergeFields(stored, patch, FeatureFields());
}

void mergeUserPreferences(UserPreferences& stored, const UserPreferences& patch) {
  MergeFields(stored, patch, TopFields());
  // A false result also proves that patch.Pack has a value, which the dereference below needs. An
  // empty patch part must not create a stored one.
  if (!isPackEmpty(patch.Pack)) {
    if (!stored.Pack) {
      stored.Pack.emplace();
    }
    MergeFields(*stored.Pack, *patch.Pack, PackFields());
  }
  if (!isFeaturesEmpty(patch.Features)) {
    if (!stored.Features) {
      stored.Features.emplace();
    }
    mergeFeaturePreferences(*stored.Features, *patch.Features);
  }
  // A features patch such as {"lead_in_by_type": {"hole": {}}} passes the test above and may
  // create a stored part that receives nothing; it is removed again here.
  DropEmptyParts(stored);
}

LeadPatchMap normalizeLeadInPatch(const LeadPatchMap& m) { return vexoapi::NormalizeLeadInPatch(m); }

LeadPatchMap normalizeLeadOutPatch(const LeadPatchMap& m) { return vexoapi::NormalizeLeadOutPatch(m); }

}  // namespace spindrake::shopconfig
