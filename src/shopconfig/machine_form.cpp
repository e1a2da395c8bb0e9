/*
 * Builds the advanced settings map either from HTML form fields or from a JSON object, with the
 * dialect catalogue deciding which keys belong to which setting. Both entry points settle the
 * Mach4 THC mode first, because its outcome is passed to the per-field normalisers, then go
 * through the remaining fields and store results with writeField. Warp9 defaults are filled in
 * after that pass, so values the caller sent win over them. Bad JSON in a form field goes to the
 * sink and leaves that field out, while numbers that do not parse are skipped silently.
 */
#include "shopconfig/machine_form.h"

#include <cmath>
#include <vector>

#include "base/form.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::shopconfig {

using base::FormValue;
using base::FormValues;
using base::Json;

namespace {

constexpr std::string_view kWarp9Mode = "warp9_tmc3in1";

bool Present(const FormValues& form, std::string_view key) { return base::hasFormField(form, {key}); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Values read from a form are written with form_emit when the spec sets it.
std::string_view FormEmit(const AdvancedFieldSpec& spec) {
  return spec.FormEmit.empty() ? std::string_view(spec.Emit) : std::string_view(spec.FormEmit);
}

// The order sets precedence: ReadFormField writes each candidate that parses, so an alias beats
// the camel key and the camel key beats the snake key. The views point into spec, which must
// outlive the returned vector.
std::vector<std::string_view> NumberCandidates(const AdvancedFieldSpec& spec) {
  std::vector<std::string_view> keys = {spec.SnakeKey, spec.CamelKey};
  for (const auto& a : spec.Aliases) {
    keys.push_back(a);
  }
  return keys;
}

// Called for values that are neither object nor null, so the default branch stands for the
// integer, unsigned and float types. An object or null passed here would be called a number.
const char* JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

void Report(const DiagSink& sink, std::string_view tag, const base::Error& err) {
  if (sink) {
    sink(tag, err);
  }
}

// Adds the Warp9 defaults where the map has nothing under the camel key.
void AddWarp9Defaults(Json& out) {
  auto add = [&](std::string_view camel, std::string_view snake, const Json& value) {
    // The camel key alone decides. A map holding just the snake spelling gets both keys set to the
    // default, while an explicit null under the camel key counts as present and blocks it.
    if (!out.contains(camel)) {
      out[std::string(camel)] = value;
      out[std::string(snake)] = value;
    }
  };
  add("mach4THCInhibitPin", "mach4_thc_inhibit_pin", Json(4));
  add("mach4THCInhibitActiveLow", "mach4_thc_inhibit_active_low", Json(true));
  add("mach4EmitM2020WorkZSync", "mach4_emit_m2020_work_z_sync", Json(true));
}

void ReadPostOptions(const FormValues& form, const AdvancedFieldSpec& spec, const DiagSink& sink, Json& out) {
  std::string raw;
  // Presence picks the key, not content: a snake field sent empty ends the read at the empty check
  // below, even if the camel field holds JSON.
  if (Present(form, spec.SnakeKey)) {
    raw = FormValue(form, spec.SnakeKey);
  } else if (Present(form, spec.CamelKey)) {
    raw = FormValue(form, spec.CamelKey);
  }
  raw = Trimmed(raw);
  if (raw.empty()) {
    return;
  }
  auto parsed = base::ParseJSON(raw);
  // A JSON null is accepted as "no options": it writes nothing and reports nothing. Arrays,
  // strings, booleans and numbers are reported with their kind.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    base::Error cause = parsed ? base::Errorf("expected a JSON object, got {}", JsonKind(*parsed)) : parsed.error();
    Report(sink, "machines:form_post_options_json",
           base::Wrapf(cause, "invalid {} JSON: {}", spec.SnakeKey));
    return;
  }
  if (parsed->is_object()) {
    writeField(out, spec, FormEmit(spec), clonePostOptionsMap(*parsed));
  }
}

void ReadKeepOutZones(const FormValues& form, const AdvancedFieldSpec& spec, const DiagSink& sink, Json& out) {
  std::string raw = Trimmed(FormValue(form, spec.SnakeKey));
  // Unlike the post options, a blank snake value falls through to the camel key here.
  if (raw.empty()) {
    raw = Trimmed(FormValue(form, spec.CamelKey));
  }
  if (raw.empty()) {
    return;
  }
  std::vector<vexoapi::KeepOutZone> zones;
  if (auto st = vexoapi::UnmarshalJSON(raw, zones); !st) {
    Report(sink, "machines:form_keep_out_zones_json",
           base::Wrapf(st.error(), "invalid {} JSON: {}", spec.SnakeKey));
    return;
  }
  // The text is decoded into typed zones and encoded again, so what gets stored is the typed form
  // and not the JSON as it was sent.
  auto value = vexoapi::ToJSONValue(zones);
  if (!value) {
    Report(sink, "machines:form_keep_out_zones_json",
           base::Wrapf(value.error(), "invalid {} JSON: {}", spec.SnakeKey));
    return;
  }
  writeField(out, spec, FormEmit(spec), *value);
}

void ReadFormField(const FormValues& form, const AdvancedFieldSpec& spec, bool warp9, const DiagSink& sink,
                   Json& out) {
  const std::string& fk = spec.FormKind;
  const std::string_view emit = FormEmit(spec);
  if (fk == "int") {
    // Every candidate that parses overwrites the one before: the last wins.
    for (std::string_view key : NumberCandidates(spec)) {
      if (auto n = base::ParseInt(FormValue(form, key))) {
        writeField(out, spec, emit, Json(*n));
      }
    }
  } else if (fk == "float") {
    // Infinity and not-a-number cannot be stored in the machine's JSON.
    for (std::string_view key : NumberCandidates(spec)) {
      if (auto f = base::ParseFloat(FormValue(form, key)); f && std::isfinite(*f)) {
        writeField(out, spec, emit, Json(*f));
      }
    }
  } else if (fk == "enum") {
    if (auto text = formFieldString(form, spec)) {
      writeField(out, spec, emit, Json(normalizeEnumBySpec(Json(*text), spec)));
    }
  } else if (fk == "m_code") {
    if (auto text = formFieldString(form, spec)) {
      writeField(out, spec, emit, Json(normalizeMCode(Json(*text), spec.DefaultString.value_or(""))));
    }
  } else if (fk == "string") {
    if (auto text = formFieldString(form, spec)) {
      writeField(out, spec, emit, Json(*text));
      // Sets the flag whatever an earlier field left there, whereas normalizeAdvancedMap respects
      // an existing value. A field later in the catalogue order can still replace it.
      if (spec.CamelKey == "feedrateMode" && *text == "inverseTimeG93") {
        out["enableG93InverseTime"] = true;
      }
    }
  } else if (fk == "checkbox") {
    // When the checkbox counts as not sent, the key stays absent instead of becoming false.
    if (base::isCheckboxSent(form, spec.SnakeKey, spec.CamelKey)) {
      writeField(out, spec, emit, Json(base::isCheckboxChecked(form, {spec.SnakeKey, spec.CamelKey})));
    }
  } else if (fk == "bool_direct") {
    // Camel is read second and wins if both are present. The comparison is exact, so "True", "yes"
    // and an empty value all store false.
    for (std::string_view key : {std::string_view(spec.SnakeKey), std::string_view(spec.CamelKey)}) {
      if (Present(form, key)) {
        std::string v = FormValue(form, key);
        writeField(out, spec, emit, Json(v == "true" || v == "on" || v == "1"));
      }
    }
  } else if (fk == "clamped_int") {
    if (auto text = formFieldString(form, spec)) {
      // The inhibit pin has its own normaliser, which needs the warp9 flag. For other fields the
      // keep flag in the returned pair is dropped, so a value found in the form is written in any
      // case.
      Json value = spec.CamelKey == "mach4THCInhibitPin"
                       ? Json(normalizeMach4THCInhibitPin(Json(*text), warp9))
                       : normalizeFieldValue(Json(*text), spec, warp9).first;
      writeField(out, spec, emit, value);
    }
  } else if (fk == "clamped_float") {
    if (auto text = formFieldString(form, spec)) {
      writeField(out, spec, emit, Json(normalizeClampedFloatBySpec(Json(*text), spec)));
    }
  } else if (fk == "json_post_options") {
    ReadPostOptions(form, spec, sink, out);
  } else if (fk == "json_keep_out_zones") {
    ReadKeepOutZones(form, spec, sink, out);
  }
}

}  // namespace

std::optional<std::string> formFieldString(const FormValues& form, const AdvancedFieldSpec& spec) {
  for (std::string_view key : {std::string_view(spec.SnakeKey), std::string_view(spec.CamelKey)}) {
    // With "has", an empty snake field returns "" and the camel key is not looked at. Without it,
    // a snake value of two blanks and a camel value of "5" give "5" when FormTrim is set, but the
    // two blanks when it is not.
    if (spec.FormTrigger == "has") {
      if (Present(form, key)) {
        std::string v = FormValue(form, key);
        return spec.FormTrim ? Trimmed(v) : v;
      }
      continue;
    }
    std::string v = FormValue(form, key);
    if (spec.FormTrim) {
      v = Trimmed(v);
    }
    if (!v.empty()) {
      return v;
    }
  }
  return std::nullopt;
}

Json parseMachineFormAdvancedWithDiag(const FormValues& form, const DiagSink& sink) {
  const DialectSpecsCatalog& cat = getDialectSpecsCatalog();
  Json out = Json::object();

  std::string units = Trimmed(FormValue(form, "units"));
  if (units.empty()) {
    units = Trimmed(FormValue(form, "unit"));
  }
  if (!units.empty()) {
    out["units"] = units;
  }

  bool warp9 = false;
  const AdvancedFieldSpec* modeSpec = cat.FindCamel("mach4THCMode");
  if (modeSpec != nullptr) {
    if (auto text = formFieldString(form, *modeSpec)) {
      std::string mode = normalizeEnumBySpec(Json(*text), *modeSpec);
      writeField(out, *modeSpec, FormEmit(*modeSpec), Json(mode));
      warp9 = mode == kWarp9Mode;
    }
  }

  for (const AdvancedFieldSpec* spec : cat.allFields) {
    // The mode was stored above. The test compares addresses, so it relies on FindCamel returning
    // the same object that allFields points to.
    if (spec->FormKind == "none" || spec == modeSpec) {
      continue;
    }
    ReadFormField(form, *spec, warp9, sink, out);
  }

  if (warp9) {
    AddWarp9Defaults(out);
  }
  return out;
}

Json normalizeAdvancedMap(const Json& map) {
  if (!map.is_object()) {
    return Json();
  }
  const DialectSpecsCatalog& cat = getDialectSpecsCatalog();
  Json out = Json::object();

  std::optional<std::string> mode;
  const AdvancedFieldSpec* modeSpec = cat.FindCamel("mach4THCMode");
  if (modeSpec != nullptr) {
    auto camel = map.find(modeSpec->CamelKey);
    auto snake = map.find(modeSpec->SnakeKey);
    // A camel value wins unless it is a blank string. Then the snake value is used, even a blank
    // one, and the blank camel value is normalised just when there is no snake key. So camel " "
    // with snake "x" normalises "x".
    if (camel != map.end() &&
        (!camel->is_string() || !base::TrimSpace(camel->get_ref<const std::string&>()).empty())) {
      mode = normalizeEnumBySpec(*camel, *modeSpec);
    } else if (snake != map.end()) {
      mode = normalizeEnumBySpec(*snake, *modeSpec);
    } else if (camel != map.end()) {
      mode = normalizeEnumBySpec(*camel, *modeSpec);
    }
    if (mode) {
      writeField(out, *modeSpec, "dual", Json(*mode));
    }
  }
  // An unset mode compares unequal to the constant, so a map without a mode key counts as not
  // Warp9.
  const bool warp9 = mode == kWarp9Mode;

  // Entries are visited in key byte order, so when one field comes under
  // several keys the last of them in that order wins.
  for (const auto& [key, value] : map.items()) {
    if (modeSpec != nullptr && (key == modeSpec->CamelKey || key == modeSpec->SnakeKey)) {
      continue;
    }
    const AdvancedFieldSpec* spec = cat.FindKey(key);
    if (spec == nullptr) {
      out[key] = value;
      continue;
    }
    // For a snake_only field the snake key beats the other spellings. Without this skip, an alias
    // sorting after it would overwrite its value.
    if (spec->Emit == "snake_only" && key != spec->SnakeKey && map.contains(spec->SnakeKey)) {
      continue;
    }
    // With both aB and a_b present for one field, aB is visited first ('B' is 0x42, '_' is 0x5F),
    // so a_b has the last word.
    auto [normalized, keep] = normalizeFieldValue(value, *spec, warp9);
    if (keep) {
      writeField(out, *spec, spec->Emit, normalized);
    }
  }

  if (warp9) {
    AddWarp9Defaults(out);
  }
  auto feed = out.find("feedrateMode");
  if (feed != out.end() && feed->is_string() && feed->get_ref<const std::string&>() == "inverseTimeG93") {
    // An explicit false is kept; the flag is filled in just when it is absent or null.
    auto g93 = out.find("enableG93InverseTime");
    if (g93 == out.end() || g93->is_null()) {
      out["enableG93InverseTime"] = true;
    }
  }
  // Folds "unit" into "units". If both came, "units" keeps its value and "unit" is dropped.
  if (out.contains("unit")) {
    if (!out.contains("units")) {
      out["units"] = out["unit"];
    }
    out.erase("unit");
  }
  return out;
}

}  // namespace spindrake::shopconfig
