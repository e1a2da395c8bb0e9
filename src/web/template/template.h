#pragma once

// HTML templates with contextual escaping, in the syntax and semantics of
// Go's text/template and html/template.
//
// A Set is parsed once from named sources; every action is then assigned
// its escapers from the HTML around it (text, RCDATA, attribute values, URLs,
// srcset, scripts, styles), so executing a template does no analysis. A Set
// is immutable and cheap to copy; any number of threads may execute it at
// once. Execution renders into a buffer: on error nothing is kept.
//
// Data is JSON. A field `.A.B` reads object keys; a missing key gives "no
// value" (it prints nothing in HTML, "<no value>" in plain-text mode). JSON
// integers are Go ints, other numbers float64, objects map[string]any.
//
// Trusted content: a function may return Value::Trusted(Trust::kHTML, ...)
// (or HTML(), JS(), ... below); such a value is inserted as is where its
// kind fits (trusted HTML in text, trusted JS in a script, and so on), and is
// escaped like any other text elsewhere. Only functions create trusted
// values; JSON data never is trusted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::web::tmpl {

using Json = base::Json;

// Kinds of trusted content (Go's template.CSS, HTML, HTMLAttr, JS, JSStr,
// URL, Srcset).
enum class Trust : uint8_t { kCSS = 1, kHTML, kHTMLAttr, kJS, kJSStr, kURL, kSrcset };

class Value;
using Args = std::span<const Value>;
// A template function. An error fails the render ("error calling NAME: ...").
using Function = std::function<base::Result<Value>(Args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// A template value: no value, JSON (borrowed or owned), a string view, trusted
// content or a function. Copies are cheap (owned content is shared).
class Value {
 public:
  enum class Kind : uint8_t { kMissing, kJson, kString, kTrusted, kFunc };

  Value() = default;  // no value
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  Value(Json j);      // NOLINT(google-explicit-constructor): owned
  Value(bool b);      // NOLINT(google-explicit-constructor)
  Value(int v);       // NOLINT(google-explicit-constructor)
  Value(int64_t v);   // NOLINT(google-explicit-constructor)
  Value(double v);    // NOLINT(google-explicit-constructor)
  Value(std::string s);  // NOLINT(google-explicit-constructor)
  Value(const char* s);  // NOLINT(google-explicit-constructor)

  // Borrows `j`, which must outlive every render that sees the value.
  static Value Ref(const Json& j);
  // A borrowed string (as Go string).
  static Value RefString(std::string_view s);
  static Value Null();
  static Value Trusted(Trust t, std::string s);
  static Value Func(Function f);

  Kind kind() const { return kind_; }
  bool missing() const { return kind_ == Kind::kMissing; }
  // The JSON value, or null for other kinds.
  const Json* json() const;
  // The text of a string, string view or trusted value.
  std::optional<std::string_view> str() const;
  // The trust kind, for trusted values.
  std::optional<Trust> trust() const;
  const Function* func() const;

  // A value inside this one (array element, object member) keeping this
  // value's storage alive.
  Value Child(const Json& j) const;
  Value ChildString(std::string_view s) const;

 private:
  Kind kind_ = Kind::kMissing;
  Trust trust_ = Trust::kHTML;
  bool inline_ = false;  // scalar_ holds the value
  const Json* ptr_ = nullptr;
  std::string_view sv_;
  // A scalar JSON value (null, bool, number) held in place; constructed only
  // when inline_ is set, so other values never pay for it.
  alignas(Json) unsigned char scalar_[sizeof(Json)];
  std::shared_ptr<const void> owner_;

  Json& scalar() { return *reinterpret_cast<Json*>(scalar_); }
  const Json& scalar() const { return *reinterpret_cast<const Json*>(scalar_); }
  void CopyFrom(const Value& o);
};

Value HTML(std::string s);
Value HTMLAttr(std::string s);
Value JS(std::string s);
Value JSStr(std::string s);
Value CSS(std::string s);
Value URL(std::string s);
Value Srcset(std::string s);

// Go's truth of a value: false, 0, "", null, empty list or map, no value.
bool Truth(const Value& v);
// The %v form ("5", "1.5", "<nil>", "[a b]", "map[k:v]"); no value gives
// "<no value>".
std::string TextForm(const Value& v);
// Go's fmt.Sprint, Sprintln and Sprintf over values (verbs %v %s %d %q %f
// %e %g %x %X %t %c %o %b %%, with flags, width and precision).
std::string Sprint(Args args);
std::string Sprintln(Args args);
std::string Sprintf(std::string_view format, Args args);

struct Source {
  std::string name;
  std::string text;
};

enum class Mode : uint8_t {
  kHTML,  // html/template: contextual escaping
  kText,  // text/template: values printed as they are
};

struct Options {
  Mode mode = Mode::kHTML;
};

class Set {
 public:
  // Parses the sources into one set. Each source becomes a template of its
  // name; {{define}} and {{block}} add more. A later source's definition of a
  // name replaces an earlier one; two in one source fail. The functions are
  // the built-ins plus `funcs` (a function of a built-in's name replaces it).
  // Errors read "template: NAME:LINE: ...".
  static base::Result<Set> Parse(const std::vector<Source>& sources, const FuncMap& funcs = {},
                                 Options options = {});

  // Executes the template `name` with `data` as dot. Errors name the
  // template, line and column; the output of a failed run is dropped.
  base::Result<std::string> Execute(std::string_view name, const Json& data) const;
  base::Result<std::string> Execute(std::string_view name, const Value& data) const;
  // Appends to `out`; on error `out` is left as it was.
  base::Status ExecuteTo(std::string& out, std::string_view name, const Value& data) const;

  bool Has(std::string_view name) const;
  // Names of the templates with content, sorted.
  std::vector<std::string> Names() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace spindrake::web::tmpl
