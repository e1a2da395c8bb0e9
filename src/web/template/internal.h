#pragma once

// Shared between the engine's files; not part of the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/template/template.h"

namespace spindrake::web::tmpl::internal {

// The Go kind a value has as data of a template.
enum class GoKind : uint8_t { kInvalid, kNil, kBool, kInt, kUint, kFloat, kString, kSlice, kMap, kFunc };

GoKind KindOf(const Value& v);
// Go's %T of the value ("string", "int", "float64", "[]interface {}",
// "template.HTML", "<nil>").
std::string TypeName(const Value& v);
int64_t IntOf(const Value& v);
uint64_t UintOf(const Value& v);
double FloatOf(const Value& v);
bool BoolOf(const Value& v);

// Appends the %v form.
void AppendTextForm(std::string& out, const Value& v);
void AppendInt(std::string& out, int64_t v);

// The text an escaper sees (html/template's stringify): strings and trusted
// text as they are, null and no value as "", anything else in its %v form
// (written to `scratch`).
std::string_view Stringify(const Value& v, std::string& scratch, std::optional<Trust>& trust);

// Go's encoding/json Marshal of a JSON value (keys sorted, <>& and
// U+2028/2029 escaped, invalid UTF-8 replaced). Fails on NaN or infinities
// with Go's message.
base::Status AppendGoJSON(std::string& out, const Json& j);

// The escaper functions html/template inserts, in its order of names.
enum class Esc : uint8_t {
  kNone,
  kAttr,
  kComment,
  kCSS,
  kCSSValue,
  kHTMLName,
  kHTML,
  kJSRegexp,
  kJSStr,
  kJSVal,
  kNospace,
  kRCDATA,
  kSrcset,
  kURLEsc,
  kURLFilter,
  kURLNorm,
  // Predefined escapers of the template language, when an action ends in one.
  kPredefHTML,
  kPredefURLQuery,
};

// Appends the escaper's output for `v`.
void ApplyEscaper(Esc e, const Value& v, std::string& out);

// text/template's html, js and urlquery built-ins over already evaluated args.
std::string EvalArgs(Args args);
void AppendHTMLEscape(std::string& out, std::string_view s);
void AppendJSEscape(std::string& out, std::string_view s);

}  // namespace spindrake::web::tmpl::internal
