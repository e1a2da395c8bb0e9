#pragma once

// Text forms that peers and stored data expect exactly as the engine's own
// runtime writes them: quoting, number forms, durations, time stamps and URL
// escaping. Each is written once here.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace spindrake::base {

// Double-quoted, with escapes for control characters, quotes, backslashes,
// non-printable runes and invalid UTF-8 bytes (the %q form).
std::string Quote(std::string_view s);

// Number forms. fmt is 'f', 'e' or 'g'; prec -1 means the fewest digits that
// read back as the same double.
std::string FormatFloat(double v, char fmt, int prec);
// The %v form of a double: FormatFloat(v, 'g', -1), "+Inf", "-Inf", "NaN".
std::string FormatFloatV(double v);
// The form of a double in written JSON: like 'f', but 'e' below 1e-6 or from 1e21.
std::string FormatFloatJSON(double v);
// The same, appended to `out` (without a string of its own in the usual range).
void AppendFloatJSON(std::string& out, double v);

// "1h2m3.5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The %T name of a decoded JSON value ("string", "float64", "bool",
// "map[string]interface {}", "[]interface {}", "<nil>").
std::string GoTypeName(const nlohmann::json& v);
// The %v form of a decoded JSON value.
std::string FormatJSONValueV(const nlohmann::json& v);

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC: "2006-01-02T15:04:05Z"; the Nano form adds up to nine
// fractional digits without trailing zeros.
std::string FormatRFC3339(SysTime t);
std::string FormatRFC3339Nano(SysTime t);
// Accepts "Z" or a numeric offset and optional fractional seconds.
Result<SysTime> ParseRFC3339(std::string_view s);

// URL escaping as a path segment ("a b/c" -> "a%20b%2Fc") or a query
// component ("a b&c" -> "a+b%26c").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Form values: keys sorted, each key's values in order ("a=1&a=2&b=x+y").
using FormValues = std::map<std::string, std::vector<std::string>>;
std::string EncodeForm(const FormValues& values);
// Parses "a=1&b=2"; a malformed escape fails the whole query.
Result<FormValues> ParseQuery(std::string_view query);

}  // namespace spindrake::base
