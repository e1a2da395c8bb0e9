#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace spindrake::base {

using Json = nlohmann::json;

// Parses JSON text; never throws. Errors read "invalid JSON: <reason>".
Result<Json> ParseJSON(std::string_view text);
// Compact JSON; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string DumpJSON(const Json& v);
// Compact JSON safe to place inside HTML or a <script> element: '<', '>',
// '&', U+2028 and U+2029 are written as \u escapes.
std::string DumpJSONForHTML(const Json& v);
// The same escaping applied to JSON text produced elsewhere.
std::string EscapeJSONForHTML(std::string_view json_text);

}  // namespace spindrake::base
