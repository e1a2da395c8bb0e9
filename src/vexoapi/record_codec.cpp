/*
 * Turns JSON text into a document tree, reads scalar values out of that tree, and writes values
 * back as JSON text. ParseDocument feeds the library's parser through DocumentBuilder, which
 * enforces the depth limit and holds the first error. The Decode functions then take single values
 * from the tree and report a wrong type through TypeError. In the other direction Writer appends
 * to a string owned by the caller, so text written before a failure stays there.
 */
#include "vexoapi/record_codec.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/gofmt.h"
#include "base/json_depth.h"
#include "base/utf8.h"

namespace spindrake::vexoapi::codec {

namespace {

// Deeper documents are refused rather than risking the stack in the
// recursive readers and writers.
constexpr size_t kMaxDepth = 10000;

// Builds the document like the library's own reader, refusing excessive
// nesting and keeping the first error text instead of throwing.
class DocumentBuilder {
 public:
  // The false argument stops the tree builder from throwing on errors. It fills the caller's root
  // by reference, so root must outlive the builder.
  explicit DocumentBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Enter runs first, so a container over the limit is never added to the tree, and the false
  // result stops the parse.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (error_.empty()) {
      error_ = ex.what();
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    // Counts containers open at the same time, since both end callbacks decrement; siblings do not
    // add up. Level 10000 is accepted and 10001 refused. The error is set here because a callback
    // that returns false does not lead to parse_error.
    if (++depth_ > kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

std::string_view JSONKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

std::unexpected<base::Error> Mismatch(const Json& j, const Where& w, std::string_view type) {
  return std::unexpected(TypeError(j, w, type));
}

base::Error Unsupported(std::string_view text) { return base::Errorf("json: unsupported value: {}", text); }

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

base::Error TypeError(const Json& got, const Where& where, std::string_view type_name) {
  std::string what(JSONKind(got));
  // is_number_integer is also true for unsigned values. The inner test picks the matching getter,
  // otherwise a value above the int64 maximum would be shown as negative.
  if (got.is_number_integer()) {
    what += got.is_number_unsigned() ? fmt::format(" {}", got.get<Json::number_unsigned_t>())
                                     : fmt::format(" {}", got.get<Json::number_integer_t>());
  } else if (got.is_number_float()) {
    what += " " + base::FormatFloatJSON(got.get<double>());
  }
  // A value decoded on its own, as DecodeValue does with an empty Where, has no field to name.
  if (where.record.empty()) {
    return base::Errorf("json: cannot unmarshal {} into value of type {}", what, type_name);
  }
  return base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", what, where.record, where.key,
                      type_name);
}

base::Result<Json> ParseDocument(std::string_view text, bool first_value_only) {
  if (!base::JSONNestingWithin(text)) {
    return base::Fail(base::Errorf("invalid JSON: nested deeper than {} levels", base::kMaxJSONDepth));
  }
  // Declared outside the block because text points into it until the parse is over.
  std::string fixed;
  if (!base::ValidUTF8(text)) {
    fixed = base::ToValidUTF8(text);
    text = fixed;
  }
  Json root;
  DocumentBuilder builder(root);
  bool ok = false;
  try {
    // The last argument is the parser's strict flag: when set, anything but whitespace after the
    // first value is an error.
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder, Json::input_format_t::json,
                         !first_value_only);
  } catch (const Json::exception& e) {
    return base::Fail(base::Errorf("invalid JSON: {}", e.what()));
  }
  if (!ok) {
    return base::Fail(base::Errorf("invalid JSON: {}", builder.error().empty() ? "malformed" : builder.error()));
  }
  return root;
}

namespace {

// ASCII bytes written as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Starts all false, so control bytes and bytes from 0x80 up count as not plain and take the slow
  // path in Writer::String.
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  return t;
}();

}  // namespace

void Writer::String(std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  // Most texts are plain: they go out in one append with their quotes.
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) {
    ++i;
  }
  if (i == s.size()) {
    const size_t at = out_.size();
    out_.resize(at + s.size() + 2);
    char* p = out_.data() + at;
    p[0] = '"';
    s.copy(p + 1, s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out_.push_back('"');
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainByte[b]) {
        ++i;
        continue;
      }
      out_.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[b >> 4]);
          out_.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, width] = base::DecodeRune(s.substr(i));
    // The width tells a broken byte from a genuine U+FFFD in the text, which decodes to the same
    // rune but is three bytes wide and is copied unchanged.
    if (r == base::kRuneError && width == 1) {
      out_.append(s.substr(start, i - start));
      out_.append("\\ufffd");
      i += width;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out_.append(s.substr(start, i - start));
      out_.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += width;
      start = i;
      continue;
    }
    // Other valid multi-byte characters stay in the pending run and are copied as raw UTF-8.
    i += width;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}

Status Writer::Double(double v) {
  if (!std::isfinite(v)) {
    return std::unexpected(Unsupported(base::FormatFloatV(v)));
  }
  base::AppendFloatJSON(out_, v);
  return {};
}

// As Double, with the shortest digits that read back as the same float.
Status Writer::Float(float v) {
  if (!std::isfinite(v)) {
    return std::unexpected(Unsupported(base::FormatFloatV(v)));
  }
  // Large enough for both forms: fixed notation is used only below 1e21, so it has at most 21
  // digits before the point.
  char buf[64];
  float a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  bool exp = a != 0 && (a < 1e-6F || a >= 1e21F);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "e-07" -> "e-7", as written JSON has it
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07, n is 5: the 7 moves over the 0 and n drops to 4, giving 1e-7. Positive exponents
    // start at 21 and have no leading zero to remove.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  return {};
}

void Writer::Int(std::int64_t v) {
  // The longest int64, the minimum, takes 20 characters with its sign, so to_chars cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Recurses once per nesting level, so the depth limit applied while parsing also bounds the stack
// used here. Integers beyond 2^53 can lose low digits: 9007199254740993 becomes 9007199254740992
// as a double.
Status Writer::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      Bool(v.get<bool>());
      return {};
    case Json::value_t::string:
      String(v.get_ref<const std::string&>());
      return {};
    // generic numbers are doubles, as the engine's runtime holds them
    case Json::value_t::number_integer:
      return Double(static_cast<double>(v.get<Json::number_integer_t>()));
    case Json::value_t::number_unsigned:
      return Double(static_cast<double>(v.get<Json::number_unsigned_t>()));
    case Json::value_t::number_float:
      return Double(v.get<double>());
    case Json::value_t::array: {
      Char('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) {
          Char(',');
        }
        first = false;
        if (auto s = Value(e); !s) {
          return s;
        }
      }
      Char(']');
      return {};
    }
    case Json::value_t::object: {
      Char('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          Char(',');
        }
        first = false;
        String(it.key());
        Char(':');
        if (auto s = Value(it.value()); !s) {
          return s;
        }
      }
      Char('}');
      return {};
    }
    // Null lands here, and so does any kind without a JSON text form, such as binary.
    default:
      Null();
      return {};
  }
}

Status ValueCodec<bool>::Decode(const Json& j, bool& out, const Where& w) {
  if (j.is_boolean()) {
    out = j.get<bool>();
    return {};
  }
  // Null succeeds without touching out, so the record's default value stays. The other scalar
  // decoders below treat null the same way.
  if (j.is_null()) {
    return {};
  }
  return Mismatch(j, w, TypeName());
}

Status ValueCodec<std::string>::Decode(const Json& j, std::string& out, const Where& w) {
  if (j.is_string()) {
    out = j.get_ref<const std::string&>();
    return {};
  }
  if (j.is_null()) {
    return {};
  }
  return Mismatch(j, w, TypeName());
}

Status ValueCodec<double>::Decode(const Json& j, double& out, const Where& w) {
  switch (j.type()) {
    case Json::value_t::number_float:
      out = j.get<double>();
      return {};
    case Json::value_t::number_integer:
      out = static_cast<double>(j.get<Json::number_integer_t>());
      return {};
    case Json::value_t::number_unsigned:
      out = static_cast<double>(j.get<Json::number_unsigned_t>());
      return {};
    case Json::value_t::null:
      return {};
    default:
      return Mismatch(j, w, TypeName());
  }
}

Status ValueCodec<float>::Decode(const Json& j, float& out, const Where& w) {
  double d = 0;
  // Reuses the double decoder for the type check but builds the error anew, so that it names
  // float32 and not float64.
  if (auto s = ValueCodec<double>::Decode(j, d, Where{w.record, w.key}); !s) {
    return Mismatch(j, w, TypeName());
  }
  // Must come before the assignment, or the placeholder 0 in d would overwrite out.
  if (j.is_null()) {
    return {};
  }
  // Compared as doubles before narrowing, since casting a value outside float's range is
  // undefined. 3.5e38 is refused, while a value that only has too many digits is rounded.
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
    return Mismatch(j, w, TypeName());
  }
  out = static_cast<float>(d);
  return {};
}

Status ValueCodec<std::int64_t>::Decode(const Json& j, std::int64_t& out, const Where& w) {
  switch (j.type()) {
    case Json::value_t::number_integer:
      out = j.get<Json::number_integer_t>();
      return {};
    // The parser stores non-negative integers as unsigned, so ordinary values such as 5 come this
    // way. 9223372036854775807 is accepted and 9223372036854775808 is refused rather than wrapping
    // to a negative number.
    case Json::value_t::number_unsigned: {
      auto u = j.get<Json::number_unsigned_t>();
      if (u > static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return Mismatch(j, w, TypeName());
      }
      out = static_cast<std::int64_t>(u);
      return {};
    }
    case Json::value_t::null:
      return {};
    // Floating-point numbers end here too, even integral ones such as 1e3, as do integers too
    // large for 64 bits, which the parser stores as floats.
    default:
      return Mismatch(j, w, TypeName());
  }
}

}  // namespace spindrake::vexoapi::codec
