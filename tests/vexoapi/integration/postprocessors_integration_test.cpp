// Post-processor and stock-metrics operations against the stand-in engine.

#include <gtest/gtest.h>

#include "standin_fixture.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
using testing::APIErrorOf;

// Holds a metadata table and one hook. The tests below read its id and extension back, and the
// text ends in a newline so that they can append further lines to it, such as a marker comment.
constexpr const char* kScript = "post = {\n  id = \"hyp_custom\",\n  name = \"Hypertherm custom\",\n"
                                "  api_version = 2,\n  file_extension = \"tap\",\n}\n"
                                "function on_program_start(ctx) end\n";

class PostProcessorOpsTest : public testing::StandinTest {
 protected:
  // Records a failure without stopping the test and then returns an empty string, because gtest's
  // fatal ASSERT macros can't be used in a function that returns a value.
  std::string MustEncode(const PostProcessorListResponse& r) {
    auto s = MarshalJSON(r);
    EXPECT_TRUE(s);
    return s.value_or("");
  }
};

TEST_F(PostProcessorOpsTest, ListGivesListsNeverNull) {
  auto list = client_.ListPostProcessors(base::Ctx());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->APIVersion, 2);
  // Fatal on purpose: the next line takes element 0, which must exist.
  ASSERT_EQ(list->PostProcessors->size(), 1u);
  const PostProcessorRecord& builtin = (*list->PostProcessors)[0];
  EXPECT_EQ(builtin.ID, "generic_g94");
  EXPECT_TRUE(builtin.IsBuiltIn && builtin.BuiltIn);
  EXPECT_EQ(list->Hooks->size(), 1u);
  EXPECT_EQ(list->CtxFields->size(), 1u);

  // An older engine: "posts" and no documentation.
  AnswerNext("GET", "/v1/post-processors", 200, R"({"api_version":1,"posts":[{"id":"old","built_in":true}]})");
  // The reply sets just "built_in", yet IsBuiltIn must come out true, so decoding carries one flag
  // over to the other. The "posts" entries land in PostProcessors.
  auto old = client_.ListPostProcessors(base::Ctx());
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_EQ(old->PostProcessors->size(), 1u);
  EXPECT_TRUE((*old->PostProcessors)[0].IsBuiltIn);
  // Keys absent from the reply are still written: hooks and ctx_fields as [], missing strings as
  // "", a missing version as 0. Callers can then loop over the lists without a null check.
  EXPECT_EQ(MustEncode(*old),
            R"({"api_version":1,"post_processors":[{"id":"old","name":"","description":"","api_version":0,)"
            R"("is_builtin":true,"built_in":true,"file_extension":"","base_dialect":""}],"hooks":[],"ctx_fields":[]})");

  // Both keys are present here and the empty "post_processors" wins. The fallback to "posts"
  // therefore depends on the newer key being absent, not on its list being empty.
  AnswerNext("GET", "/v1/post-processors", 200, R"({"post_processors":[],"posts":[{"id":"old"}]})");
  auto both = client_.ListPostProcessors(base::Ctx());
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->PostProcessors->empty());

  AnswerNext("GET", "/v1/post-processors", 500, R"({"error":"lua state lost"})");
  auto failed = client_.ListPostProcessors(base::Ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(APIErrorOf(failed.error()).StatusCode, 500);
  EXPECT_EQ(failed.error().message(), "lua state lost");
}

// The steps share one engine and depend on their order: the script created first is the one that
// the duplicate, read, update and delete calls then meet.
TEST_F(PostProcessorOpsTest, CreateGetUpdateDelete) {
  // With a blank id the body has no "id" key, as the exact text below shows. The record's id then
  // comes from the script's own table.
  auto created = client_.CreatePostProcessor(base::Ctx(), kScript, "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Last("POST", "/v1/post-processors").body, R"({"source":)" + Json(kScript).dump() + "}");
  EXPECT_EQ(created->ID, "hyp_custom");
  EXPECT_EQ(created->FileExtension, "tap");
  EXPECT_FALSE(created->IsBuiltIn);

  // The id is now taken, so naming it again is a conflict and not an overwrite.
  auto dup = client_.CreatePostProcessor(base::Ctx(), kScript, "hyp_custom");
  ASSERT_FALSE(dup);
  EXPECT_EQ(APIErrorOf(dup.error()).StatusCode, 409);

  // Blanks and tabs around the id are trimmed before the path is built. The call is counted under
  // the trimmed path, which would stay at 0 if they were sent along.
  auto got = client_.GetPostProcessor(base::Ctx(), "  hyp_custom\t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, kScript);
  EXPECT_EQ(Calls("GET", "/v1/post-processors/hyp_custom"), 1);

  std::string changed = std::string(kScript) + "-- v2\n";
  auto updated = client_.UpdatePostProcessor(base::Ctx(), " hyp_custom ", changed, "hyp_custom");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Source, changed);
  // Compared as text, so the order of keys matters too: source first, then id.
  EXPECT_EQ(Last("PUT", "/v1/post-processors/hyp_custom").body,
            R"({"source":)" + Json(changed).dump() + R"(,"id":"hyp_custom"})");

  // 204 with no body: the answer is made up from the id.
  auto deleted = client_.DeletePostProcessor(base::Ctx(), " hyp_custom ", false);
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_TRUE(deleted->has_value());
  // Two layers are unwrapped: the first star opens the result, the second the optional map inside
  // it.
  EXPECT_EQ(**deleted, (std::map<std::string, Json>{{"deleted", true}, {"id", "hyp_custom"}}));
  // An unforced delete leaves the query out altogether instead of sending a zero value.
  EXPECT_EQ(Last("DELETE", "/v1/post-processors/hyp_custom").query, "");

  auto builtin = client_.DeletePostProcessor(base::Ctx(), "generic_g94", false);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(APIErrorOf(builtin.error()).StatusCode, 409);
  // The canned reply has an extra key, "forced", which must survive in the returned map since the
  // map isn't limited to known keys.
  AnswerNext("DELETE", "/v1/post-processors/generic_g94", 200, R"({"deleted":true,"id":"generic_g94","forced":1})");
  auto forced = client_.DeletePostProcessor(base::Ctx(), "generic_g94", true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Last("DELETE", "/v1/post-processors/generic_g94").query, "force=1");
  EXPECT_EQ((*forced)->at("forced"), 1);
  // A body of JSON null is a success with an empty optional. That differs from the 204 above,
  // where there is no body and a map is filled in from the id.
  AnswerNext("DELETE", "/v1/post-processors/x", 200, "null");
  auto null_body = client_.DeletePostProcessor(base::Ctx(), "x", false);
  ASSERT_TRUE(null_body) << null_body.error().message();
  EXPECT_FALSE(null_body->has_value());

  // Ids with a slash stay one segment.
  auto odd = client_.GetPostProcessor(base::Ctx(), "a/b");
  ASSERT_FALSE(odd);
  // The lookup itself fails, so the proof is in the recorded path: the slash went out as %2F. Left
  // as it is, it would split the id into two path segments.
  EXPECT_EQ(Calls("GET", "/v1/post-processors/a%2Fb"), 1);
}

TEST_F(PostProcessorOpsTest, BlankIdsAreRefusedBeforeAnyRequest) {
  engine_->controls().Reset();
  // The second id has characters but is blank once trimmed, so a plain test for an empty string
  // would let it through.
  for (const std::string& id : {std::string(""), std::string(" \t ")}) {
    auto g = client_.GetPostProcessor(base::Ctx(), id);
    auto u = client_.UpdatePostProcessor(base::Ctx(), id, kScript, "x");
    auto d = client_.DeletePostProcessor(base::Ctx(), id, true);
    for (const base::Error* e : {&g.error(), &u.error(), &d.error()}) {
      EXPECT_EQ(e->message(), "post-processor id is required");
    }
  }
  // A blank id would have produced exactly these paths, ending in a slash. Zero calls there shows
  // that the check comes before the request.
  EXPECT_EQ(Calls("GET", "/v1/post-processors/"), 0);
  EXPECT_EQ(Calls("PUT", "/v1/post-processors/"), 0);
  EXPECT_EQ(Calls("DELETE", "/v1/post-processors/"), 0);
}

TEST_F(PostProcessorOpsTest, ValidateSendsUnitsAsGiven) {
  auto r = client_.ValidatePostProcessor(base::Ctx(), kScript, " in ");
  ASSERT_TRUE(r) << r.error().message();
  auto sent = base::ParseJSON(Last("POST", "/v1/post-processors/validate").body);
  ASSERT_TRUE(sent);
  // Units that aren't blank go out untouched, surrounding spaces included, unlike ids, which are
  // trimmed.
  EXPECT_EQ(*sent, (Json{{"source", kScript}, {"units", " in "}}));
  EXPECT_TRUE(r->Valid);
  EXPECT_TRUE(r->Errors.empty());
  // G20 is the G-code word for inches, so the unit reached the preview in spite of its spaces.
  EXPECT_NE(r->PreviewFlat.find("G20"), std::string::npos) << r->PreviewFlat;
  EXPECT_FALSE(r->PreviewRotary.empty());
  EXPECT_FALSE(r->PreviewPack.empty());
  ASSERT_TRUE(r->Metadata.has_value());
  EXPECT_EQ(r->Metadata->at("id"), "hyp_custom");
  // The version is held as a floating-point number in the loose metadata map.
  // LuaPostMetadataFromMap turns it into the integer 2 checked below.
  EXPECT_TRUE(r->Metadata->at("api_version").is_number_float());
  // What the application's check of a script reads from the verdict.
  EXPECT_EQ(LuaPostMetadataFromMap(r->Metadata).FileExtension, "tap");
  EXPECT_EQ(LuaPostMetadataFromMap(r->Metadata).APIVersion, 2);
  auto json = MarshalJSON(*r);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("errors":[],"warnings":[])"), std::string::npos) << *json;

  // The text after the "--standin:warn" marker comes back as a warning. The missing table is a
  // separate error, and it is what goes with the invalid verdict and the empty preview.
  auto blank = client_.ValidatePostProcessor(base::Ctx(), "function f() end --standin:warn no post table\n", "   ");
  ASSERT_TRUE(blank) << blank.error().message();
  sent = base::ParseJSON(Last("POST", "/v1/post-processors/validate").body);
  ASSERT_TRUE(sent);
  // Blank units drop the key, so the engine sees no unit instead of a string of spaces.
  EXPECT_FALSE(sent->contains("units")) << *sent;
  EXPECT_FALSE(blank->Valid);
  EXPECT_EQ(blank->Errors, std::vector<std::string>{"post metadata table not found"});
  EXPECT_EQ(blank->Warnings, std::vector<std::string>{"no post table"});
  EXPECT_TRUE(blank->PreviewFlat.empty());

  auto marked =
      client_.ValidatePostProcessor(base::Ctx(), std::string(kScript) + "--standin:error line 3: bad G-code\n", "mm");
  ASSERT_TRUE(marked);
  EXPECT_FALSE(marked->Valid);
  EXPECT_EQ(marked->Errors, std::vector<std::string>{"line 3: bad G-code"});

  // A bad script is a successful call whose verdict says invalid. An engine that can't answer is a
  // failed result with a status and code, so callers must check both levels.
  AnswerNext("POST", "/v1/post-processors/validate", 503, R"({"error":"lua sandbox busy","code":"BUSY"})");
  auto busy = client_.ValidatePostProcessor(base::Ctx(), kScript, "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(APIErrorOf(busy.error()).StatusCode, 503);
  EXPECT_EQ(APIErrorOf(busy.error()).Code, "BUSY");
}

TEST_F(PostProcessorOpsTest, StockMetrics) {
  const std::string path = "/v1/geometry/stock-metrics";
  auto none = client_.EvaluateStockMetrics(base::Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty list is answered before the client pointer is looked at, so even a null client
  // succeeds and no request goes out. With one item, as below, the null client is an error.
  auto no_client = EvaluateStockMetrics(nullptr, base::Ctx(), {});
  ASSERT_TRUE(no_client);
  EXPECT_EQ(Calls("POST", path), 0);
  auto nil = EvaluateStockMetrics(nullptr, base::Ctx(), {StockMetricsRequestItem{}});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "vexoapi client is nil");

  std::vector<StockMetricsRequestItem> items(2);
  items[0].Profile = "round";
  items[0].OuterDiameterMm = 48.3;
  items[0].WallThicknessMm = 3.2;
  items[0].LengthMm = 900;
  items[1].Profile = "flat";
  items[1].WidthMm = 100;
  items[1].WallThicknessMm = 6;
  items[1].LengthMm = 150;
  // Zero is set explicitly here and left unset on the first item. The body must keep the two
  // apart: the key is missing for item 0 and written as 0 for item 1.
  items[1].NetAreaMm2 = 0;
  auto r = client_.EvaluateStockMetrics(base::Ctx(), items);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_GT((*r)[0].CrossSectionAreaMm2, 0);
  auto sent = base::ParseJSON(Last("POST", path).body);
  ASSERT_TRUE(sent);
  EXPECT_FALSE((*sent)["items"][0].contains("net_area_mm2")) << *sent;
  EXPECT_EQ((*sent)["items"][1]["net_area_mm2"], 0) << *sent;

  // One result for two items fails the whole call. A shorter list handed back would leave the
  // caller unable to tell which item went unanswered.
  AnswerNext("POST", path, 200, R"({"items":[{"net_volume_mm3":1}]})");
  auto short_reply = client_.EvaluateStockMetrics(base::Ctx(), items);
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().message(), "stock metrics response count mismatch: got 1, want 2");

  AnswerNext("POST", path, 422, R"({"error":"profile is required"})");
  auto refused = client_.EvaluateStockMetrics(base::Ctx(), items);
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 422);
}

}  // namespace
}  // namespace spindrake::vexoapi
