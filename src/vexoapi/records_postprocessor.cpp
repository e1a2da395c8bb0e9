/*
 * Describes how post-processor records are read and written as JSON, and turns two outside forms,
 * a script's metadata table and the engine's validation message, into plain structs. Each
 * RecordSpecOf overload hands the codec a field table that is built once and then shared. The
 * record's spec also hooks into decoding and encoding, so that the two built-in flags cannot
 * disagree on either path. Protocol metadata passes through FromPBValue into generic JSON, the
 * same form LuaPostMetadataFromMap reads, which is why versions are accepted as floating-point
 * numbers too.
 */
#include "vexoapi/records_postprocessor.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "base/text_space.h"
#include "spindrake/v1/post_processor.pb.h"

namespace spindrake::vexoapi {

namespace {

using base::Json;
using codec::Field;
using P = PostProcessorRecord;

// Writes the logical OR of the two built-in flags under `key`.
codec::FieldSpec<P> BuiltInFlag(std::string_view key) {
  // Starts from the ordinary field so that the key and other settings stay as they are, then
  // replaces just the emptiness test and the writer. Both look at the two flags together, so a
  // record built in memory with one flag set is still written correctly without having been
  // decoded first.
  codec::FieldSpec<P> f = Field<&P::IsBuiltIn>(key);
  f.is_empty = [](const P& r) { return !(r.IsBuiltIn || r.BuiltIn); };
  f.encode = [](codec::Writer& w, const P& r) -> base::Status {
    w.Bool(r.IsBuiltIn || r.BuiltIn);
    return {};
  };
  return f;
}

// Written as read, except that both built-in keys carry the OR of the flags.
std::vector<codec::FieldSpec<P>> RecordEncodeFields(std::vector<codec::FieldSpec<P>> fields) {
  // Works on a by-value copy, so the table used for decoding keeps its plain fields. Replacing an
  // element in place keeps its position, and with it the order in which keys are written.
  for (auto& f : fields) {
    if (f.key == "is_builtin" || f.key == "built_in") {
      f = BuiltInFlag(f.key);
    }
  }
  return fields;
}

// Runs on a decoded record: input with is_builtin false and built_in true ends with both true, so
// callers may test either member.
base::Status AfterRecordDecode(P& r, const codec::ObjectView&) {
  const bool builtin = r.IsBuiltIn || r.BuiltIn;
  r.IsBuiltIn = builtin;
  r.BuiltIn = builtin;
  return {};
}

// Protocol values as generic JSON, numbers as doubles.
Json FromPBValue(const google::protobuf::Value& v) {
  // Recurses through structs and lists, so nesting depth follows the message. A null and a value
  // with no kind set both leave the switch and become JSON null.
  switch (v.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return v.number_value();
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kStructValue: {
      Json obj = Json::object();
      for (const auto& [k, e] : v.struct_value().fields()) {
        obj[k] = FromPBValue(e);
      }
      return obj;
    }
    case google::protobuf::Value::kListValue: {
      Json arr = Json::array();
      for (const auto& e : v.list_value().values()) {
        arr.push_back(FromPBValue(e));
      }
      return arr;
    }
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

// A positive API version from a number, truncated toward zero.
std::optional<std::int64_t> PositiveVersion(const Json& v) {
  // The unsigned test has to come first, because the JSON library also reports unsigned values as
  // integers. A value above the signed 64-bit maximum would turn negative in the cast, so it is
  // refused here.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i > 0 ? std::optional(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    // Truncation comes before the range test: 2.9 gives 2, while 0.7 becomes 0 and is refused. NaN
    // fails both comparisons, and the upper limit lies just below 2^63, so the cast stays defined.
    double d = std::trunc(v.get<double>());
    // Beyond the 64-bit range (or not finite) nothing sensible is left.
    if (d >= 1 && d < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

const codec::RecordSpec<PostProcessorRecord>& RecordSpecOf(const PostProcessorRecord*) {
  // Kept as a separate static because the spec below needs it twice: as it stands for decoding,
  // and as the source of the adjusted encoding list.
  static const std::vector<codec::FieldSpec<P>> fields = {
      Field<&P::ID>("id"),
      Field<&P::Name>("name"),
      Field<&P::Description>("description"),
      Field<&P::APIVersion>("api_version"),
      Field<&P::IsBuiltIn>("is_builtin"),
      Field<&P::BuiltIn>("built_in"),
      Field<&P::FileExtension>("file_extension"),
      Field<&P::BaseDialect>("base_dialect"),
      Field<&P::Metadata>("metadata").OmitEmpty(),
      Field<&P::Source>("source").OmitEmpty(),
      Field<&P::SHA256>("sha256").OmitEmpty(),
      Field<&P::UpdatedAt>("updated_at").OmitEmpty(),
  };
  static const codec::RecordSpec<P> spec{"PostProcessorRecord", fields, AfterRecordDecode, RecordEncodeFields(fields)};
  return spec;
}

const codec::RecordSpec<PostProcessorHookDoc>& RecordSpecOf(const PostProcessorHookDoc*) {
  using H = PostProcessorHookDoc;
  static const codec::RecordSpec<H> spec{
      "PostProcessorHookDoc",
      {Field<&H::Name>("name"), Field<&H::Description>("description"), Field<&H::Example>("example")}};
  return spec;
}

const codec::RecordSpec<PostProcessorCtxFieldDoc>& RecordSpecOf(const PostProcessorCtxFieldDoc*) {
  using C = PostProcessorCtxFieldDoc;
  static const codec::RecordSpec<C> spec{
      "PostProcessorCtxFieldDoc",
      {Field<&C::Name>("name"), Field<&C::Category>("category"), Field<&C::Description>("description"),
       Field<&C::Example>("example")}};
  return spec;
}

const codec::RecordSpec<PostProcessorListResponse>& RecordSpecOf(const PostProcessorListResponse*) {
  using L = PostProcessorListResponse;
  // The alias rule lets "posts" fill the list when "post_processors" is absent or null; a
  // canonical list that is given, even an empty one, wins.
  static const codec::RecordSpec<L> spec{
      "PostProcessorListResponse",
      {
          Field<&L::APIVersion>("api_version"),
          Field<&L::PostProcessors>("post_processors")
              .Aliases("posts")
              .AliasIf(codec::AliasRule::kIfCanonicalAbsentOrNull),
          Field<&L::Hooks>("hooks"),
          Field<&L::CtxFields>("ctx_fields"),
      },
  };
  return spec;
}

const codec::RecordSpec<PostProcessorUpsertRequest>& RecordSpecOf(const PostProcessorUpsertRequest*) {
  using U = PostProcessorUpsertRequest;
  static const codec::RecordSpec<U> spec{
      "PostProcessorUpsertRequest", {Field<&U::Source>("source"), Field<&U::ID>("id").OmitEmpty()}};
  return spec;
}

const codec::RecordSpec<PostProcessorValidateRequest>& RecordSpecOf(const PostProcessorValidateRequest*) {
  using V = PostProcessorValidateRequest;
  static const codec::RecordSpec<V> spec{
      "PostProcessorValidateRequest", {Field<&V::Source>("source"), Field<&V::Units>("units").OmitEmpty()}};
  return spec;
}

const codec::RecordSpec<PostProcessorValidateResponse>& RecordSpecOf(const PostProcessorValidateResponse*) {
  using V = PostProcessorValidateResponse;
  static const codec::RecordSpec<V> spec{
      "PostProcessorValidateResponse",
      {
          Field<&V::Valid>("valid"),
          Field<&V::Errors>("errors"),
          Field<&V::Warnings>("warnings"),
          Field<&V::Metadata>("metadata").OmitEmpty(),
          Field<&V::PreviewFlat>("preview_flat"),
          Field<&V::PreviewRotary>("preview_rotary"),
          Field<&V::PreviewPack>("preview_pack"),
      },
  };
  return spec;
}

LuaPostMetadata LuaPostMetadataFromMap(const base::Json& table) {
  LuaPostMetadata meta;
  // Returning here leaves Metadata absent rather than present and empty, which is how callers can
  // tell that there was no table content.
  if (!table.is_object() || table.empty()) {
    return meta;
  }
  // Every key is kept with its raw value, including keys not recognised below; trimming and
  // lower-casing affect the separate members only.
  std::map<std::string, Json> copy;
  for (auto it = table.begin(); it != table.end(); ++it) {
    copy.emplace(it.key(), it.value());
  }
  meta.Metadata = std::move(copy);

  // A version that is zero, negative, out of range or not a number leaves the default of 1 in
  // place.
  if (auto it = table.find("api_version"); it != table.end()) {
    if (auto v = PositiveVersion(*it)) {
      meta.APIVersion = *v;
    }
  }
  // Returns a pointer into the table, so nothing is copied until it is trimmed. A value of another
  // type counts as missing and is not converted.
  auto text = [&](const char* key) -> const std::string* {
    auto it = table.find(key);
    return it != table.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (const std::string* s = text("id")) {
    meta.ID = std::string(base::TrimSpace(*s));
  }
  if (const std::string* s = text("name")) {
    meta.Name = std::string(base::TrimSpace(*s));
  }
  if (const std::string* s = text("description")) {
    meta.Description = std::string(base::TrimSpace(*s));
  }
  if (const std::string* s = text("file_extension")) {
    // For example " .NC " is trimmed to ".NC", lowered to ".nc" and stored as "nc". Blank text
    // keeps the default extension.
    std::string_view ext = base::TrimSpace(*s);
    if (!ext.empty()) {
      std::string lower = AsciiLower(ext);
      if (lower.starts_with('.')) {
        lower.erase(0, 1);
      }
      meta.FileExtension = std::move(lower);
    }
  }
  if (const std::string* s = text("base_dialect")) {
    // Blank text keeps the default dialect; unlike the extension, the letter case is preserved.
    std::string_view dialect = base::TrimSpace(*s);
    if (!dialect.empty()) {
      meta.BaseDialect = std::string(dialect);
    }
  }
  return meta;
}

LuaPostMetadata LuaPostMetadataFromMap(const NullableMap<base::Json>& table) {
  if (!table) {
    return LuaPostMetadata{};
  }
  // Rebuilds the map as a JSON object so that both overloads share one set of rules; a present but
  // empty map therefore gives the defaults as well.
  Json obj = Json::object();
  for (const auto& [k, v] : *table) {
    obj[k] = v;
  }
  return LuaPostMetadataFromMap(obj);
}

PostProcessorValidateResponse postProcessorValidateResponseFromPB(
    const spindrake::v1::ValidatePostProcessorResponse* msg) {
  PostProcessorValidateResponse out;
  // The default record has Valid false, so a missing message cannot be taken for a passed script.
  if (msg == nullptr) {
    return out;
  }
  out.Valid = msg->valid();
  out.Errors.assign(msg->errors().begin(), msg->errors().end());
  out.Warnings.assign(msg->warnings().begin(), msg->warnings().end());
  // Presence is tested first so that a verdict without metadata leaves the member absent instead
  // of holding an empty map.
  if (msg->has_metadata()) {
    std::map<std::string, Json> m;
    for (const auto& [k, v] : msg->metadata().fields()) {
      m.emplace(k, FromPBValue(v));
    }
    out.Metadata = std::move(m);
  }
  out.PreviewFlat = msg->preview_flat();
  out.PreviewRotary = msg->preview_rotary();
  out.PreviewPack = msg->preview_pack();
  return out;
}

}  // namespace spindrake::vexoapi
