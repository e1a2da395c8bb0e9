#pragma once
// Turns a machine profile's advanced settings, sent as an HTML form or as the
// "advanced" object of a JSON body, into the one map the machine store takes.
// Both readers resolve the Mach4 THC mode first: the Warp9 TMC3in1 mode
// changes the defaults of three other fields.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "shopconfig/dialects.h"

namespace spindrake::shopconfig {

// Where decode failures of form fields are reported (the server passes its
// diagnostic ring recorder); may be empty.
using DiagSink = std::function<void(std::string_view tag, const base::Error& err)>;

// The form lookup of the text kinds: the snake key, then the camel key.
// With form_trigger "has" a present key yields its value even when empty;
// otherwise only a non-empty value counts. Trimmed when form_trim is set.
std::optional<std::string> formFieldString(const base::FormValues& form, const AdvancedFieldSpec& spec);

// The advanced map of a form (query and body values together, body first).
// Never fails; fields the catalogue does not name are ignored, except
// "units" (or "unit").
base::Json parseMachineFormAdvancedWithDiag(const base::FormValues& form, const DiagSink& sink);

// Canonicalises a JSON "advanced" object into a new map: aliases and snake
// spellings reach their canonical keys, values are normalised, unknown keys
// pass through. A null (or any value that is not an object) gives null.
base::Json normalizeAdvancedMap(const base::Json& map);

}  // namespace spindrake::shopconfig
