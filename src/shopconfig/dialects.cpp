/*
 * Turns the embedded dialect document into a catalog of field specs, then uses those specs to
 * bring loosely typed setting values into canonical form. On first use getDialectSpecsCatalog
 * loads the document, which is decoded, checked word by word and indexed by key; later calls share
 * that one read-only catalog. The indexes hold pointers into the catalog's own field lists, so
 * those lists must not change once indexing has begun. For a single setting, a spec is found by
 * key, normalizeFieldValue picks the rule from the spec's kind, and writeField stores a value
 * under the spellings the emit mode asks for.
 */
#include "shopconfig/dialects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "assets/assets.h"
#include "base/gofmt.h"
#include "base/strconv.h"
#include "base/text_space.h"

namespace spindrake::shopconfig {

using base::Error;
using base::Fail;
using base::Json;
using base::Quote;
using base::Result;
using base::Status;

namespace {

// writeField treats a mode other than "dual" and "snake_only" as camel, so this list is what stops
// a misspelt mode from passing silently.
constexpr std::array<std::string_view, 3> kEmitModes = {"dual", "camel_only", "snake_only"};
// Apart from "passthrough", these words each have a branch in normalizeFieldValue. A kind added
// here without a branch there would be accepted and then leave values unchanged.
constexpr std::array<std::string_view, 10> kKinds = {
    "passthrough",          "enum",         "m_code", "clamped_int", "clamped_float", "bool_default",
    "bool_coerce_passthrough", "string_trim", "string_trim_nil_empty", "post_options_map"};
// A field with no form handling has to say "none"; an empty word is not in the list and fails
// validation.
constexpr std::array<std::string_view, 12> kFormKinds = {
    "none",         "int",           "float",    "string",      "enum",              "m_code",
    "clamped_int",  "clamped_float", "checkbox", "bool_direct", "json_post_options", "json_keep_out_zones"};

// The match is exact and case-sensitive, so "Dual" is not accepted for "dual".
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Changes A to Z only, independent of the locale. Bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Letters outside ASCII have to match byte for byte, since only A to Z are folded.
bool EqualFoldASCII(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// Empty text gives false, so callers need no separate check before treating the text as a number.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Decoding the document. A value of the wrong JSON type fails the whole
// decode, as a typed decoder would; null counts as absent.

const char* JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeMismatch(const Json& got, std::string_view where, std::string_view want) {
  return base::Errorf("cannot unmarshal {} into {} of type {}", JsonTypeName(got), where, want);
}

// The result points into obj and is valid only while obj lives. Null and absent both give nullptr,
// which lets the readers below treat them alike.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

// An absent key leaves out untouched, so whatever default the caller's struct holds survives.
Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "string"));
  }
  out = v->get<std::string>();
  return {};
}

// Keeps an absent text apart from an empty one: no key leaves out unset, while "" sets it to an
// empty string. The local copy means out is assigned only after a successful read.
Status ReadOptString(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  if (Member(obj, key) == nullptr) {
    return {};
  }
  std::string s;
  if (auto st = ReadString(obj, key, s); !st) {
    return st;
  }
  out = std::move(s);
  return {};
}

Status ReadBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_boolean()) {
    return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "bool"));
  }
  out = v->get<bool>();
  return {};
}

// Accepts whole numbers that fit int64. A number held as floating point, such as 3.0, is refused
// even though its value is whole.
Status ReadInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below. Without that, 9223372036854775808 would be converted to a wrong signed
  // value instead of being refused.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "int64"));
}

// Integers are accepted too, so a limit may be written as 5 or 5.0.
Status ReadFloat(const Json& obj, std::string_view key, std::optional<double>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_number()) {
    return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "float64"));
  }
  out = v->get<double>();
  return {};
}

// Appends to out. A null list counts as absent, but a null inside the list is a type error.
// Elements read before a failure stay in out, so the caller must discard its target on error.
Status ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_array()) {
    return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "[]string"));
  }
  for (const Json& e : *v) {
    if (!e.is_string()) {
      return Fail(TypeMismatch(e, fmt::format("field {}", Quote(key)), "string"));
    }
    out.push_back(e.get<std::string>());
  }
  return {};
}

Status DecodeFieldSpec(const Json& j, AdvancedFieldSpec& f) {
  if (!j.is_object()) {
    return Fail(TypeMismatch(j, "field spec", "object"));
  }
  std::optional<bool> npd;
  std::optional<bool> trim;
  // The first failure sticks: each later line sees a failed st and passes it on without reading.
  // The order of the lines therefore decides which error is reported when several members are
  // wrong.
  Status st;
  st = st ? ReadString(j, "camel_key", f.CamelKey) : st;
  st = st ? ReadString(j, "snake_key", f.SnakeKey) : st;
  st = st ? ReadStringList(j, "aliases", f.Aliases) : st;
  st = st ? ReadString(j, "emit", f.Emit) : st;
  st = st ? ReadStringList(j, "extra_emit_keys", f.ExtraEmitKeys) : st;
  st = st ? ReadString(j, "kind", f.Kind) : st;
  st = st ? ReadBool(j, "default_bool", f.DefaultBool) : st;
  st = st ? ReadInt(j, "default_int", f.DefaultInt) : st;
  st = st ? ReadInt(j, "min_int", f.MinInt) : st;
  st = st ? ReadInt(j, "max_int", f.MaxInt) : st;
  st = st ? ReadFloat(j, "default_float", f.DefaultFloat) : st;
  st = st ? ReadFloat(j, "min_float", f.MinFloat) : st;
  st = st ? ReadFloat(j, "max_float", f.MaxFloat) : st;
  st = st ? ReadBool(j, "non_positive_uses_default", npd) : st;
  st = st ? ReadOptString(j, "default_string", f.DefaultString) : st;
  st = st ? ReadStringList(j, "allowed_values", f.AllowedValues) : st;
  if (st) {
    // Alias keys are stored as written, while normalizeEnumBySpec looks them up with lower-cased
    // text, so the document should spell them in lower case.
    if (const Json* aliases = Member(j, "value_aliases")) {
      if (!aliases->is_object()) {
        return Fail(TypeMismatch(*aliases, "field \"value_aliases\"", "map[string]string"));
      }
      for (const auto& [k, v] : aliases->items()) {
        if (!v.is_string()) {
          return Fail(TypeMismatch(v, "field \"value_aliases\"", "string"));
        }
        f.ValueAliases[k] = v.get<std::string>();
      }
    }
  }
  st = st ? ReadString(j, "form_kind", f.FormKind) : st;
  st = st ? ReadString(j, "form_trigger", f.FormTrigger) : st;
  st = st ? ReadString(j, "form_emit", f.FormEmit) : st;
  st = st ? ReadBool(j, "form_trim", trim) : st;
  // These two flags are plain bools in the spec, so the optionals serve only to read them and an
  // absent flag becomes false.
  f.NonPositiveUsesDefault = npd.value_or(false);
  f.FormTrim = trim.value_or(false);
  return st;
}

Status DecodeFieldList(const Json& obj, std::string_view key, std::vector<AdvancedFieldSpec>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_array()) {
    return Fail(TypeMismatch(*v, fmt::format("field {}", Quote(key)), "array"));
  }
  // A spec joins the list only once it has decoded completely. The first bad element ends the
  // whole list.
  for (const Json& e : *v) {
    AdvancedFieldSpec f;
    if (auto st = DecodeFieldSpec(e, f); !st) {
      return st;
    }
    out.push_back(std::move(f));
  }
  return {};
}

Status DecodeCatalog(const Json& doc, DialectSpecsCatalog& cat) {
  if (!doc.is_object()) {
    return Fail(TypeMismatch(doc, "dialect specs catalog", "object"));
  }
  if (const Json* v = Member(doc, "schema_version")) {
    // The version must be held as an unsigned integer of at most 4294967295; -1 and 1.0 are both
    // refused.
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return Fail(TypeMismatch(*v, "field \"schema_version\"", "uint32"));
    }
    cat.SchemaVersion = static_cast<uint32_t>(v->get<uint64_t>());
  }
  if (const Json* dialects = Member(doc, "dialects")) {
    if (!dialects->is_object()) {
      return Fail(TypeMismatch(*dialects, "field \"dialects\"", "object"));
    }
    for (const auto& [key, dj] : dialects->items()) {
      if (!dj.is_object()) {
        return Fail(TypeMismatch(dj, fmt::format("dialect {}", Quote(key)), "object"));
      }
      DialectSpec d;
      Status st;
      st = st ? ReadString(dj, "id", d.ID) : st;
      st = st ? ReadString(dj, "display_name", d.DisplayName) : st;
      st = st ? ReadStringList(dj, "aliases", d.Aliases) : st;
      st = st ? DecodeFieldList(dj, "fields", d.Fields) : st;
      if (!st) {
        return st;
      }
      cat.Dialects.emplace(key, std::move(d));
    }
  }
  return DecodeFieldList(doc, "shared_fields", cat.SharedFields);
}

// Stores the address of f, so f must be the element inside the catalog, not a copy. A later field
// with the same key replaces the earlier one in both maps, while allFields keeps the two.
void Index(DialectSpecsCatalog& cat, const AdvancedFieldSpec& f) {
  cat.allFields.push_back(&f);
  cat.byCamel[f.CamelKey] = &f;
  cat.byKey[f.CamelKey] = &f;
  cat.byKey[f.SnakeKey] = &f;
  for (const auto& a : f.Aliases) {
    cat.byKey[a] = &f;
  }
}

}  // namespace

const AdvancedFieldSpec* DialectSpecsCatalog::FindCamel(std::string_view camel) const {
  auto it = byCamel.find(camel);
  return it == byCamel.end() ? nullptr : it->second;
}

// Takes the camel key, the snake key or an alias, whereas FindCamel knows the camel key alone. An
// unknown key gives nullptr.
const AdvancedFieldSpec* DialectSpecsCatalog::FindKey(std::string_view key) const {
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

std::string_view embeddedDialectSpecsJSON() {
  auto bytes = assets::EmbeddedDataFile("data/dialect_specs.json");
  if (!bytes) {
    // Only a broken build gets here: the file is packed with the program.
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    std::abort();
  }
  return *bytes;
}

// Checks the vocabulary only and reports the first unknown word. Numeric limits are not compared
// here.
Status validateFieldSpec(const AdvancedFieldSpec& spec) {
  if (!OneOf(kEmitModes, spec.Emit)) {
    return Fail(base::Errorf("dialect_specs.json: field {} has unknown emit mode {}", Quote(spec.CamelKey),
                             Quote(spec.Emit)));
  }
  // form_emit is optional, so empty text passes; emit has no such exception.
  if (!spec.FormEmit.empty() && !OneOf(kEmitModes, spec.FormEmit)) {
    return Fail(base::Errorf("dialect_specs.json: field {} has unknown form_emit {}", Quote(spec.CamelKey),
                             Quote(spec.FormEmit)));
  }
  if (!OneOf(kKinds, spec.Kind)) {
    return Fail(
        base::Errorf("dialect_specs.json: field {} has unknown kind {}", Quote(spec.CamelKey), Quote(spec.Kind)));
  }
  if (!OneOf(kFormKinds, spec.FormKind)) {
    return Fail(base::Errorf("dialect_specs.json: field {} has unknown form_kind {}", Quote(spec.CamelKey),
                             Quote(spec.FormKind)));
  }
  return {};
}

Result<std::unique_ptr<DialectSpecsCatalog>> loadDialectSpecsCatalog(std::string_view document) {
  // The catalog sits on the heap and is filled completely before Index takes addresses, so handing
  // on the unique_ptr moves no field and leaves the index pointers valid.
  auto cat = std::make_unique<DialectSpecsCatalog>();
  auto parsed = base::ParseJSON(document);
  if (!parsed) {
    return Fail(base::Errorf("failed to decode embedded dialect_specs.json: {}", parsed.error().message()));
  }
  const Json& doc = *parsed;
  if (auto st = DecodeCatalog(doc, *cat); !st) {
    return Fail(base::Errorf("failed to decode embedded dialect_specs.json: {}", st.error().message()));
  }
  // Valid JSON can still lack the needed content: a bare {} decodes without error, so the version
  // and the dialects are checked separately.
  if (cat->SchemaVersion == 0 || cat->Dialects.empty()) {
    return Fail("embedded dialect_specs.json is empty or missing schema_version/dialects");
  }
  // Shared fields are indexed first so that a dialect's field with the same key takes over in the
  // lookups. Swapping the two loops would reverse that.
  for (const auto& f : cat->SharedFields) {
    if (auto st = validateFieldSpec(f); !st) {
      return Fail(st.error());
    }
    Index(*cat, f);
  }
  // Both loops bind by reference because Index keeps the address; a copied loop variable would
  // leave dangling pointers.
  for (const auto& [key, d] : cat->Dialects) {
    for (const auto& f : d.Fields) {
      if (auto st = validateFieldSpec(f); !st) {
        return Fail(st.error());
      }
      Index(*cat, f);
    }
  }
  return cat;
}

const DialectSpecsCatalog& getDialectSpecsCatalog() {
  // A function-local static is initialised once even when several threads arrive together. The
  // released pointer is never deleted, so references to the catalog and its specs remain valid
  // until the process ends.
  static const DialectSpecsCatalog* catalog = [] {
    auto loaded = loadDialectSpecsCatalog(embeddedDialectSpecsJSON());
    if (!loaded) {
      // Only a defect of the built-in document gets here.
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      std::abort();
    }
    return loaded->release();
  }();
  return *catalog;
}

// The mode comes from the argument and spec.Emit is not read, so the caller decides which of the
// spec's modes applies. Existing values under the written keys are replaced.
void writeField(Json& out, const AdvancedFieldSpec& spec, std::string_view emit, const Json& value) {
  if (emit == "dual") {
    out[spec.CamelKey] = value;
    out[spec.SnakeKey] = value;
  } else if (emit == "snake_only") {
    out[spec.SnakeKey] = value;
  } else {
    out[spec.CamelKey] = value;
  }
  // The extra keys are written in all modes, in addition to the camel or snake spelling.
  for (const auto& k : spec.ExtraEmitKeys) {
    out[k] = value;
  }
}

// The second member tells whether the value was understood; the first means nothing when it is
// false. " ON " gives {true, true} and "yes" gives {false, false}. The number 2 counts as true,
// but the text "2" is not recognised.
std::pair<bool, bool> parseBoolValue(const Json& value) {
  if (value.is_boolean()) {
    return {value.get<bool>(), true};
  }
  if (value.is_number_integer()) {
    return {value.is_number_unsigned() ? value.get<uint64_t>() != 0 : value.get<int64_t>() != 0, true};
  }
  if (value.is_number_float()) {
    return {value.get<double>() != 0, true};
  }
  if (value.is_string()) {
    std::string t = AsciiLower(base::TrimSpace(value.get_ref<const std::string&>()));
    if (t == "true" || t == "on" || t == "1") {
      return {true, true};
    }
    if (t == "false" || t == "off" || t == "0") {
      return {false, true};
    }
  }
  return {false, false};
}

// Succeeds for numbers and numeric text, so " 2.5 " gives 2.5; bools and null fail. Finiteness is
// not checked here, which normalizeClampedFloatBySpec does for itself.
std::pair<double, bool> parseFloatValue(const Json& value) {
  if (value.is_string()) {
    auto f = base::ParseFloat(base::TrimSpace(value.get_ref<const std::string&>()));
    if (!f) {
      return {0, false};
    }
    return {*f, true};
  }
  if (value.is_number()) {
    return {value.get<double>(), true};
  }
  return {0, false};
}

std::string normalizeEnumBySpec(const Json& value, const AdvancedFieldSpec& spec) {
  const std::string fallback = spec.DefaultString.value_or("");
  if (!value.is_string()) {
    return fallback;
  }
  std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
  // Aliases are tried before the allowed values, and their target is returned without being
  // compared with that list.
  if (auto it = spec.ValueAliases.find(AsciiLower(t)); it != spec.ValueAliases.end()) {
    return it->second;
  }
  // Returns the spelling from the spec, not the input: with "minX" allowed, " MINX " becomes
  // "minX".
  for (const auto& allowed : spec.AllowedValues) {
    if (EqualFoldASCII(allowed, t)) {
      return allowed;
    }
  }
  return fallback;
}

// Unusable input gives def exactly as passed, without clamping it. With def 2, min 1 and max 64,
// the value 7.9 gives 7, 100 gives 64, 0 gives 1 and "abc" gives 2.
int64_t normalizeClampedInt(const Json& value, int64_t def, int64_t min, int64_t max) {
  int64_t n = 0;
  // Returns a finished answer, or nullopt after putting the truncated number in out for the final
  // clamp.
  auto fromFloat = [&](double f, int64_t& out) -> std::optional<int64_t> {
    if (!std::isfinite(f)) {
      return def;
    }
    // The limits are compared as doubles before the cast, because converting a double outside the
    // int64 range is undefined behaviour. A value like 1e30 therefore never reaches the cast.
    if (f <= static_cast<double>(min)) {
      return min;
    }
    if (f >= static_cast<double>(max)) {
      return max;
    }
    out = static_cast<int64_t>(std::trunc(f));
    return std::nullopt;
  };
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Values above the int64 maximum are held at that maximum, so they clamp to the upper limit
    // instead of turning negative.
    n = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_number_float()) {
    if (auto done = fromFloat(value.get<double>(), n)) {
      return *done;
    }
  } else if (value.is_string()) {
    std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
    // Integer parsing comes first because a double cannot hold every integer above 2^53 exactly.
    // Text such as "7.9" falls through to the float path.
    if (auto i = base::ParseInt(t)) {
      n = *i;
    } else if (auto f = base::ParseFloat(t); f && std::isfinite(*f)) {
      if (auto done = fromFloat(*f, n)) {
        return *done;
      }
    } else {
      return def;
    }
  } else {
    return def;
  }
  // std::clamp is undefined when the lower limit exceeds the upper, so max is raised to min first.
  // For an integer with min 5 and max 0, the result is 5.
  return std::clamp(n, min, std::max(min, max));
}

double normalizeClampedFloatBySpec(const Json& value, const AdvancedFieldSpec& spec) {
  const double d = spec.DefaultFloat.value_or(0);
  auto [v, ok] = parseFloatValue(value);
  // The non-positive test comes before the limits. With a default of 3 and a minimum of 0.5, zero
  // gives 3 when the flag is set and 0.5 when it is not. The default itself is not clamped.
  if (!ok || !std::isfinite(v) || (spec.NonPositiveUsesDefault && v <= 0)) {
    return d;
  }
  // An absent limit means no limit on that side, unlike clamped_int, where it counts as 0.
  if (spec.MinFloat && v < *spec.MinFloat) {
    return *spec.MinFloat;
  }
  if (spec.MaxFloat && v > *spec.MaxFloat) {
    return *spec.MaxFloat;
  }
  return v;
}

// Produces "M" followed by digits, or the fallback unchanged. 5, 5.0, "5" and "m5" all give "M5";
// -1, 5.5 and "M5.5" give the fallback.
std::string normalizeMCode(const Json& value, std::string_view fallback) {
  if (value.is_number_unsigned()) {
    return fmt::format("M{}", value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    return n >= 0 ? fmt::format("M{}", n) : std::string(fallback);
  }
  if (value.is_number_float()) {
    double f = value.get<double>();
    if (std::isfinite(f) && f >= 0 && std::trunc(f) == f) {
      return fmt::format("M{:.0f}", f);
    }
    return std::string(fallback);
  }
  if (value.is_string()) {
    std::string t = AsciiUpper(base::TrimSpace(value.get_ref<const std::string&>()));
    if (t.empty()) {
      return std::string(fallback);
    }
    // Digits from text are kept as typed, so "05" becomes "M05" while the number 5 becomes "M5".
    if (AllDigits(t)) {
      return "M" + t;
    }
    if (t.size() >= 2 && t[0] == 'M' && AllDigits(std::string_view(t).substr(1))) {
      return t;
    }
  }
  return std::string(fallback);
}

std::string normalizeRotaryChuckLocation(const Json& value) {
  const AdvancedFieldSpec* spec = getDialectSpecsCatalog().FindCamel("rotaryChuckLocation");
  if (spec == nullptr) {
    // Used only when the catalog has no such field; otherwise unusable input gets the default from
    // the spec.
    return "minX";
  }
  return normalizeEnumBySpec(value, *spec);
}

int64_t normalizeMach4THCInhibitPin(const Json& value, bool warp9) {
  if (!warp9) {
    return normalizeClampedInt(value, 2, 1, 64);
  }
  // The Warp9 TMC3in1 takes its inhibit signal on pin 4; the standard ESS
  // default pin 2 is moved there.
  int64_t p = normalizeClampedInt(value, 4, 1, 64);
  // The test follows the clamping, so 2 and "2" both become 4. Other pins in 1 to 64 are kept, and
  // unreadable input already has 4 as its default.
  return p == 2 ? 4 : p;
}

// The second member tells whether there is a value to use; on false the first is just null. The
// kind is expected to have passed validateFieldSpec, since an unknown one would be treated as
// passthrough.
std::pair<Json, bool> normalizeFieldValue(const Json& value, const AdvancedFieldSpec& spec, bool warp9) {
  // These overrides must precede the kind branches, which would otherwise apply the spec's general
  // defaults and limits to the same fields.
  if (warp9) {
    if (spec.CamelKey == "mach4THCInhibitPin") {
      return {Json(normalizeMach4THCInhibitPin(value, true)), true};
    }
    if (spec.CamelKey == "mach4EmitM2020WorkZSync" || spec.CamelKey == "mach4THCInhibitActiveLow") {
      auto [b, ok] = parseBoolValue(value);
      // An explicit false is respected; only a value that cannot be read as a bool becomes true,
      // whatever default_bool says.
      return {Json(ok ? b : true), true};
    }
  }
  const std::string& kind = spec.Kind;
  if (kind == "enum") {
    return {Json(normalizeEnumBySpec(value, spec)), true};
  }
  if (kind == "m_code") {
    return {Json(normalizeMCode(value, spec.DefaultString.value_or(""))), true};
  }
  if (kind == "clamped_int") {
    // Absent limits count as 0 here, so a spec of this kind needs both min_int and max_int for a
    // useful range.
    return {Json(normalizeClampedInt(value, spec.DefaultInt.value_or(0), spec.MinInt.value_or(0),
                                     spec.MaxInt.value_or(0))),
            true};
  }
  if (kind == "clamped_float") {
    return {Json(normalizeClampedFloatBySpec(value, spec)), true};
  }
  if (kind == "bool_default") {
    auto [b, ok] = parseBoolValue(value);
    return {Json(ok ? b : spec.DefaultBool.value_or(false)), true};
  }
  if (kind == "bool_coerce_passthrough") {
    auto [b, ok] = parseBoolValue(value);
    // Unrecognised values are kept as they came: "off" becomes false, but "yes" stays the text
    // "yes".
    return {ok ? Json(b) : value, true};
  }
  if (kind == "string_trim") {
    if (value.is_string()) {
      return {Json(std::string(base::TrimSpace(value.get_ref<const std::string&>()))), true};
    }
    return {value, true};
  }
  if (kind == "string_trim_nil_empty") {
    // Null becomes empty text here, whereas string_trim leaves null as it is. Numbers and other
    // types pass unchanged in both.
    if (value.is_null()) {
      return {Json(""), true};
    }
    if (value.is_string()) {
      return {Json(std::string(base::TrimSpace(value.get_ref<const std::string&>()))), true};
    }
    return {value, true};
  }
  if (kind == "post_options_map") {
    if (value.is_object()) {
      return {clonePostOptionsMap(value), true};
    }
    // The one case that yields no value: something other than an object cannot be turned into an
    // options map.
    return {Json(), false};
  }
  return {value, true};
}

// Builds a flat copy with trimmed keys and scalar values. {" a ": 1, "b": null, "c": [2]} gives
// {"a": 1}, and a non-object gives an empty object.
Json clonePostOptionsMap(const Json& map) {
  Json out = Json::object();
  if (!map.is_object()) {
    return out;
  }
  // Keys are visited in byte order; when two keys trim to the same text the
  // later one wins.
  for (const auto& [key, v] : map.items()) {
    std::string k(base::TrimSpace(key));
    if (k.empty()) {
      continue;
    }
    // Nulls, arrays and nested objects are dropped. A dropped value does not erase an earlier one
    // stored under the same trimmed key.
    if (v.is_boolean() || v.is_string() || v.is_number()) {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace spindrake::shopconfig
