/*
 * Holds template values and converts them to Go kinds, text, JSON and truth. A Value keeps a JSON
 * scalar in place, other owned content on the heap behind `owner_`, and borrowed content as a bare
 * pointer or view. `inline_` is true exactly while a live Json sits in `scalar_`, and the copy,
 * move and destroy code exists to keep that so. KindOf folds storage kinds and JSON types into one
 * Go kind, on which the printing code and Truth base their choices.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "web/template/internal.h"

namespace spindrake::web::tmpl {

namespace {

// A function-local static lives until the program exits, so Null can borrow it without an owner.
const Json& NullJson() {
  static const Json kNull;
  return kNull;
}

// Strings are left out on purpose: they go to the heap with lists and maps, so views of their text
// stay valid when the Value is moved.
bool IsScalar(const Json& j) { return j.is_null() || j.is_boolean() || j.is_number(); }

}  // namespace

// Expects that this object holds no live scalar, because it overwrites `inline_` and constructs
// into raw storage. Heap content is shared and not duplicated, so the copied `ptr_` and `sv_` stay
// valid through the shared `owner_`.
void Value::CopyFrom(const Value& o) {
  kind_ = o.kind_;
  trust_ = o.trust_;
  inline_ = o.inline_;
  ptr_ = o.ptr_;
  sv_ = o.sv_;
  owner_ = o.owner_;
  if (inline_) {
    new (scalar_) Json(o.scalar());
  }
}

Value::Value(const Value& o) { CopyFrom(o); }

// The source keeps `inline_`, so its own destructor still destroys its moved-from scalar. It also
// keeps its kind and pointers but loses `owner_`, so afterwards it should only be assigned to or
// destroyed.
Value::Value(Value&& o) noexcept
    : kind_(o.kind_), trust_(o.trust_), inline_(o.inline_), ptr_(o.ptr_), sv_(o.sv_), owner_(std::move(o.owner_)) {
  if (inline_) {
    new (scalar_) Json(std::move(o.scalar()));
  }
}

Value& Value::operator=(const Value& o) {
  // Without this test, self-assignment would destroy the scalar and then copy from the dead
  // object.
  if (this != &o) {
    if (inline_) {
      scalar().~Json();
    }
    CopyFrom(o);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The old scalar must go while the old `inline_` is still there to tell of it.
    if (inline_) {
      scalar().~Json();
    }
    kind_ = o.kind_;
    trust_ = o.trust_;
    inline_ = o.inline_;
    ptr_ = o.ptr_;
    sv_ = o.sv_;
    owner_ = std::move(o.owner_);
    if (inline_) {
      new (scalar_) Json(std::move(o.scalar()));
    }
  }
  return *this;
}

Value::~Value() {
  // The scalar lives in a byte array, so the compiler will not destroy it by itself; `owner_` is
  // released as an ordinary member.
  if (inline_) {
    scalar().~Json();
  }
}

Value::Value(Json j) : kind_(Kind::kJson) {
  if (IsScalar(j)) {
    inline_ = true;
    new (scalar_) Json(std::move(j));
  } else {
    auto p = std::make_shared<const Json>(std::move(j));
    // The pointer is taken before `p` is moved away. It refers to the heap object, which stays put
    // however often the Value is copied or moved.
    ptr_ = p.get();
    owner_ = std::move(p);
  }
}

Value::Value(bool b) : kind_(Kind::kJson), inline_(true) { new (scalar_) Json(b); }
Value::Value(int v) : kind_(Kind::kJson), inline_(true) { new (scalar_) Json(static_cast<int64_t>(v)); }
Value::Value(int64_t v) : kind_(Kind::kJson), inline_(true) { new (scalar_) Json(v); }
Value::Value(double v) : kind_(Kind::kJson), inline_(true) { new (scalar_) Json(v); }

Value::Value(std::string s) : kind_(Kind::kString) {
  auto p = std::make_shared<const std::string>(std::move(s));
  // The view must be of the heap string, not of the parameter, which ends with this constructor.
  sv_ = *p;
  owner_ = std::move(p);
}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and beats one through std::string. `s` must not be null.
Value::Value(const char* s) : Value(std::string(s)) {}

Value Value::Ref(const Json& j) {
  Value v;
  v.kind_ = Kind::kJson;
  v.ptr_ = &j;
  return v;
}

Value Value::RefString(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.sv_ = s;
  return v;
}

Value Value::Null() { return Ref(NullJson()); }

// Stored just like an owned string; only the kind changes, and that is what makes trust() report
// `t`.
Value Value::Trusted(Trust t, std::string s) {
  Value v(std::move(s));
  v.kind_ = Kind::kTrusted;
  v.trust_ = t;
  return v;
}

// The function is held by `owner_` alone, so copies of the value share it, and func() gets it back
// from there.
Value Value::Func(Function f) {
  Value v;
  v.kind_ = Kind::kFunc;
  v.owner_ = std::make_shared<const Function>(std::move(f));
  return v;
}

const Json* Value::json() const {
  if (kind_ != Kind::kJson) {
    return nullptr;
  }
  // For a scalar the result points into this very object and ends with it; otherwise it points to
  // heap or borrowed storage.
  return inline_ ? &scalar() : ptr_;
}

// Gives nullopt when the value is no string at all, which differs from an empty string. JSON
// strings count as strings here, whichever way they are stored.
std::optional<std::string_view> Value::str() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kTrusted:
      return sv_;
    case Kind::kJson: {
      const Json* j = json();
      if (j->is_string()) {
        return std::string_view(j->get_ref<const std::string&>());
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Trust> Value::trust() const {
  if (kind_ == Kind::kTrusted) {
    return trust_;
  }
  return std::nullopt;
}

const Function* Value::func() const {
  if (kind_ != Kind::kFunc) {
    return nullptr;
  }
  // The cast back from void is sound because only Func sets this kind, and it always stores a
  // Function.
  return static_cast<const Function*>(owner_.get());
}

// `j` must lie inside this value's storage. Sharing `owner_` keeps the whole root document alive
// even after the parent is gone; if the parent was borrowed there is no owner, and the child is
// borrowed as well.
Value Value::Child(const Json& j) const {
  Value v;
  v.kind_ = Kind::kJson;
  v.ptr_ = &j;
  v.owner_ = owner_;
  return v;
}

// As Child, but for text such as an object key, which is not a Json of its own.
Value Value::ChildString(std::string_view s) const {
  Value v;
  v.kind_ = Kind::kString;
  v.sv_ = s;
  v.owner_ = owner_;
  return v;
}

Value HTML(std::string s) { return Value::Trusted(Trust::kHTML, std::move(s)); }
Value HTMLAttr(std::string s) { return Value::Trusted(Trust::kHTMLAttr, std::move(s)); }
Value JS(std::string s) { return Value::Trusted(Trust::kJS, std::move(s)); }
Value JSStr(std::string s) { return Value::Trusted(Trust::kJSStr, std::move(s)); }
Value CSS(std::string s) { return Value::Trusted(Trust::kCSS, std::move(s)); }
Value URL(std::string s) { return Value::Trusted(Trust::kURL, std::move(s)); }
Value Srcset(std::string s) { return Value::Trusted(Trust::kSrcset, std::move(s)); }

namespace internal {

GoKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kMissing:
      return GoKind::kInvalid;
    case Value::Kind::kString:
    case Value::Kind::kTrusted:
      return GoKind::kString;
    case Value::Kind::kFunc:
      return GoKind::kFunc;
    case Value::Kind::kJson:
      break;
  }
  // Only kJson gets this far, so json() is not null.
  const Json& j = *v.json();
  switch (j.type()) {
    case Json::value_t::boolean:
      return GoKind::kBool;
    case Json::value_t::number_integer:
      return GoKind::kInt;
    case Json::value_t::number_unsigned:
      // The JSON parser stores non-negative integers as unsigned, so the value decides: 5 is an
      // int, while 9223372036854775808, one past the int64_t maximum, is kUint.
      return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? GoKind::kInt
                                                                                             : GoKind::kUint;
    case Json::value_t::number_float:
      return GoKind::kFloat;
    case Json::value_t::string:
      return GoKind::kString;
    case Json::value_t::array:
      return GoKind::kSlice;
    case Json::value_t::object:
      return GoKind::kMap;
    default:
      return GoKind::kNil;
  }
}

std::string TypeName(const Value& v) {
  // Trust is looked at first because KindOf reports trusted content as a plain string and the
  // distinct type name would be lost.
  if (auto t = v.trust()) {
    switch (*t) {
      case Trust::kCSS:
        return "template.CSS";
      case Trust::kHTML:
        return "template.HTML";
      case Trust::kHTMLAttr:
        return "template.HTMLAttr";
      case Trust::kJS:
        return "template.JS";
      case Trust::kJSStr:
        return "template.JSStr";
      case Trust::kURL:
        return "template.URL";
      case Trust::kSrcset:
        return "template.Srcset";
    }
  }
  switch (KindOf(v)) {
    case GoKind::kInvalid:
    case GoKind::kNil:
      return "<nil>";
    case GoKind::kBool:
      return "bool";
    case GoKind::kInt:
      return "int";
    case GoKind::kUint:
      return "uint64";
    case GoKind::kFloat:
      return "float64";
    case GoKind::kString:
      return "string";
    case GoKind::kSlice:
      return "[]interface {}";
    case GoKind::kMap:
      return "map[string]interface {}";
    case GoKind::kFunc:
      return "func(...interface {}) (interface {}, error)";
  }
  return "?";
}

// Gives 0 for anything but a number. The unsigned cast is exact for values that KindOf calls kInt;
// larger ones would wrap, so callers check the kind first and use UintOf for kUint.
int64_t IntOf(const Value& v) {
  const Json* j = v.json();
  if (j == nullptr || !j->is_number()) {
    return 0;
  }
  if (j->is_number_unsigned()) {
    return static_cast<int64_t>(j->get<uint64_t>());
  }
  return j->get<int64_t>();
}

// Meant for kUint values, as a negative number would wrap to a large one.
uint64_t UintOf(const Value& v) {
  const Json* j = v.json();
  if (j == nullptr || !j->is_number()) {
    return 0;
  }
  return j->get<uint64_t>();
}

double FloatOf(const Value& v) {
  const Json* j = v.json();
  if (j == nullptr || !j->is_number()) {
    return 0;
  }
  return j->get<double>();
}

bool BoolOf(const Value& v) {
  const Json* j = v.json();
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, with its sign, takes 20 characters, so the conversion cannot run out of
  // room and its error code needs no check. No terminator is written; `r.ptr` marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the %v form, recursing into lists and maps. Strings stay unquoted at every depth, so
// {"a":[1,"x"]} gives "map[a:[1 x]]", and a nested null gives "<nil>".
void AppendJsonV(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      AppendInt(out, j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      AppendUint(out, j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += base::FormatFloatV(j.get<double>());
      return;
    case Json::value_t::string:
      out += j.get_ref<const std::string&>();
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) {
          out += ' ';
        }
        first = false;
        AppendJsonV(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out += k;
        out += ':';
        AppendJsonV(out, e);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

void AppendTextForm(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kMissing:
      out += "<nil>";
      return;
    case Value::Kind::kString:
    case Value::Kind::kTrusted:
      out += *v.str();
      return;
    case Value::Kind::kFunc:
      out += "<func>";
      return;
    case Value::Kind::kJson:
      AppendJsonV(out, *v.json());
      return;
  }
}

// Returns the text without copying where it can: strings are viewed in place, and only other
// values are written to `scratch`. The view is therefore good only while `v` lives and `scratch`
// is not changed. A missing value and JSON null both give empty text.
std::string_view Stringify(const Value& v, std::string& scratch, std::optional<Trust>& trust) {
  // Cleared first so that a kind left over from an earlier call cannot be taken for that of this
  // value.
  trust.reset();
  switch (v.kind()) {
    case Value::Kind::kMissing:
      return {};
    case Value::Kind::kString:
      return *v.str();
    case Value::Kind::kTrusted:
      trust = v.trust();
      return *v.str();
    case Value::Kind::kFunc:
      scratch.clear();
      AppendTextForm(scratch, v);
      return scratch;
    case Value::Kind::kJson:
      break;
  }
  const Json& j = *v.json();
  if (j.is_string()) {
    return j.get_ref<const std::string&>();
  }
  if (j.is_null()) {
    return {};
  }
  scratch.clear();
  AppendJsonV(scratch, j);
  return scratch;
}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Writes a quoted JSON string. Plain bytes are not copied one by one: `start` marks the first byte
// not yet written, and each escape first flushes the run before it, then moves `start` past
// itself.
void AppendGoJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The characters <, > and & are escaped along with the JSON ones, so the result cannot form
      // markup when it stands inside HTML.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    // A length of 1 marks an invalid byte. A real U+FFFD in the input takes three bytes and is
    // copied as it is.
    if (r == base::kRuneError && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript treats them as line ends inside a
    // string literal.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Writes the run after the last escape, which may be empty.
  out.append(s.substr(start));
  out += '"';
}

}  // namespace

// Writes compact JSON, without spaces. On failure `out` keeps what was written so far, such as an
// open bracket, so the caller has to discard it.
base::Status AppendGoJSON(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      AppendInt(out, j.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      AppendUint(out, j.get<uint64_t>());
      return {};
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // JSON has no form for infinity or NaN, so these fail the whole value, however deeply they
      // are nested.
      if (!std::isfinite(d)) {
        return base::Fail("json: unsupported value: " + base::FormatFloatV(d));
      }
      out += base::FormatFloatJSON(d);
      return {};
    }
    case Json::value_t::string:
      AppendGoJSONString(out, j.get_ref<const std::string&>());
      return {};
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (auto st = AppendGoJSON(out, e); !st) {
          return st;
        }
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        AppendGoJSONString(out, k);
        out += ':';
        if (auto st = AppendGoJSON(out, e); !st) {
          return st;
        }
      }
      out += '}';
      return {};
    }
    default:
      out += "null";
      return {};
  }
}

}  // namespace internal

// Numbers count as true unless zero, and strings, lists and maps unless empty, so the string "0"
// is true. A function is always true.
bool Truth(const Value& v) {
  using internal::GoKind;
  switch (internal::KindOf(v)) {
    case GoKind::kInvalid:
    case GoKind::kNil:
      return false;
    case GoKind::kBool:
      return internal::BoolOf(v);
    case GoKind::kInt:
      return internal::IntOf(v) != 0;
    case GoKind::kUint:
      return internal::UintOf(v) != 0;
    case GoKind::kFloat:
      // NaN compares unequal to 0 and so is true; negative zero is false.
      return internal::FloatOf(v) != 0;
    case GoKind::kString:
      return !v.str()->empty();
    case GoKind::kSlice:
    case GoKind::kMap:
      return !v.json()->empty();
    case GoKind::kFunc:
      return true;
  }
  return false;
}

std::string TextForm(const Value& v) {
  std::string out;
  internal::AppendTextForm(out, v);
  return out;
}

}  // namespace spindrake::web::tmpl
