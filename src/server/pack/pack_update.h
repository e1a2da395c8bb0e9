#pragma once

// The pack update request read from what the pack panel sends: a JSON
// object from its scripts or an HTML form from its controls. The readers
// are tolerant: each setting under a snake_case and a camelCase key,
// booleans as words, numbers as JSON numbers or text; a value that does not
// read counts as not sent. Whole numbers are read only within range (64-bit,
// 32-bit for indexes), so a huge value is refused instead of overflowing.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "vexoapi/records_pack.h"

namespace spindrake::server {

using PackFormKeys = std::initializer_list<std::string_view>;

// A whole number: text that, trimmed, is a decimal integer, or a finite
// number without a fraction (3 and 3.0, not 3.5); booleans and values
// outside the 64-bit range are refused.
std::optional<std::int64_t> parseLooseInt(const base::Json& value);

// A rotation mode in its canonical spelling ("auto", "locked",
// "orthogonal90", "stepDeg") and true; for other text the trimmed text as
// written and false.
std::pair<std::string, bool> normalizeNestRotationMode(std::string_view text);

// Form readers: the first key that reads gives the value. Decimal: the
// trimmed text is a finite number. Integer: the trimmed text is a decimal
// integer. Bool: a checkbox, sent when any presence key is on the form,
// checked when a value key holds "true", "on" or "1".
std::optional<double> parseOptionalFloatForm(const base::FormValues& form, PackFormKeys keys);
std::optional<std::int64_t> parseOptionalIntForm(const base::FormValues& form, PackFormKeys keys);
std::optional<bool> parseOptionalBoolForm(const base::FormValues& form, PackFormKeys presence, PackFormKeys values);
std::optional<std::string> parseOptionalTrimmedStringForm(const base::FormValues& form, PackFormKeys keys);
std::optional<std::string> parseOptionalLowerStringForm(const base::FormValues& form, PackFormKeys keys);

// One placement override from a JSON object; always yields one, with entry
// index 0 when none reads.
vexoapi::PackEntryPlacementOverride parseEntryOverrideFromMap(const base::Json& object);

// Sets each field whose key is in the object and whose value reads; does
// nothing for a value that is not an object.
void applyJSONMapToPackUpdate(const base::Json& object, vexoapi::PackUpdateRequest& out);

// The form readers over `form`: each value found replaces what is there;
// the form's part override and placement override are appended.
void applyFormToPackUpdate(const base::FormValues& form, vexoapi::PackUpdateRequest& out);

// The stick index of a pack request: the form (query included) value
// "stick_index" as a 32-bit integer; 0 when absent or unreadable.
std::int64_t packStickIndex(const base::FormValues& form);

// The whole request: for a JSON request the body's object, then the readers
// over `form` (the URL query alone for a JSON request), whose values win.
// An empty body is an empty update; a JSON body that is no object fails
// with the decoder's error (the caller answers 400).
base::Result<vexoapi::PackUpdateRequest> buildPackUpdateRequest(const base::FormValues& form, bool jsonRequest,
                                                                std::string_view body);

}  // namespace spindrake::server
