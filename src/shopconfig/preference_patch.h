#pragma once
// Preference patches: a partial JSON document plus optional clear keys,
// read strictly into a UserPreferences record, validated against the
// vocabulary tables, and merged field by field into the stored record.
// Every key is accepted in its snake_case spelling and one camelCase alias;
// errors always name the snake_case key.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::shopconfig {

// Intake. A null value is an empty object; an object is used unchanged; a
// string is read as JSON text; any other value is written as JSON and read
// back. Anything that is not an object fails with "invalid JSON preferences
// payload: <cause>".
base::Result<base::Json> coercePatchToMap(const base::Json& patch);
// Raw JSON text: blank text and null are an empty object.
base::Result<base::Json> decodeRawPatchBytes(std::string_view bytes);

struct PreferencesPatchParts {
  std::vector<std::string> clearKeys;
  base::Json patch = base::Json::object();
};
// Splits "clear_keys"/"clearKeys" from the preference patch; a
// "preferences" member, when present, is the whole patch.
base::Result<PreferencesPatchParts> extractPreferencesPatchParts(const base::Json& object);

// Strict values: only the JSON kind asked for ("expected number, got string").
base::Result<std::string> parseStrictString(const base::Json& v);
base::Result<bool> parseStrictBool(const base::Json& v);
base::Result<double> parseStrictFloat(const base::Json& v);
base::Result<std::int64_t> parseStrictInt(const base::Json& v);

// The first spelling present with a non-null value decides; a failure reads
// "<first spelling>: <strict error>".
using KeySpellings = std::initializer_list<std::string_view>;
base::Result<std::optional<std::string>> parseOptionalString(const base::Json& object, KeySpellings keys);
base::Result<std::optional<bool>> parseOptionalBool(const base::Json& object, KeySpellings keys);
base::Result<std::optional<double>> parseOptionalFloat(const base::Json& object, KeySpellings keys);
base::Result<std::optional<std::int64_t>> parseOptionalInt(const base::Json& object, KeySpellings keys);

base::Result<vexoapi::UserPreferences> parseUserPreferencesFromRawMap(const base::Json& object);
// None when the part holds no field.
base::Result<std::optional<vexoapi::UserPackPreferences>> parsePackPreferencesFromRawMap(const base::Json& object);
base::Result<std::optional<vexoapi::UserFeaturePreferences>> parseFeaturePreferencesFromRawMap(
    const base::Json& object);

// Trims and maps the enumerated fields to their stored forms; unknown values
// fail with ErrValidation. Blank enumerated values become absent.
base::Status validateAndNormalizeUserPreferences(vexoapi::UserPreferences& p);

bool isPackEmpty(const std::optional<vexoapi::UserPackPreferences>& p);
bool isFeaturesEmpty(const std::optional<vexoapi::UserFeaturePreferences>& f);

// Removes the named fields ("amperage", "pack.partSpacing",
// "features.lead_in_by_type.hole", ...); unknown keys are ignored.
void applyClearKeys(vexoapi::UserPreferences& p, const std::vector<std::string>& keys);
// The feature type after one of `prefixes`: non-empty, without a dot.
std::optional<std::string> extractClearFeatureType(std::string_view key, KeySpellings prefixes);

// The patch wins field by field; lead entries are merged key by key. The
// patch's updated_at is never taken.
void mergeUserPreferences(vexoapi::UserPreferences& stored, const vexoapi::UserPreferences& patch);
void mergeFeaturePreferences(vexoapi::UserFeaturePreferences& stored, const vexoapi::UserFeaturePreferences& patch);

// A lead patch in its canonical form: known keys only, snake_case, values of
// the wrong kind dropped.
vexoapi::LeadPatchMap normalizeLeadInPatch(const vexoapi::LeadPatchMap& m);
vexoapi::LeadPatchMap normalizeLeadOutPatch(const vexoapi::LeadPatchMap& m);

}  // namespace spindrake::shopconfig
