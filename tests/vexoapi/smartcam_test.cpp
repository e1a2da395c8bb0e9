// Smart CAM pieces that need no engine: protocol JSON names, the plan
// decoders, the scope of a plan request and the number coercions.

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "vexoapi/protojson.h"
#include "vexoapi/records_smartcam.h"
#include "vexoapi/smartcam_coerce.h"

namespace spindrake::vexoapi {
namespace {

namespace pb = spindrake::v1;
using base::Json;

// Protobuf would derive solidId from solid_id by default, so these spellings hold only while the
// schema names them explicitly. A change there would alter the JSON that clients see.
TEST(SmartCamProtocol, JSONNamesKeepTheirUpperCaseAcronyms) {
  pb::SmartCamScope scope;
  scope.set_solid_id("S1");
  pb::SmartCamDecision decision;
  decision.set_feature_id("f1");
  pb::SmartCamTelemetry telemetry;
  telemetry.set_skipped_ihs_count(2);
  pb::PatchSmartCamSettingsRequest patch;
  patch.set_enable_smart_ihs_skip(true);
  pb::SmartCamFeatureOverrideRequest over;
  // False is set on purpose here: the encoder must still write the field rather than drop it as a
  // default.
  over.set_revert_to_raw_cad(false);
  // The table stores pointers to the messages above, so they have to stay alive until the loop is
  // done.
  const std::pair<const google::protobuf::Message*, const char*> cases[] = {
      {&scope, "\"solidID\":\"S1\""},
      {&decision, "\"featureID\":\"f1\""},
      {&telemetry, "\"skippedIHSCount\":2"},
      {&patch, "\"enableSmartIHSSkip\":true"},
      {&over, "\"revertToRawCAD\":false"},
  };
  for (const auto& [msg, want] : cases) {
    auto json = MarshalProtoJSON(msg);
    ASSERT_TRUE(json) << json.error().message();
    // A substring search keeps the check to one name and value, whatever else the encoder prints
    // around it.
    EXPECT_NE(json->find(want), std::string::npos) << *json;
  }
  // Reading takes the JSON name and the field name, nothing in between.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"solidID":"a"})", "a"}, {R"({"solid_id":"b"})", "b"}, {R"({"solidId":"c"})", ""}}) {
    // The third spelling, solidId, is not an error. Decoding succeeds and the key is ignored,
    // which leaves solid_id empty.
    pb::SmartCamScope s;
    ASSERT_TRUE(UnmarshalProtoJSON(text, &s)) << text;
    EXPECT_EQ(s.solid_id(), want) << text;
  }
}

TEST(SmartCamPlanDecoding, ObjectsOnlyAndNullIsNoPlan) {
  struct Case {
    const char* text;
    const char* http_error;  // decodeSmartCAMJSONMap; empty: decodes
    const char* grpc_error;  // decodeSmartCAMJSONBytes(..., "GetSmartCamPlan")
    size_t keys;
  };
  // Both decoders get the same texts but word their errors differently. An empty object is a valid
  // plan with 0 keys, while null is refused. Blank text is a parse failure for the first decoder
  // and has a message of its own in the second.
  const Case cases[] = {
      {R"({"decisions":[],"telemetry":{}})", "", "", 2},
      {"{}", "", "", 0},
      {" \n{} ", "", "", 0},
      {"null", "smart-cam response decoded to empty JSON object", "GetSmartCamPlan plan JSON decoded to empty object", 0},
      {"[1,2]",
       "failed to decode smart-cam response JSON: json: cannot unmarshal array into Go value of type map[string]interface {}",
       "decode GetSmartCamPlan plan JSON: json: cannot unmarshal array into Go value of type map[string]interface {}", 0},
      {"\"plan\"", "failed to decode smart-cam response JSON: json: cannot unmarshal string into Go value of type map[string]interface {}",
       "decode GetSmartCamPlan plan JSON: json: cannot unmarshal string into Go value of type map[string]interface {}", 0},
      {"  ", "failed to decode smart-cam response JSON: ", "GetSmartCamPlan returned empty plan_json payload", 0},
  };
  for (const auto& c : cases) {
    auto http = decodeSmartCAMJSONMap(c.text);
    auto grpc = decodeSmartCAMJSONBytes(c.text, "GetSmartCamPlan");
    if (std::string_view(c.http_error).empty()) {
      ASSERT_TRUE(http) << c.text << ": " << http.error().message();
      EXPECT_EQ(http->size(), c.keys) << c.text;
    } else {
      ASSERT_FALSE(http) << c.text;
      // Compared as a prefix, because for blank text the table stops after the colon and leaves
      // the parser's own reason open. The other decoder's messages are compared in full.
      EXPECT_TRUE(http.error().message().starts_with(c.http_error)) << c.text << ": " << http.error().message();
    }
    if (std::string_view(c.grpc_error).empty()) {
      ASSERT_TRUE(grpc) << c.text << ": " << grpc.error().message();
      EXPECT_EQ(grpc->size(), c.keys) << c.text;
    } else {
      ASSERT_FALSE(grpc) << c.text;
      EXPECT_EQ(grpc.error().message(), c.grpc_error) << c.text;
    }
  }
  // A reply body is read up to its first value, as the engine streams it.
  EXPECT_TRUE(decodeSmartCAMJSONMap(R"({"a":1} trailing)"));
  // The bytes form is stricter: its payload must be one complete JSON value, so the same trailing
  // word makes it fail.
  EXPECT_FALSE(decodeSmartCAMJSONBytes(R"({"a":1} trailing)", "X"));
}

TEST(SmartCamScopeQuery, NoScopeUnlessSomethingIsNamed) {
  struct Case {
    // Optional values keep index 0 apart from no index: 0 gives a scope with stickIndex 0, while
    // nullopt adds nothing. They are 64 bits wide so that a value too large for the 32-bit field
    // can still be seen and refused.
    std::optional<std::int64_t> stick, part;
    const char* solid;
    const char* mode;
    const char* want;  // protocol JSON, "" for no scope, "!" + error
  };
  // Blank solid and mode strings count as not given, and " S1 " is trimmed to "S1", but "Pack"
  // keeps its case. 4294967298 is 2^32 + 2 and would turn into 2 if it were simply cut to 32 bits;
  // -2147483649 is one below the smallest 32-bit value. Both must be errors that quote the full
  // number.
  const Case cases[] = {
      {std::nullopt, std::nullopt, " ", "  ", ""},
      {0, std::nullopt, "", "", R"({"stickIndex":0})"},
      {std::nullopt, 3, " S1 ", " Pack ", R"({"mode":"Pack","partIndex":3,"solidID":"S1"})"},
      {std::nullopt, std::nullopt, "", "single", R"({"mode":"single"})"},
      {4294967298LL, std::nullopt, "", "", "!invalid stickIndex integer value 4294967298"},
      {std::nullopt, -2147483649LL, "", "", "!invalid partIndex integer value -2147483649"},
  };
  for (const auto& c : cases) {
    // There are three outcomes to tell apart: an error, success without a scope, and success with
    // a scope.
    auto scope = smartCAMScopeQueryToProto(c.stick, c.part, c.solid, c.mode);
    std::string_view want = c.want;
    if (want.starts_with('!')) {
      ASSERT_FALSE(scope) << c.want;
      EXPECT_EQ(scope.error().message(), want.substr(1));
      continue;
    }
    ASSERT_TRUE(scope) << scope.error().message();
    if (want.empty()) {
      EXPECT_FALSE(scope->has_value());
      continue;
    }
    ASSERT_TRUE(scope->has_value());
    std::string got;
    // The first star opens the result and the second the optional inside it; both were asserted
    // above.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(**scope, &got).ok());
    EXPECT_EQ(got, want);
  }
  // The token check ignores case and surrounding blanks but needs the whole word, so " PACK "
  // passes and "packs" does not.
  for (const auto& [text, want] : std::vector<std::pair<const char*, bool>>{
           {"single", true}, {" PACK ", true}, {"Pack", true}, {"active", false}, {"", false}, {"packs", false}}) {
    EXPECT_EQ(isSmartCAMScopeModeToken(text), want) << text;
  }
}

TEST(SmartCamCoercion, IntegersMustBeWholeAndFitIn32Bits) {
  struct Case {
    Json value;
    std::optional<std::int32_t> want;
    const char* error;
  };
  // Whole doubles such as 1.0 are accepted, but 1.5 is not rounded and the string "3" is not
  // parsed. The limits are tested on both sides: 2147483647 passes and 2147483648 fails.
  // 18446744073709551615 is the largest unsigned 64-bit value, which would become -1 if it were
  // read as signed. 1e10 is whole but too large, and its message keeps the exponent form.
  const Case cases[] = {
      {Json(7), 7, ""},
      {Json::parse("-3"), -3, ""},
      {Json(1.0), 1, ""},
      {Json(2147483647), 2147483647, ""},
      {Json(-2147483648LL), -2147483647 - 1, ""},
      {Json(2147483648LL), std::nullopt, "invalid n integer value 2147483648"},
      {Json::parse("18446744073709551615"), std::nullopt, "invalid n integer value 18446744073709551615"},
      {Json(1.5), std::nullopt, "invalid n integer value 1.5"},
      {Json(1e10), std::nullopt, "invalid n integer value 1e+10"},
      {Json("3"), std::nullopt, "invalid n type string (expected integer)"},
      {Json(true), std::nullopt, "invalid n type bool (expected integer)"},
      {Json(nullptr), std::nullopt, "invalid n type <nil> (expected integer)"},
  };
  for (const auto& c : cases) {
    auto got = coerceInt32Value(c.value, "n");
    if (c.want) {
      ASSERT_TRUE(got) << c.value.dump() << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(coerceFloat64Value(Json(3), "x").value(), 3.0);
  // Type names in these messages follow Go, so a JSON array is called []interface {}.
  EXPECT_EQ(coerceFloat64Value(Json::array(), "x").error().message(),
            "invalid x type []interface {} (expected number)");
  // The first key form present decides, even when it holds null.
  std::map<std::string, Json> m{{"a", nullptr}, {"b", 5}};
  // Key "a" is present with null, so the result is a success without a value and the 5 under "b"
  // is not used.
  EXPECT_FALSE(coerceOptionalInt32(&m, "a", {"a", "b"}).value().has_value());
  // An absent key is passed over: "c" is not in the map, so "b" supplies the 5.
  EXPECT_EQ(coerceOptionalInt32(&m, "b", {"c", "b"}).value(), 5);
}

}  // namespace
}  // namespace spindrake::vexoapi
