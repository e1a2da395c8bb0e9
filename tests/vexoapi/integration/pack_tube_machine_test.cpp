// Tube wrap and overlays, scaling, the session's machine, machine-profile
// imports and stored files against the stand-in engine.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "standin_fixture.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
using testing::APIErrorOf;

// Drives tube wrapping, overlays, scaling, machine selection, profile import and file reads, and
// separates the ways a call can fail. Local checks stop a request before it is sent, which the
// tests prove with unchanged Calls counts; engine refusals arrive as an APIError with status and
// code; undecodable replies and failed connections give plain messages with a fixed prefix.
// Scaling and profile import also have a raw form, RawEngineReply, which keeps status and body
// next to the error. Sessions keep their changes between the steps of a test, so expected sizes
// and counts build on earlier calls.
class TubeMachineOpsTest : public testing::StandinTest {};

TEST_F(TubeMachineOpsTest, WrapSessionToTube) {
  // Without options the body is an empty object, not an empty body or null, and the engine still
  // wraps the tube and reports its diameter.
  auto none = client_.WrapSessionToTube(base::Ctx::Background(), "fx-round-tube", std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(Last("POST", "/v1/process/fx-round-tube/tube-wrap").body, "{}");
  ASSERT_TRUE(none->TubeWrap.has_value());
  EXPECT_EQ(none->TubeWrap->OuterDiameterMm, 48.3);

  // std::map sorts its keys, so the body lists mode before scale_mode whatever order is written
  // here.
  std::map<std::string, Json> req{{"scale_mode", "stretch_to_circumference"}, {"mode", "wrap"}, {"swap_xy", true}};
  auto wrapped = client_.WrapSessionToTube(base::Ctx::Background(), "fx-round-tube", req);
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(Last("POST", "/v1/process/fx-round-tube/tube-wrap").body,
            R"({"mode":"wrap","scale_mode":"stretch_to_circumference","swap_xy":true})");
  EXPECT_EQ(wrapped->TubeWrap->ScaleMode, "stretch_to_circumference");
  EXPECT_TRUE(wrapped->TubeWrap->SwapXY);

  // One canned refusal takes the place of the engine's answer; unlike a pack refusal, it must
  // arrive as an APIError with both status and code filled.
  AnswerNext("POST", "/v1/process/fx-round-tube/tube-wrap", 409, R"({"error":"not a tube","code":"NOT_A_TUBE"})");
  auto refused = client_.WrapSessionToTube(base::Ctx::Background(), "fx-round-tube", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 409);
  EXPECT_EQ(APIErrorOf(refused.error()).Code, "NOT_A_TUBE");

  // The reply is valid JSON with status 200 but an array instead of a session, so it must end in
  // the decoding error and not in an empty result.
  AnswerNext("POST", "/v1/process/fx-round-tube/tube-wrap", 200, "[1]");
  auto bad = client_.WrapSessionToTube(base::Ctx::Background(), "fx-round-tube", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode tube-wrap response: ")) << bad.error().message();

  // The caller's context ends the call.
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  // Cancelling before the call starts keeps the test free of timing: the context is already done
  // when the request would go out.
  cancel();
  auto cancelled = client_.WrapSessionToTube(ctx, "fx-round-tube", std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message().starts_with("failed to wrap session to tube: "))
      << cancelled.error().message();
}

TEST_F(TubeMachineOpsTest, OverlayApplyAndClear) {
  TubeOverlayRequest ov;
  ov.Filename = "logo.svg";
  // Six bytes encode to eight characters without padding. The result, PHN2Zy8+, ends in a plus
  // sign, so the standard Base64 alphabet is expected and not the URL one.
  ov.FileDataBase64 = base::Base64Encode("<svg/>");
  // Setting the offset to zero makes offset_x_mm appear in the body. center_axial, angle_a_deg and
  // swap_xy are sent even when untouched, while the unset solid id is left out.
  ov.OffsetXMm = 0;
  auto applied = client_.ApplyTubeOverlay(base::Ctx::Background(), "fx-round-tube", ov);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Last("POST", "/v1/process/fx-round-tube/wrap-overlay").body,
            R"({"filename":"logo.svg","file_data_base64":"PHN2Zy8+","offset_x_mm":0,"center_axial":false,)"
            R"("angle_a_deg":0,"swap_xy":false})");
  // The overlay's features are added behind the existing ones, so the last feature is the one to
  // carry the overlay id.
  const auto& features = *applied->Solids->front().Features;
  EXPECT_EQ(features.back().TubeWrapOverlayID, "overlay-1");

  // The file content stays the same, so the name alone causes this refusal; the same bytes are
  // accepted further down under a .dxf name.
  ov.Filename = "logo.png";
  auto refused = client_.ApplyTubeOverlay(base::Ctx::Background(), "fx-round-tube", ov);
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 400);

  // A solid id with a space and an ampersand stays one query value.
  ASSERT_TRUE(engine_->sessions().AddFromFixture("round_tube", "ov"));
  auto detail = engine_->sessions().Detail("ov");
  (*detail)["solids"][0]["id"] = "part a&b";
  ASSERT_TRUE(engine_->sessions().Update("ov", *detail));
  ov.Filename = "logo.dxf";
  ov.SolidID = "part a&b";
  ASSERT_TRUE(client_.ApplyTubeOverlay(base::Ctx::Background(), "ov", ov));
  // Blanks around the id are trimmed, but the one inside belongs to it and becomes a plus sign.
  // The ampersand must be sent as %26, or the query would split into two parameters.
  auto cleared = client_.ClearTubeOverlay(base::Ctx::Background(), "ov", " part a&b ");
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(Last("DELETE", "/v1/process/ov/wrap-overlay").query, "solid_id=part+a%26b");
  // Clearing may leave the part's own features in place, so the loop checks that no remaining
  // feature has an overlay id instead of expecting an empty list.
  for (const auto& f : *cleared->Solids->front().Features) {
    EXPECT_TRUE(f.TubeWrapOverlayID.empty()) << f.ID;
  }
  // An id of blanks trims to nothing, and the parameter is then dropped altogether instead of
  // being sent empty.
  ASSERT_TRUE(client_.ClearTubeOverlay(base::Ctx::Background(), "ov", "  "));
  EXPECT_EQ(Last("DELETE", "/v1/process/ov/wrap-overlay").query, "");
}

// Clearing an overlay is an edit: an evicted session is hydrated once and
// the clear repeated, though the executor never hydrates a DELETE.
TEST_F(TubeMachineOpsTest, OverlayClearOfAnEvictedSessionHydrates) {
  // The saved copy must exist before the eviction, since hydration restores the session from it.
  ASSERT_TRUE(hydrator_->Persist("fx-round-tube"));
  ASSERT_TRUE(engine_->sessions().Evict("fx-round-tube"));
  auto cleared = client_.ClearTubeOverlay(base::Ctx::Background(), "fx-round-tube", "");
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(hydrator_->calls(), 1);
  // The first DELETE meets the evicted session and the second repeats it after the single
  // hydration.
  EXPECT_EQ(Calls("DELETE", "/v1/process/fx-round-tube/wrap-overlay"), 2);

  // With the skip flag, or when hydration fails, the engine's 410 comes back.
  ASSERT_TRUE(engine_->sessions().Evict("fx-round-tube"));
  // The flag travels in the context, so it turns hydration off for this call only and leaves the
  // client as it was.
  auto skipped = client_.ClearTubeOverlay(WithSkipAutoHydrate(base::Ctx::Background()), "fx-round-tube", "");
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(IsSessionNotCachedError(skipped.error()));
  EXPECT_EQ(hydrator_->calls(), 1);
  // The session is still evicted here because the skipped call did not restore it, so this call
  // reaches the hydrator and fails there.
  hydrator_->fail_with = "no snapshot";
  auto failed = client_.ClearTubeOverlay(base::Ctx::Background(), "fx-round-tube", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsSessionNotCachedError(failed.error()));
  // Two DELETEs from the first clear, one from the skipped call and one from the failed hydration
  // make four: neither failure is followed by a repeat.
  EXPECT_EQ(Calls("DELETE", "/v1/process/fx-round-tube/wrap-overlay"), 4);
}

TEST_F(TubeMachineOpsTest, ScalePartReturnsBodyAndStatus) {
  // The raw form hands back status, body and error together, so a caller can pass the engine's
  // answer on without decoding it.
  RawEngineReply ok = client_.ScalePart(base::Ctx(), "fx-round-tube", "solid-1", false, 2);
  ASSERT_TRUE(ok.ok()) << ok.Err->message();
  EXPECT_EQ(ok.StatusCode, 200);
  EXPECT_EQ(Last("POST", "/v1/process/fx-round-tube/scale").body,
            R"({"solid_id":"solid-1","scale_factor":2,"apply_to_all":false})");
  EXPECT_EQ(Last("POST", "/v1/process/fx-round-tube/scale").Header("Content-Type"), "application/json");
  auto doc = base::ParseJSON(ok.Body);
  ASSERT_TRUE(doc);
  // The part starts at 900 mm, and the factor of 2 makes it 1800.
  EXPECT_EQ((*doc)["solids"][0]["stock"]["length"], 1800.0);

  // The factor of zero is not checked by the client. The engine's 422 is then available twice:
  // decoded in Err, and as the original text in Body.
  RawEngineReply bad = client_.ScalePart(base::Ctx(), "fx-round-tube", "", true, 0);
  EXPECT_EQ(bad.StatusCode, 422);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(APIErrorOf(*bad.Err).StatusCode, 422);
  EXPECT_EQ(APIErrorOf(*bad.Err).Code, "INVALID_SCALE_FACTOR");
  EXPECT_NE(bad.Body.find("INVALID_SCALE_FACTOR"), std::string::npos);

  // Success is not tied to 200: a 201 is ok as well, and its body is returned even though it is
  // not a session.
  AnswerNext("POST", "/v1/process/fx-round-tube/scale", 201, R"({"accepted":true})");
  RawEngineReply created = client_.ScalePart(base::Ctx(), "fx-round-tube", "solid-1", false, 1);
  EXPECT_TRUE(created.ok());
  EXPECT_EQ(created.StatusCode, 201);
  EXPECT_EQ(created.Body, R"({"accepted":true})");

  // The session still stands at 1800 mm, because the zero factor was refused and the canned 201
  // scaled nothing; half of that is 900.
  auto detail = client_.ScalePartDetail(base::Ctx(), "fx-round-tube", "solid-1", false, 0.5);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Solids->front().Stock.TotalLength, 900);
  auto refused = client_.ScalePartDetail(base::Ctx(), "fx-round-tube", "solid-1", false, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 422);
  // Only the decoding form can fail this way, since the raw form returns a 200 body without
  // parsing it.
  AnswerNext("POST", "/v1/process/fx-round-tube/scale", 200, "not json");
  auto undecodable = client_.ScalePartDetail(base::Ctx(), "fx-round-tube", "solid-1", false, 1);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("failed to decode scale part response: "));

  // Nothing listens: status 0, no body.
  VexoClient dead = VexoClient::New("http://127.0.0.1:1", kToken);
  // A status of 0 tells callers that no reply arrived at all, as opposed to a refusal, which
  // carries the engine's status.
  RawEngineReply down = dead.ScalePart(base::Ctx(), "p", "s", false, 1);
  EXPECT_EQ(down.StatusCode, 0);
  EXPECT_TRUE(down.Body.empty());
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.Err->message().starts_with("failed to scale part: "));
}

TEST_F(TubeMachineOpsTest, ImportMachineXMLQueryAndChecks) {
  struct Case {
    const char* controller;
    // The optional keeps head 0 apart from no head: the first is sent as head_id=0, the second
    // leaves the key out.
    std::optional<std::int64_t> head;
    const char* query;
  };
  // Controller names are trimmed and lowercased before they are matched and sent. The head is
  // passed on for flashcut only: mach3 with head 2 sends the controller alone.
  const Case cases[] = {
      {" FlashCut ", 2, "controller=flashcut&head_id=2"},
      {"flashcut", 0, "controller=flashcut&head_id=0"},
      {"flashcut", std::nullopt, "controller=flashcut"},
      {"mach3", 2, "controller=mach3"},
      {"SIMCNC", std::nullopt, "controller=simcnc"},
  };
  for (const Case& c : cases) {
    auto r = client_.ImportMachineXML(base::Ctx::Background(), c.controller, "<profile/>", c.head);
    ASSERT_TRUE(r) << c.controller << ": " << r.error().message();
    auto sent = Last("POST", "/v1/machines/import");
    EXPECT_EQ(sent.query, c.query) << c.controller;
    EXPECT_EQ(sent.Header("Content-Type"), "application/xml");
    EXPECT_EQ(sent.body, "<profile/>");
    EXPECT_TRUE(r->contains("machine"));
  }
  // Counted after the table has run, so an equal count below proves that the two local refusals
  // sent nothing.
  const int calls = Calls("POST", "/v1/machines/import");

  // The message quotes the name as the caller wrote it, leading blank included, and not the
  // trimmed form used for matching.
  auto unknown = client_.ImportMachineXML(base::Ctx::Background(), " Fanuc", "<x/>", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unsupported controller " Fanuc": must be mach3, simcnc, or flashcut)");
  // The controller is a valid one, so the empty file is the only thing left to refuse.
  auto empty = client_.ImportMachineXML(base::Ctx::Background(), "mach3", "", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "XML file is empty");
  EXPECT_EQ(Calls("POST", "/v1/machines/import"), calls);

  // The reply has to be a JSON object; an array parses but still counts as a decoding failure.
  AnswerNext("POST", "/v1/machines/import", 200, "[1,2]");
  auto array = client_.ImportMachineXML(base::Ctx::Background(), "mach3", "<x/>", std::nullopt);
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().message().starts_with("failed to decode machine XML import response: "));
  AnswerNext("POST", "/v1/machines/import", 400, R"({"error":"bad xml","code":"BAD_XML"})");
  auto rejected = client_.ImportMachineXML(base::Ctx::Background(), "mach3", "<x/>", std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(APIErrorOf(rejected.error()).Code, "BAD_XML");
}

TEST_F(TubeMachineOpsTest, ImportMachineProfilePassesOnlyKnownKeys) {
  // A blank content type falls back to application/octet-stream. The missing controller is left
  // for the engine to refuse, unlike in ImportMachineXML, which checks the name itself.
  RawEngineReply r = client_.ImportMachineProfile(base::Ctx(), "", " ", "<profile/>");
  EXPECT_EQ(r.StatusCode, 400);  // the engine needs a controller
  auto sent = Last("POST", "/v1/machines/import");
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.Header("Content-Type"), "application/octet-stream");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(APIErrorOf(*r.Err).StatusCode, 400);
  EXPECT_NE(r.Body.find("controller"), std::string::npos);

  // The query is parsed and rebuilt, not forwarded: x is dropped, flash%63ut decodes to flashcut,
  // and controller ends up ahead of head_id. The content type keeps its charset parameter.
  r = client_.ImportMachineProfile(base::Ctx(), "head_id=3&x=1%26y&controller=flash%63ut", "text/xml; charset=utf-8",
                                   "<p/>");
  ASSERT_TRUE(r.ok()) << r.Err->message();
  EXPECT_EQ(r.StatusCode, 200);
  sent = Last("POST", "/v1/machines/import");
  EXPECT_EQ(sent.query, "controller=flashcut&head_id=3");
  EXPECT_EQ(sent.Header("Content-Type"), "text/xml; charset=utf-8");

  const int calls = Calls("POST", "/v1/machines/import");
  // A line break in the content type would start a second header, so the call must fail before
  // anything is sent, leaving the status at 0.
  RawEngineReply split = client_.ImportMachineProfile(base::Ctx(), "controller=mach3", "text/xml\r\nX-Evil: 1", "<p/>");
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.StatusCode, 0);
  // %zz is not a valid escape; the whole call is refused, instead of the broken pair being skipped
  // and the import sent without a controller.
  RawEngineReply malformed = client_.ImportMachineProfile(base::Ctx(), "controller=%zz", "", "<p/>");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(Calls("POST", "/v1/machines/import"), calls);
}

TEST_F(TubeMachineOpsTest, SetSessionMachine) {
  // With no configuration the body holds the id alone, without a null machine_config, and the
  // engine picks the machine by that id.
  auto plain = client_.SetSessionMachine(base::Ctx(), "fx-round-tube", "mach_simcnc_default", nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(Last("PUT", "/v1/process/fx-round-tube/machine").body, R"({"machine_id":"mach_simcnc_default"})");
  EXPECT_EQ(plain->MachineID, "mach_simcnc_default");

  MachineConfig cfg;
  cfg.ID = "shop-1";
  cfg.Name = "Shop table";
  auto with = client_.SetSessionMachine(base::Ctx(), "fx-round-tube", "shop-1", &cfg);
  ASSERT_TRUE(with) << with.error().message();
  auto sent = Last("PUT", "/v1/process/fx-round-tube/machine");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  auto body = base::ParseJSON(sent.body);
  ASSERT_TRUE(body);
  // The configuration has to be nested as an object; a string containing JSON would not pass.
  ASSERT_TRUE((*body)["machine_config"].is_object()) << sent.body;
  auto snapshot = MarshalMachineConfigSnapshotProtoJSON(&cfg);
  ASSERT_TRUE(snapshot);
  // Both sides are compared as parsed JSON, so key order and spacing of the snapshot text don't
  // matter.
  EXPECT_EQ((*body)["machine_config"], *base::ParseJSON(*snapshot));
  // The name comes from the configuration just sent, which shows that the engine used it and not
  // only the id.
  EXPECT_EQ(with->MachineName, "Shop table");

  auto missing = client_.SetSessionMachine(base::Ctx(), "nope", "shop-1", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
}

TEST_F(TubeMachineOpsTest, GetFileBytes) {
  auto bytes = client_.GetFileBytes(base::Ctx(), "file-round-tube");
  ASSERT_TRUE(bytes) << bytes.error().message();
  // This is the opening line of a STEP file, so the bytes arrive as stored, without a JSON
  // wrapper.
  EXPECT_TRUE(bytes->starts_with("ISO-10303-21;"));
  ASSERT_TRUE(client_.GetFileBytes(base::Ctx(), "file-a/b").has_value());
  // The slash in the id must stay inside one path segment; finding a recorded GET under the
  // escaped path confirms it.
  EXPECT_EQ(Last("GET", "/v1/file/file-a%2Fb").method, "GET");
  auto missing = client_.GetFileBytes(base::Ctx(), "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
}

}  // namespace
}  // namespace spindrake::vexoapi
