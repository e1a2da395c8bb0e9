/*
 * Pins how post-processor descriptions are read, merged and written. Loose JSON tables are turned
 * into typed metadata in which defaults fill whatever cannot be used, records and list replies are
 * decoded and encoded with two spellings of the same fact folded together, and a protocol
 * validation message is turned into the JSON reply. The tests share no state and can run in any
 * order. Encoded text is compared literally, so key order and the choice between an omitted key
 * and an empty value are part of what is checked.
 */
#include "vexoapi/records_postprocessor.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

#include "spindrake/v1/post_processor.pb.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

TEST(LuaPostMetadata, DefaultsForAMissingOrEmptyTable) {
  // Null, an empty object, an array and a string all take the same path: whatever is not an object
  // with entries counts as an empty table. The array has elements on purpose, so that being
  // non-empty is not enough to be read.
  for (const Json& table : {Json(), Json::object(), Json::array({1, 2}), Json("post")}) {
    LuaPostMetadata m = LuaPostMetadataFromMap(table);
    EXPECT_EQ(m.APIVersion, 1) << table;
    EXPECT_EQ(m.ID, "");
    EXPECT_EQ(m.Name, "");
    EXPECT_EQ(m.Description, "");
    EXPECT_EQ(m.FileExtension, "nc");
    EXPECT_EQ(m.BaseDialect, "generic_g94");
    EXPECT_FALSE(m.Metadata.has_value());
  }
  // The overload for a nullable map must treat a null map and a present map without entries alike,
  // and neither may yield an engaged but empty Metadata.
  EXPECT_FALSE(LuaPostMetadataFromMap(NullableMap<Json>{}).Metadata.has_value());
  EXPECT_FALSE(LuaPostMetadataFromMap(NullableMap<Json>(std::map<std::string, Json>{})).Metadata.has_value());
}

TEST(LuaPostMetadata, ReadsEachFieldWithItsRule) {
  // The member initialisers are the fallback values, so a row spells out its fields only as far as
  // the last one it needs to change; the rest still get compared.
  struct Case {
    const char* name;
    Json table;
    std::int64_t api = 1;
    std::string id = "";
    std::string title = "";
    std::string description = "";
    std::string ext = "nc";
    std::string dialect = "generic_g94";
  };
  // A numeric version is truncated first and then must be at least 1: 2.9 gives 2, while 0.5
  // becomes 0 and falls back to 1. Text and booleans are not converted. An extension is trimmed,
  // loses its leading dot and is lower-cased, so " .NC " gives "nc". Blank text falls back to
  // "nc", but a lone dot gives an empty extension.
  const Case cases[] = {
      {"double version truncates", {{"api_version", 2.9}}, 2},
      {"integer version", {{"api_version", 3}}, 3},
      {"zero version", {{"api_version", 0}}, 1},
      {"negative version", {{"api_version", -3}}, 1},
      {"version as text", {{"api_version", "2"}}, 1},
      {"version as boolean", {{"api_version", true}}, 1},
      {"version below one", {{"api_version", 0.5}}, 1},
      {"dotted upper-case extension", {{"file_extension", " .NC "}}, 1, "", "", "", "nc"},
      {"blank extension", {{"file_extension", "   "}}, 1, "", "", "", "nc"},
      {"numeric extension", {{"file_extension", 5}}, 1, "", "", "", "nc"},
      {"lone dot", {{"file_extension", "."}}, 1, "", "", "", ""},
      {"plain extension", {{"file_extension", "Tap"}}, 1, "", "", "", "tap"},
      {"dialect keeps case", {{"base_dialect", "  Mach3_Plasma "}}, 1, "", "", "", "nc", "Mach3_Plasma"},
      {"blank dialect", {{"base_dialect", " "}}, 1},
      {"texts are trimmed", {{"id", " hyp "}, {"name", "\tHypertherm\n"}, {"description", " d "}}, 1, "hyp",
       "Hypertherm", "d"},
      {"blank id stays empty", {{"id", "   "}}, 1, ""},
      {"id of another kind", {{"id", 7}, {"name", false}}, 1},
  };
  for (const Case& c : cases) {
    LuaPostMetadata m = LuaPostMetadataFromMap(c.table);
    EXPECT_EQ(m.APIVersion, c.api) << c.name;
    EXPECT_EQ(m.ID, c.id) << c.name;
    EXPECT_EQ(m.Name, c.title) << c.name;
    EXPECT_EQ(m.Description, c.description) << c.name;
    EXPECT_EQ(m.FileExtension, c.ext) << c.name;
    EXPECT_EQ(m.BaseDialect, c.dialect) << c.name;
    // The raw copy is kept even when no value in the table was usable, as in the row with id 7 and
    // name false, and it must hold as many entries as the input.
    ASSERT_TRUE(m.Metadata.has_value()) << c.name;
    EXPECT_EQ(m.Metadata->size(), c.table.size()) << c.name;
  }
  // The copy keeps the values as they were, blanks included.
  LuaPostMetadata m = LuaPostMetadataFromMap(Json{{"id", "   "}, {"nested", {{"a", 1}}}});
  EXPECT_EQ(m.Metadata->at("id"), "   ");
  EXPECT_EQ(m.Metadata->at("nested"), (Json{{"a", 1}}));
}

TEST(PostProcessorRecordCodec, BuiltInFlagsAreOneFlag) {
  // A true under either key sets both members. In the second document the explicit false on the
  // other key does not cancel it.
  for (const char* doc : {R"({"built_in": true})", R"({"is_builtin": true, "built_in": false})"}) {
    PostProcessorRecord r;
    ASSERT_TRUE(UnmarshalJSON(doc, r)) << doc;
    EXPECT_TRUE(r.IsBuiltIn && r.BuiltIn) << doc;
  }
  PostProcessorRecord r;
  r.ID = "x";
  r.BuiltIn = true;  // set on one key only
  // The encoder writes the two flags joined by "or" under both keys, so a record with one member
  // set still reads back the same through either key. Metadata and source are left out while they
  // are unset.
  EXPECT_EQ(MustEncode(r),
            R"({"id":"x","name":"","description":"","api_version":0,"is_builtin":true,"built_in":true,)"
            R"("file_extension":"","base_dialect":""})");
  // IsBuiltIn was not set above, so clearing BuiltIn is enough to make both keys false.
  r.BuiltIn = false;
  r.Metadata = std::map<std::string, Json>{{"id", "x"}};
  r.Source = "post = {}";
  EXPECT_EQ(MustEncode(r),
            R"({"id":"x","name":"","description":"","api_version":0,"is_builtin":false,"built_in":false,)"
            R"("file_extension":"","base_dialect":"","metadata":{"id":"x"},"source":"post = {}"})");
}

TEST(PostProcessorListCodec, PostsKeyFillsOnlyAnAbsentList) {
  PostProcessorListResponse a;
  ASSERT_TRUE(UnmarshalJSON(R"({"posts":[{"id":"a","is_builtin":true}]})", a));
  ASSERT_TRUE(a.PostProcessors.has_value());
  ASSERT_EQ(a.PostProcessors->size(), 1u);
  // Records inside the list go through the same flag merge: is_builtin alone was sent, yet BuiltIn
  // is set.
  EXPECT_TRUE((*a.PostProcessors)[0].BuiltIn);

  PostProcessorListResponse b;
  // An empty list under the main key is an answer in its own right, so the entry under posts is
  // ignored.
  ASSERT_TRUE(UnmarshalJSON(R"({"post_processors":[],"posts":[{"id":"a"}]})", b));
  ASSERT_TRUE(b.PostProcessors.has_value());
  EXPECT_TRUE(b.PostProcessors->empty());

  PostProcessorListResponse c;
  // Null counts as absent here, unlike the empty list above, so posts fills the list.
  ASSERT_TRUE(UnmarshalJSON(R"({"post_processors":null,"posts":[{"id":"b"}]})", c));
  ASSERT_EQ(c.PostProcessors->size(), 1u);
  EXPECT_EQ((*c.PostProcessors)[0].ID, "b");
}

TEST(PostProcessorValidate, FromProtocolMessage) {
  // A null message yields a usable default reply whose errors and warnings encode as empty arrays
  // rather than null.
  PostProcessorValidateResponse none = postProcessorValidateResponseFromPB(nullptr);
  EXPECT_EQ(MustEncode(none),
            R"({"valid":false,"errors":[],"warnings":[],"preview_flat":"","preview_rotary":"","preview_pack":""})");

  spindrake::v1::ValidatePostProcessorResponse pb;
  pb.set_valid(true);
  pb.add_warnings("no on_pierce hook");
  pb.set_preview_flat("G21\n");
  auto& fields = *pb.mutable_metadata()->mutable_fields();
  fields["id"].set_string_value("hyp");
  fields["api_version"].set_number_value(2);
  fields["flags"].mutable_list_value()->add_values()->set_bool_value(true);
  PostProcessorValidateResponse r = postProcessorValidateResponseFromPB(&pb);
  EXPECT_TRUE(r.Valid);
  EXPECT_TRUE(r.Errors.empty());
  ASSERT_TRUE(r.Metadata.has_value());
  // A protobuf Struct stores numbers as doubles, so version 2 arrives as a float. It is still
  // written as 2, without a fraction.
  EXPECT_TRUE(r.Metadata->at("api_version").is_number_float());
  // The metadata keys come out sorted, although id was inserted first.
  EXPECT_EQ(MustEncode(r),
            R"({"valid":true,"errors":[],"warnings":["no on_pierce hook"],)"
            R"("metadata":{"api_version":2,"flags":[true],"id":"hyp"},)"
            R"("preview_flat":"G21\n","preview_rotary":"","preview_pack":""})");
}

}  // namespace
}  // namespace spindrake::vexoapi
