#pragma once
// The machine advanced-settings dialect catalogue: which advanced settings
// the server normalises, under which keys they are read and written, and the
// rules for their values. The document is data/dialect_specs.json, compiled
// into the program; it is decoded and checked once, on first use.
//
// Values are loose JSON values (what JSON decoding and form parsing give).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::shopconfig {

// One field spec of the document. Absent optional keys stay unset: for the
// defaults and bounds an absent key and a present false or 0 differ.
struct AdvancedFieldSpec {
  std::string CamelKey;
  std::string SnakeKey;
  std::vector<std::string> Aliases;
  std::string Emit;  // "dual", "camel_only" or "snake_only"
  std::vector<std::string> ExtraEmitKeys;
  std::string Kind;
  std::optional<bool> DefaultBool;
  std::optional<int64_t> DefaultInt;
  std::optional<int64_t> MinInt;
  std::optional<int64_t> MaxInt;
  std::optional<double> DefaultFloat;
  std::optional<double> MinFloat;
  std::optional<double> MaxFloat;
  bool NonPositiveUsesDefault = false;
  std::optional<std::string> DefaultString;
  std::vector<std::string> AllowedValues;
  std::map<std::string, std::string> ValueAliases;  // lower-case spelling -> canonical
  std::string FormKind;
  std::string FormTrigger;  // "has", or anything else meaning non-empty
  std::string FormEmit;     // replaces Emit for values read from a form
  bool FormTrim = false;
};

struct DialectSpec {
  std::string ID;
  std::string DisplayName;
  std::vector<std::string> Aliases;
  std::vector<AdvancedFieldSpec> Fields;
};

// The decoded document with its indexes. Index entries point into the
// document's own specs, so the catalogue is not copied once built.
struct DialectSpecsCatalog {
  uint32_t SchemaVersion = 0;
  std::map<std::string, DialectSpec> Dialects;
  std::vector<AdvancedFieldSpec> SharedFields;

  // Shared fields in document order, then each dialect's fields.
  std::vector<const AdvancedFieldSpec*> allFields;
  std::map<std::string, const AdvancedFieldSpec*, std::less<>> byCamel;
  // Camel key, snake key and every alias.
  std::map<std::string, const AdvancedFieldSpec*, std::less<>> byKey;

  DialectSpecsCatalog() = default;
  DialectSpecsCatalog(const DialectSpecsCatalog&) = delete;
  DialectSpecsCatalog& operator=(const DialectSpecsCatalog&) = delete;
  DialectSpecsCatalog(DialectSpecsCatalog&&) = default;
  DialectSpecsCatalog& operator=(DialectSpecsCatalog&&) = default;

  const AdvancedFieldSpec* FindCamel(std::string_view camel) const;
  const AdvancedFieldSpec* FindKey(std::string_view key) const;
};

// The built-in catalogue, built on the first call under a once-only guard.
// A defect of the built-in document aborts the process with its message.
const DialectSpecsCatalog& getDialectSpecsCatalog();

// Decodes, checks and indexes a document. The failures carry the loader's
// messages ("failed to decode embedded dialect_specs.json: ...", ...).
base::Result<std::unique_ptr<DialectSpecsCatalog>> loadDialectSpecsCatalog(std::string_view document);
// The embedded document's text.
std::string_view embeddedDialectSpecsJSON();

base::Status validateFieldSpec(const AdvancedFieldSpec& spec);

// Writes `value` under the keys of `emit` ("dual": camel and snake;
// "snake_only": snake; anything else: camel), then under every extra key.
void writeField(base::Json& out, const AdvancedFieldSpec& spec, std::string_view emit, const base::Json& value);

// The normalisers. None of them fails: unrecognised input gives the field's
// default or fallback, or passes through, as each says.
std::pair<bool, bool> parseBoolValue(const base::Json& value);    // (value, recognised)
std::pair<double, bool> parseFloatValue(const base::Json& value);  // (value, recognised)
std::string normalizeEnumBySpec(const base::Json& value, const AdvancedFieldSpec& spec);
int64_t normalizeClampedInt(const base::Json& value, int64_t def, int64_t min, int64_t max);
double normalizeClampedFloatBySpec(const base::Json& value, const AdvancedFieldSpec& spec);
std::string normalizeMCode(const base::Json& value, std::string_view fallback);
std::string normalizeRotaryChuckLocation(const base::Json& value);
int64_t normalizeMach4THCInhibitPin(const base::Json& value, bool warp9);
// (value, keep): keep false means nothing is written for the key.
std::pair<base::Json, bool> normalizeFieldValue(const base::Json& value, const AdvancedFieldSpec& spec, bool warp9);
// Trimmed non-empty keys; only boolean, text and number values survive.
base::Json clonePostOptionsMap(const base::Json& map);

}  // namespace spindrake::shopconfig
