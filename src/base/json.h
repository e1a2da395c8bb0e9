#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fwd.h"

namespace spindrake::base {

// Parses JSON text; never throws. Errors read "invalid JSON: <reason>".
Result<Json> ParseJSON(std::string_view text);
// Whether ParseJSON takes the text, found without building the value.
bool IsJSON(std::string_view text);
// Compact JSON; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string DumpJSON(const Json& v);
// Compact JSON safe to place inside HTML or a <script> element: '<', '>',
// '&', U+2028 and U+2029 are written as \u escapes.
std::string DumpJSONForHTML(const Json& v);
// The same escaping applied to JSON text produced elsewhere.
std::string EscapeJSONForHTML(std::string_view json_text);
// The same in place: a text with nothing to escape is left as it is.
void EscapeJSONForHTMLInPlace(std::string& json_text);
// Valid JSON text laid out one member or element per line, each level
// indented by `indent`, "key": value with one blank, empty objects and
// arrays kept as {} and []; no newline after the last brace. String
// contents are copied as they are.
std::string IndentJSON(std::string_view json_text, std::string_view indent);

}  // namespace spindrake::base
