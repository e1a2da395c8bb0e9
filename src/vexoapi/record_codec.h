#pragma once

// One JSON codec for the engine's records. A record is a plain struct plus a
// field table (RecordSpec) found through `RecordSpecOf(const R*)` declared
// next to the struct. The table gives, per field: the canonical key, the
// member, whether the key is left out when the value is empty, and alias keys
// read when the canonical value is missing. A record may add a hook that runs
// after its fields are read (defaults and presence rules).
//
// Writing follows the table's order and writes numbers and text as the
// engine's own runtime does (shortest round-trip numbers, no trailing ".0",
// '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 replaced).
//
// Reading is all or nothing: a malformed document or a value of the wrong
// JSON type for its field fails the whole decode and leaves the target as it
// was. Missing keys, unknown keys and nulls are accepted. Keys match exactly.
//
// Adding a record:
//   struct Foo { std::string Name; std::optional<double> Size; };
//   const codec::RecordSpec<Foo>& RecordSpecOf(const Foo*);   // in the header
//
//   const codec::RecordSpec<Foo>& RecordSpecOf(const Foo*) {  // in the .cpp
//     static const codec::RecordSpec<Foo> spec{
//         "Foo",
//         {codec::Field<&Foo::Name>("name").Aliases("fooName"),
//          codec::Field<&Foo::Size>("size").OmitEmpty()}};
//     return spec;
//   }

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::vexoapi {

// A list that tells absent (written as null) from empty (written as []).
template <class T>
using NullableList = std::optional<std::vector<T>>;
// A string-keyed map that tells absent (null) from empty ({}).
template <class V>
using NullableMap = std::optional<std::map<std::string, V>>;

namespace codec {

using base::Json;
using base::Status;

// Where a value sits, for error texts: the record and the key being read.
struct Where {
  std::string_view record;
  std::string_view key;
};

// "json: cannot unmarshal string into field Foo.size of type float64".
base::Error TypeError(const Json& got, const Where& where, std::string_view type_name);

// Parses one JSON document (the whole text, or only its first value with
// anything after it ignored). Invalid UTF-8 is replaced before parsing;
// nesting deeper than 10000 levels is refused. Never throws.
base::Result<Json> ParseDocument(std::string_view text, bool first_value_only);

// Appends JSON text to a string. Only numbers that are not finite fail.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  size_t Size() const { return out_.size(); }
  // Room for `count` more items of about `each` bytes (as the first of a
  // list measured), so that a long list is not copied as it grows. Lists of
  // large items, where one may say little of the rest, grow as they go.
  void ExpectItems(size_t each, size_t count) {
    constexpr size_t kLargestItem = 4096;
    constexpr size_t kMostAhead = size_t{64} << 20;
    if (each > kLargestItem) {
      return;
    }
    const size_t need = out_.size() + std::min(each * count, kMostAhead);
    if (need > out_.capacity()) {
      out_.reserve(std::max(need, 2 * out_.capacity()));
    }
  }
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void Key(std::string_view plain_key) {
    out_.push_back('"');
    out_.append(plain_key);
    out_.append("\":", 2);
  }
  void String(std::string_view s);
  Status Double(double v);
  Status Float(float v);
  void Int(std::int64_t v);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Null() { out_.append("null", 4); }
  // A generic value: objects in key byte order, every number as a double.
  Status Value(const Json& v);

 private:
  std::string& out_;
};

// The record table. `RecordSpecOf(const R*)` returns it.
template <class R>
struct RecordSpec;

template <class T>
concept Record = requires(const T* p) {
  { RecordSpecOf(p) };
};

// How a field's value is read and written. Decode expects a freshly
// default-constructed target. IsEmpty is the "left out when empty" test;
// AliasGiven says whether a value read under an alias key counts as given
// (text and lists only when not empty).
template <class T, class Enable = void>
struct ValueCodec;

template <>
struct ValueCodec<bool> {
  static Status Decode(const Json& j, bool& out, const Where& w);
  static Status Encode(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static bool AliasGiven(bool) { return true; }
  static std::string TypeName() { return "bool"; }
};

template <>
struct ValueCodec<std::string> {
  static Status Decode(const Json& j, std::string& out, const Where& w);
  static Status Encode(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool AliasGiven(const std::string& v) { return !v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <>
struct ValueCodec<double> {
  static Status Decode(const Json& j, double& out, const Where& w);
  static Status Encode(Writer& w, double v) { return w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
  static bool AliasGiven(double) { return true; }
  static std::string TypeName() { return "float64"; }
};

// 32-bit floats are written with the digits of the float, not of the double
// it widens to (0.1, not 0.10000000149011612).
template <>
struct ValueCodec<float> {
  static Status Decode(const Json& j, float& out, const Where& w);
  static Status Encode(Writer& w, float v) { return w.Float(v); }
  static bool IsEmpty(float v) { return v == 0; }
  static bool AliasGiven(float) { return true; }
  static std::string TypeName() { return "float32"; }
};

// Integers accept only integral JSON numbers in range (3.0 is refused).
template <>
struct ValueCodec<std::int64_t> {
  static Status Decode(const Json& j, std::int64_t& out, const Where& w);
  static Status Encode(Writer& w, std::int64_t v) {
    w.Int(v);
    return {};
  }
  static bool IsEmpty(std::int64_t v) { return v == 0; }
  static bool AliasGiven(std::int64_t) { return true; }
  static std::string TypeName() { return "int64"; }
};

// Any JSON value, kept as it is.
template <>
struct ValueCodec<Json> {
  static Status Decode(const Json& j, Json& out, const Where&) {
    out = j;
    return {};
  }
  static Status Encode(Writer& w, const Json& v) { return w.Value(v); }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
  static bool AliasGiven(const Json& v) { return !v.is_null(); }
  static std::string TypeName() { return "interface {}"; }
};

// Absent when missing or null; a present 0, false or "" is a value.
template <class V>
struct ValueCodec<std::optional<V>> {
  static Status Decode(const Json& j, std::optional<V>& out, const Where& w) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    V v{};
    if (auto s = ValueCodec<V>::Decode(j, v, w); !s) {
      return s;
    }
    out = std::move(v);
    return {};
  }
  static Status Encode(Writer& w, const std::optional<V>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return ValueCodec<V>::Encode(w, *v);
  }
  static bool IsEmpty(const std::optional<V>& v) { return !v.has_value(); }
  static bool AliasGiven(const std::optional<V>& v) { return v.has_value(); }
  static std::string TypeName() { return "*" + ValueCodec<V>::TypeName(); }
};

// A JSON array (or null, read as empty) into a list.
template <class V>
Status DecodeList(const Json& j, std::vector<V>& out, const Where& w) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) {
    return std::unexpected(TypeError(j, w, "[]" + ValueCodec<V>::TypeName()));
  }
  out.clear();
  out.reserve(j.size());
  for (const Json& e : j) {
    V& v = out.emplace_back();
    if (auto s = ValueCodec<V>::Decode(e, v, w); !s) {
      return s;
    }
  }
  return {};
}

template <class V>
struct ValueCodec<std::vector<V>> {
  static Status Decode(const Json& j, std::vector<V>& out, const Where& w) { return DecodeList(j, out, w); }
  static Status Encode(Writer& w, const std::vector<V>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) {
        w.Char(',');
      }
      const size_t start = w.Size();
      if (auto s = ValueCodec<V>::Encode(w, v[i]); !s) {
        return s;
      }
      if (i == 0 && v.size() > 1) {
        w.ExpectItems(w.Size() - start + 1, v.size() - 1);
      }
    }
    w.Char(']');
    return {};
  }
  static bool IsEmpty(const std::vector<V>& v) { return v.empty(); }
  static bool AliasGiven(const std::vector<V>& v) { return !v.empty(); }
  static std::string TypeName() { return "[]" + ValueCodec<V>::TypeName(); }
};

// Lists that may be absent: empty for the alias and omit rules either way.
template <class V>
struct ValueCodec<std::optional<std::vector<V>>> {
  using List = std::optional<std::vector<V>>;
  static Status Decode(const Json& j, List& out, const Where& w) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::vector<V> v;
    if (auto s = ValueCodec<std::vector<V>>::Decode(j, v, w); !s) {
      return s;
    }
    out = std::move(v);
    return {};
  }
  static Status Encode(Writer& w, const List& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return ValueCodec<std::vector<V>>::Encode(w, *v);
  }
  static bool IsEmpty(const List& v) { return !v || v->empty(); }
  static bool AliasGiven(const List& v) { return v && !v->empty(); }
  static std::string TypeName() { return ValueCodec<std::vector<V>>::TypeName(); }
};

// String-keyed maps are written in key byte order.
template <class V>
struct ValueCodec<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static Status Decode(const Json& j, Map& out, const Where& w) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) {
      return std::unexpected(TypeError(j, w, TypeName()));
    }
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      V v{};
      if (auto s = ValueCodec<V>::Decode(it.value(), v, w); !s) {
        return s;
      }
      out.emplace_hint(out.end(), it.key(), std::move(v));
    }
    return {};
  }
  static Status Encode(Writer& w, const Map& m) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) {
        w.Char(',');
      }
      first = false;
      w.String(k);
      w.Char(':');
      if (auto s = ValueCodec<V>::Encode(w, v); !s) {
        return s;
      }
    }
    w.Char('}');
    return {};
  }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static bool AliasGiven(const Map& m) { return !m.empty(); }
  static std::string TypeName() { return "map[string]" + ValueCodec<V>::TypeName(); }
};

template <class V>
struct ValueCodec<std::optional<std::map<std::string, V>>> {
  using Map = std::optional<std::map<std::string, V>>;
  static Status Decode(const Json& j, Map& out, const Where& w) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::map<std::string, V> m;
    if (auto s = ValueCodec<std::map<std::string, V>>::Decode(j, m, w); !s) {
      return s;
    }
    out = std::move(m);
    return {};
  }
  static Status Encode(Writer& w, const Map& m) {
    if (!m) {
      w.Null();
      return {};
    }
    return ValueCodec<std::map<std::string, V>>::Encode(w, *m);
  }
  static bool IsEmpty(const Map& m) { return !m || m->empty(); }
  static bool AliasGiven(const Map& m) { return m && !m->empty(); }
  static std::string TypeName() { return ValueCodec<std::map<std::string, V>>::TypeName(); }
};

// When an alias may fill a field.
enum class AliasRule : std::uint8_t {
  kIfEmpty,                  // the canonical value is empty (0, false, "", absent, empty list)
  kIfCanonicalAbsentOrNull,  // the canonical key is missing or null
  kIfCanonicalAbsent,        // the canonical key is missing (a null blocks the alias)
};

inline constexpr size_t kMaxAliases = 4;

template <class R>
struct FieldSpec {
  std::string_view key;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::uint8_t alias_count = 0;
  bool omit_empty = false;
  AliasRule alias_rule = AliasRule::kIfEmpty;
  // Replaces the field's own emptiness test for kIfEmpty (a whole nested
  // record replaced when, say, its strategy is empty).
  bool (*alias_when)(const R&) = nullptr;

  Status (*decode)(const Json&, R&, const Where&) = nullptr;
  // Reads an alias value; fills the field when `fill` is set and the value
  // counts as given, then clears `fill`.
  Status (*decode_alias)(const Json&, R&, const Where&, bool& fill) = nullptr;
  bool (*is_empty)(const R&) = nullptr;
  Status (*encode)(Writer&, const R&) = nullptr;

  // Leave the key out of written JSON when the value is empty.
  constexpr FieldSpec OmitEmpty() const {
    FieldSpec f = *this;
    f.omit_empty = true;
    return f;
  }
  // Alias keys, in the order in which they are tried.
  template <class... K>
  constexpr FieldSpec Aliases(K... keys) const {
    static_assert(sizeof...(K) >= 1 && sizeof...(K) <= kMaxAliases);
    FieldSpec f = *this;
    f.alias_count = 0;
    ((f.aliases[f.alias_count++] = std::string_view(keys)), ...);
    return f;
  }
  constexpr FieldSpec AliasIf(AliasRule rule) const {
    FieldSpec f = *this;
    f.alias_rule = rule;
    return f;
  }
  constexpr FieldSpec AliasWhen(bool (*pred)(const R&)) const {
    FieldSpec f = *this;
    f.alias_when = pred;
    return f;
  }
};

// Read access to the object being decoded, for record hooks.
class ObjectView {
 public:
  ObjectView(const Json* object, std::string_view record) : obj_(object), record_(record) {}

  // The value under `key`, or nullptr when the key is missing.
  const Json* Find(std::string_view key) const {
    if (obj_ == nullptr) {
      return nullptr;
    }
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }
  // The key is in the object, even with a null value.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The key is in the object with a value that is not null.
  bool HasValue(std::string_view key) const {
    const Json* v = Find(key);
    return v != nullptr && !v->is_null();
  }
  // Reads `key` with the type check of its value type; absent or null
  // leaves `out` empty.
  template <class V>
  Status Read(std::string_view key, std::optional<V>& out) const {
    out.reset();
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) {
      return {};
    }
    V value{};
    if (auto s = ValueCodec<V>::Decode(*v, value, Where{record_, key}); !s) {
      return s;
    }
    out = std::move(value);
    return {};
  }
  std::string_view record() const { return record_; }

 private:
  const Json* obj_;
  std::string_view record_;
};

template <class R>
struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec<R>> fields;
  // Runs after the fields are read, also for a null document.
  Status (*after_decode)(R&, const ObjectView&) = nullptr;
  // When not empty, written instead of `fields` (a record written with other
  // keys than it is read with).
  std::vector<FieldSpec<R>> encode_fields = {};
};

namespace detail {

template <class M>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

}  // namespace detail

// A field of the record that `M` (a pointer to data member) belongs to.
template <auto M>
constexpr FieldSpec<typename detail::MemberOf<decltype(M)>::Record> Field(std::string_view key) {
  using R = typename detail::MemberOf<decltype(M)>::Record;
  using V = typename detail::MemberOf<decltype(M)>::Value;
  FieldSpec<R> f;
  f.key = key;
  f.decode = [](const Json& j, R& r, const Where& w) -> Status { return ValueCodec<V>::Decode(j, r.*M, w); };
  f.decode_alias = [](const Json& j, R& r, const Where& w, bool& fill) -> Status {
    if (j.is_null()) {
      return {};
    }
    V v{};
    if (auto s = ValueCodec<V>::Decode(j, v, w); !s) {
      return s;
    }
    if (fill && ValueCodec<V>::AliasGiven(v)) {
      r.*M = std::move(v);
      fill = false;
    }
    return {};
  };
  f.is_empty = [](const R& r) { return ValueCodec<V>::IsEmpty(r.*M); };
  f.encode = [](Writer& w, const R& r) -> Status { return ValueCodec<V>::Encode(w, r.*M); };
  return f;
}

template <Record R>
const RecordSpec<R>& SpecOf() {
  return RecordSpecOf(static_cast<const R*>(nullptr));
}

// Decodes an object (or null) into a default-constructed record.
template <Record R>
Status DecodeRecordInto(const Json& j, R& rec, const Where& where) {
  const RecordSpec<R>& spec = SpecOf<R>();
  if (!j.is_null() && !j.is_object()) {
    return std::unexpected(TypeError(j, where, spec.name));
  }
  if (j.is_object()) {
    const auto end = j.end();
    for (const FieldSpec<R>& f : spec.fields) {
      auto it = j.find(f.key);
      const bool present = it != end;
      if (present) {
        if (auto s = f.decode(*it, rec, Where{spec.name, f.key}); !s) {
          return s;
        }
      }
      if (f.alias_count == 0) {
        continue;
      }
      bool fill = false;
      switch (f.alias_rule) {
        case AliasRule::kIfEmpty:
          fill = f.alias_when != nullptr ? f.alias_when(rec) : f.is_empty(rec);
          break;
        case AliasRule::kIfCanonicalAbsentOrNull:
          fill = !present || it->is_null();
          break;
        case AliasRule::kIfCanonicalAbsent:
          fill = !present;
          break;
      }
      // Every alias is read, so a wrong type under any of them fails.
      for (size_t i = 0; i < f.alias_count; ++i) {
        auto ia = j.find(f.aliases[i]);
        if (ia == end) {
          continue;
        }
        if (auto s = f.decode_alias(*ia, rec, Where{spec.name, f.aliases[i]}, fill); !s) {
          return s;
        }
      }
    }
  }
  if (spec.after_decode != nullptr) {
    return spec.after_decode(rec, ObjectView(j.is_object() ? &j : nullptr, spec.name));
  }
  return {};
}

// Writes the record's object; `value(f)` writes each written field's value
// (a writer of one record type may write some values its own way).
template <Record R, class WriteValue>
Status EncodeRecordWith(Writer& w, const R& rec, WriteValue&& value) {
  const RecordSpec<R>& spec = SpecOf<R>();
  const auto& fields = spec.encode_fields.empty() ? spec.fields : spec.encode_fields;
  w.Char('{');
  bool first = true;
  for (const FieldSpec<R>& f : fields) {
    if (f.omit_empty && f.is_empty(rec)) {
      continue;
    }
    if (!first) {
      w.Char(',');
    }
    first = false;
    w.Key(f.key);
    if (auto s = value(f); !s) {
      return s;
    }
  }
  w.Char('}');
  return {};
}

template <Record R>
Status EncodeRecord(Writer& w, const R& rec) {
  return EncodeRecordWith(w, rec, [&](const FieldSpec<R>& f) { return f.encode(w, rec); });
}

// Records nest as values; a record is never "empty" for the omit rule.
template <Record R>
struct ValueCodec<R> {
  static Status Decode(const Json& j, R& out, const Where& w) { return DecodeRecordInto(j, out, w); }
  static Status Encode(Writer& w, const R& v) { return EncodeRecord(w, v); }
  static bool IsEmpty(const R&) { return false; }
  static bool AliasGiven(const R&) { return true; }
  static std::string TypeName() { return std::string(SpecOf<R>().name); }
};

}  // namespace codec

// Decodes a parsed value into `out`; on failure `out` is unchanged.
template <class T>
base::Status DecodeValue(const base::Json& v, T& out) {
  T tmp{};
  if (auto s = codec::ValueCodec<T>::Decode(v, tmp, codec::Where{}); !s) {
    return s;
  }
  out = std::move(tmp);
  return {};
}

// Decodes the JSON text of exactly one value (trailing text is an error).
template <class T>
base::Status UnmarshalJSON(std::string_view data, T& out) {
  auto doc = codec::ParseDocument(data, false);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  return DecodeValue(*doc, out);
}

// Decodes the first JSON value of `data`; anything after it is not read
// (how reply bodies are read).
template <class T>
base::Status DecodeFirstJSON(std::string_view data, T& out) {
  auto doc = codec::ParseDocument(data, true);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  return DecodeValue(*doc, out);
}

// Appends the JSON of `v` to `out`; on failure `out` may hold a partial value.
template <class T>
base::Status AppendJSON(std::string& out, const T& v) {
  codec::Writer w(out);
  return codec::ValueCodec<T>::Encode(w, v);
}

template <class T>
base::Result<std::string> MarshalJSON(const T& v) {
  std::string out;
  if (auto s = AppendJSON(out, v); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

// The record as a generic value (for code that holds settings as a map).
template <class T>
base::Result<base::Json> ToJSONValue(const T& v) {
  auto text = MarshalJSON(v);
  if (!text) {
    return std::unexpected(text.error());
  }
  return codec::ParseDocument(*text, false);
}

}  // namespace spindrake::vexoapi
