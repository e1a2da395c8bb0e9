// G-code generation, stored programs and remnant tracing against the
// stand-in engine.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "standin_fixture.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
using testing::APIErrorOf;

class GCodeOpsTest : public testing::StandinTest {
 protected:
  const std::string kGen = "/v1/process/fx-rect-tube/gcode";
};

// Bodies are compared as text, so key order and the absence of unset fields are pinned together. A
// change that writes an unset option as null, empty or zero fails the first row.
TEST_F(GCodeOpsTest, GenerateBodyCarriesOnlyWhatIsSet) {
  // Three fields are set, but the expected body lists the remaining ones with zeros, empty text or
  // false: a die that is sent is written in full, unlike the options around it.
  BenderDie die;
  die.ID = "d1";
  die.Name = "die";
  die.WiperDieRequired = true;
  auto opts = [](auto set) {
    GenerateGCodeOptions o;
    set(o);
    return o;
  };
  struct Case {
    const char* name;
    GenerateGCodeOptions opts;
    const char* body;
  };
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"pack mode drops the solid id",
       opts([](auto& o) {
         o.PackMode = true;
         o.SolidID = "solid-1";
         o.OverrideSteadyRestPause = true;
       }),
       R"({"pack_mode":true,"override_steady_rest_pause":true})"},
      {"solid id untrimmed", opts([](auto& o) { o.SolidID = " solid-1"; }), R"({"solid_id":" solid-1"})"},
      {"post id trimmed, source as is",
       opts([](auto& o) {
         // Trimming differs by field: the post id loses its blanks, while the source keeps its
         // quotes and final newline, and the solid id in the row above keeps its leading space.
         o.CustomPostID = "  hyp_custom ";
         o.CustomPostSource = "post = { id = \"hyp\" }\n";
       }),
       R"({"custom_post_id":"hyp_custom","custom_post_source":"post = { id = \"hyp\" }\n"})"},
      {"blank post id is left out", opts([](auto& o) { o.CustomPostID = "   "; }), "{}"},
      {"overrides and dies",
       opts([&](auto& o) {
         o.OverrideChuckJawBlock = true;
         o.BenderDie = die;
         o.BenderDies = {{"d1", die}};
       }),
       R"({"override_chuck_jaw_block":true,"bender_die":{"id":"d1","name":"die","profile_type":"",)"
       R"("tube_size_mm":0,"nominal_clr_mm":0,"achieved_clr_mm":0,"elongation_factor":0,)"
       R"("springback_const_deg":0,"springback_deg_per_90":0,"min_clamp_grip_mm":0,"is_built_in":false,)"
       R"("wiper_die_required":true},"bender_dies":{"d1":{"id":"d1","name":"die","profile_type":"",)"
       R"("tube_size_mm":0,"nominal_clr_mm":0,"achieved_clr_mm":0,"elongation_factor":0,)"
       R"("springback_const_deg":0,"springback_deg_per_90":0,"min_clamp_grip_mm":0,"is_built_in":false,)"
       R"("wiper_die_required":true}}})"},
      // Units and the cut options reach the engine on this road too.
      {"units and options",
       opts([](auto& o) {
         o.Units = "in";
         // An explicit false is written out. Compared with the first row, where the key is
         // missing, this shows that unset and false are distinct values of the option.
         o.OmitFirst90DegreeCut = false;
         o.ExtraOptions = {{"dry_run", true}};
       }),
       R"({"units":"in","omit_first_90_degree_cut":false,"extra_options":{"dry_run":true}})"},
  };
  for (const Case& c : cases) {
    (void)client_.GenerateGCodeWithOptions(base::Ctx::Background(), "fx-rect-tube", c.opts);
    EXPECT_EQ(Last("POST", kGen).body, c.body) << c.name;
    EXPECT_EQ(Last("POST", kGen).Header("Content-Type"), "application/json") << c.name;
  }
  (void)client_.GenerateGCode(base::Ctx::Background(), "fx-rect-tube", false, {"solid-1", "solid-2"});
  // Of the two solid ids passed the first is sent, and the false pack argument leaves no key
  // behind.
  EXPECT_EQ(Last("POST", kGen).body, R"({"solid_id":"solid-1"})");
  (void)client_.GenerateGCode(base::Ctx(), "fx-rect-tube", true);
  EXPECT_EQ(Last("POST", kGen).body, R"({"pack_mode":true})");
}

TEST_F(GCodeOpsTest, SameRequestSameProgram) {
  auto a = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", false);
  ASSERT_TRUE(a) << a.error().message();
  auto b = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", false);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->GCodeID, b->GCodeID);
  ASSERT_EQ(a->Files->size(), 1u);
  EXPECT_EQ((*a->Files)[0].GCode, (*b->Files)[0].GCode);
  EXPECT_EQ(a->FilesCount, 1);
  EXPECT_EQ(a->ProcessID, "fx-rect-tube");
  EXPECT_GT(a->LineCount, 5);
  // The leading newline ties the match to the start of a line. G21 selects millimetres and G90
  // absolute positions; the inch program further down must have G20 in the same place.
  EXPECT_NE((*a->Files)[0].GCode.find("\nG21 G90"), std::string::npos) << (*a->Files)[0].GCode;

  // The stored record: a single-part record has no file list.
  auto rec = client_.GetGCodeRecord(base::Ctx(), a->GCodeID);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_FALSE(rec->Files.has_value());
  EXPECT_EQ(rec->GCode, (*a->Files)[0].GCode);
  EXPECT_EQ(rec->FileID, "file-rect-tube");
  EXPECT_EQ(rec->SettingsUsed->at("material"), "Mild Steel");
  // Taken before the raw download, which uses the same path and would replace this request as the
  // last one. The Accept header tells the two apart.
  auto sent = Last("GET", "/v1/gcode/" + a->GCodeID);
  EXPECT_EQ(sent.query, "format=json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");

  auto raw = client_.GetGCodeRaw(base::Ctx(), a->GCodeID);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, rec->GCode);
  EXPECT_EQ(Last("GET", "/v1/gcode/" + a->GCodeID).Header("Accept"), "text/plain");

  // Units and the first-cut option change the program.
  GenerateGCodeOptions inch;
  inch.Units = "in";
  inch.OmitFirst90DegreeCut = true;
  auto c = client_.GenerateGCodeWithOptions(base::Ctx::Background(), "fx-rect-tube", inch);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(c->GCodeID, a->GCodeID);
  const std::string& prog = (*c->Files)[0].GCode;
  EXPECT_NE(prog.find("\nG20 G90"), std::string::npos) << prog;
  EXPECT_EQ(prog.find("f-start"), std::string::npos) << prog;

  // One program per stick of the pack.
  auto layout = client_.GetPack(base::Ctx(), "fx-rect-tube", 0);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_TRUE(layout->Sticks.has_value());
  auto pack = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", true);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->FilesCount, static_cast<std::int64_t>(layout->Sticks->size()));
  auto pack_rec = client_.GetGCodeRecord(base::Ctx(), pack->GCodeID);
  ASSERT_TRUE(pack_rec);
  // In contrast to the single-part record above, a pack record does keep its file list.
  ASSERT_TRUE(pack_rec->Files.has_value());
  EXPECT_EQ(pack_rec->Files->size(), layout->Sticks->size());
}

TEST_F(GCodeOpsTest, AcceptedStatusesAndEscapedIds) {
  AnswerNext("POST", kGen, 200, R"({"gcode_id":"g200","files":[]})");
  auto ok200 = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", false);
  ASSERT_TRUE(ok200) << ok200.error().message();
  EXPECT_EQ(ok200->GCodeID, "g200");

  AnswerNext("POST", kGen, 202, R"({"gcode_id":"queued"})");
  // The body names a gcode_id and 202 lies in the 2xx range, yet the call must fail: a queued job
  // is not returned as a result, and the status stays readable in the APIError.
  auto accepted = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", false);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(APIErrorOf(accepted.error()).StatusCode, 202);

  // An id with a slash and a space. The slash must go out as %2F and the space as %20, or the id
  // would split into two path segments; the engine decodes it again, as ProcessID shows.
  ASSERT_TRUE(engine_->sessions().AddFromFixture("round_tube", "lot/3 b"));
  auto odd = client_.GenerateGCode(base::Ctx(), "lot/3 b", false);
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(Calls("POST", "/v1/process/lot%2F3%20b/gcode"), 1);
  EXPECT_EQ(odd->ProcessID, "lot/3 b");

  auto missing = client_.GetGCodeRecord(base::Ctx(), "x/y z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Calls("GET", "/v1/gcode/x%2Fy%20z"), 1);
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
  EXPECT_EQ(APIErrorOf(missing.error()).Code, "GCODE_NOT_FOUND");
  auto missing_raw = client_.GetGCodeRaw(base::Ctx(), "nope");
  ASSERT_FALSE(missing_raw);
  EXPECT_EQ(APIErrorOf(missing_raw.error()).StatusCode, 404);
}

// The moved hole stays in the session, so both generations meet the same collision. The first is
// refused with 409; the second, with the override set, succeeds and still reports the collision,
// now with Blocked false.
TEST_F(GCodeOpsTest, KeepOutCollisionBlocksUntilOverridden) {
  // Move a hole into the roller keep-out zone (500 to 520 mm).
  auto moved = client_.UpdateFeature(base::Ctx(), "fx-rect-tube", "f-hole-1", {{"x_center", 510}});
  ASSERT_TRUE(moved) << moved.error().message();

  auto blocked = client_.GenerateGCode(base::Ctx(), "fx-rect-tube", false);
  ASSERT_FALSE(blocked);
  const APIError& e = APIErrorOf(blocked.error());
  EXPECT_EQ(e.StatusCode, 409);
  EXPECT_EQ(e.ErrorType, "KEEP_OUT_COLLISION_BLOCKED");
  EXPECT_EQ(e.Message, "keep-out collision blocks generation");
  ASSERT_EQ(e.KeepOutCollisions.size(), 1u);
  EXPECT_EQ(e.KeepOutCollisions[0].FeatureLabel, "f-hole-1");
  EXPECT_TRUE(e.KeepOutCollisions[0].Blocked);
  EXPECT_DOUBLE_EQ(e.KeepOutCollisions[0].ZoneStartXMm, 500);
  ASSERT_TRUE(e.KeepOutCollisions[0].Suggestions.has_value());

  GenerateGCodeOptions override_block;
  override_block.OverrideChuckJawBlock = true;
  auto forced = client_.GenerateGCodeWithOptions(base::Ctx::Background(), "fx-rect-tube", override_block);
  ASSERT_TRUE(forced) << forced.error().message();
  ASSERT_EQ(forced->KeepOutCollisions.size(), 1u);
  EXPECT_FALSE(forced->KeepOutCollisions[0].Blocked);
}

TEST_F(GCodeOpsTest, GenerationEndsWhenItsContextIsCancelled) {
  standin::Fault slow;
  slow.method = "POST";
  slow.path = kGen;
  // The delay is far above the 10 s bound checked at the end: a call that ignored the cancel at
  // 300 ms would need 20 s and fail it.
  slow.delay = std::chrono::seconds(20);
  engine_->controls().AddFault(slow);

  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  // Cancelling needs a second thread, since GenerateGCode blocks this one. The init-capture gives
  // that thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client_.GenerateGCode(ctx, "fx-rect-tube", false);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the process. The elapsed time is read before the join, so it covers the call
  // alone.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(GCodeOpsTest, RemnantFromPhoto) {
  ExtractRemnantPhotoRequest req;
  // Four base64 characters hold three bytes, one short of 2 x 2 pixels, and over HTTP the client
  // sends them as they are. The gRPC road counts the pixels before it calls.
  req.GrayBase64 = "AAAA";
  req.Width = 2;
  req.Height = 2;
  req.SpanWidthMm = 600;
  req.SpanHeightMm = 400;
  req.SteelIsBright = false;
  auto r = client_.ExtractRemnantFromPhoto(base::Ctx(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Last("POST", "/v1/remnants/from-photo").body,
            R"({"gray_base64":"AAAA","width":2,"height":2,"span_width_mm":600,"span_height_mm":400,)"
            R"("steel_is_bright":false})");
  // 600 mm x 400 mm, the whole span. The corners come back as a flat list, so eight numbers are
  // four points.
  EXPECT_DOUBLE_EQ(r->UsableAreaMm2, 240000);
  EXPECT_EQ(r->SheetBoundary->size(), 4u);
  EXPECT_EQ(r->DetectedCornersPx->size(), 8u);

  auto refused = client_.ExtractRemnantFromPhoto(base::Ctx(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 400);
  EXPECT_EQ(APIErrorOf(refused.error()).Code, "INVALID_ARGUMENT");

  // Corners as nested pairs instead of a flat list of numbers: status 200 does not help, the call
  // fails at decoding and says so in its prefix.
  AnswerNext("POST", "/v1/remnants/from-photo", 200, R"({"detected_corners_px":[[0,0],[1,1]]})");
  auto pairs = client_.ExtractRemnantFromPhoto(base::Ctx(), req);
  ASSERT_FALSE(pairs);
  EXPECT_TRUE(pairs.error().message().starts_with("failed to decode remnant photo response: "))
      << pairs.error().message();

  // Nothing is expected to listen on this port, so the request fails before there is a response.
  // The prefix differs from the decode failure's, which tells the two apart.
  VexoClient nowhere = VexoClient::New("http://127.0.0.1:1", "t");
  auto down = nowhere.ExtractRemnantFromPhoto(base::Ctx(), req);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("failed to extract remnant from photo: ")) << down.error().message();
}

}  // namespace
}  // namespace spindrake::vexoapi
