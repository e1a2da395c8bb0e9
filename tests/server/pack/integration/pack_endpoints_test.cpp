// The nesting pack endpoints, end to end: the application's routes against
// the stand-in engine, over HTTP and gRPC.

#include <string>

#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "support/app_standin.h"
#include "vexoapi/records_pack.h"
#include "app/session_workflows.h"
#include "server/diag_log.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// The tube process serves the stick tests, the flat one the tests that set a sheet outline.
constexpr const char* kTube = "fx-round-tube";
constexpr const char* kFlat = "fx-flat-part";
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJSON = "application/json";

std::string packPath(const std::string& id) { return "/process/" + id + "/pack"; }

// The parameter picks how the application talks to the engine: false for HTTP, true for gRPC. The
// test's own client speaks HTTP to the application in both runs, so most expectations are shared
// and the few differences are spelled out with grpc().
class PackRoads : public ::testing::TestWithParam<bool> {
 protected:
  bool grpc() const { return GetParam(); }
};

TEST_P(PackRoads, PanelAndStickPager) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  auto panel = c.Get(packPath(kTube) + "?stick_index=0");
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->status, 200) << panel->body;
  EXPECT_EQ(panel->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(panel->body.find("data-process-id=\"fx-round-tube\""), std::string::npos) << panel->body;
  EXPECT_NE(panel->body.find("class=\"pack-profile"), std::string::npos) << "no profile group in " << panel->body;

  auto stick = c.Get(packPath(kTube) + "/stick/1");
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->status, 200) << stick->body;
  // A stick that is not a number is no error for the pager; it still answers with a panel.
  auto notANumber = c.Get(packPath(kTube) + "/stick/x");
  ASSERT_TRUE(notANumber);
  EXPECT_EQ(notANumber->status, 200);
  if (!grpc()) {
    // Looked up after the /stick/x call, the last recorded request carries 0, the index an
    // unreadable stick falls back to.
    auto asked = app.engine().controls().LastRequest("GET", "/v1/process/fx-round-tube/pack");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->query, "stick_index=0");
  }

  // Here the process id is missing from the path. The route still matches and answers 400 with its
  // own text instead of a plain 404.
  auto malformed = c.Get("/process/pack/stick/2");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->body, "Malformed stick switch URL\n");
}

TEST_P(PackRoads, UpdateAnswersJSONOrThePanel) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  // Stands for a G-code run under way on the same process. It has to begin before the update,
  // because ctx.Err() further down shows whether the update cancelled it.
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kTube);

  // The Accept header picks the reply: JSON here, the HTML panel in the next request, which sends
  // no such header. The form's "on" must come back as a JSON true, and the spacing as a number.
  auto json = c.Put(packPath(kTube), {{"Accept", "application/json"}}, "part_spacing=4&auto_tab_seams=on", kForm);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->status, 200) << json->body;
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(json->body.ends_with("}\n"));
  Json pack = Json::parse(json->body);
  EXPECT_EQ(pack["part_spacing"], 4.0);
  EXPECT_EQ(pack["auto_tab_seams"], true);
  ASSERT_TRUE(pack["profiles"].is_array()) << "the reply skipped the view model";
  EXPECT_TRUE(ctx.Err().has_value()) << "the pack change must cancel the pending G-code run";

  auto html = c.Put(packPath(kTube), "part_spacing=5", kForm);
  ASSERT_TRUE(html);
  ASSERT_EQ(html->status, 200) << html->body;
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html->body.find("id=\"pack-panel\""), std::string::npos);

  // A JSON body with a query that overrides it.
  auto mixed = c.Put(packPath(kTube) + "?part_spacing=3", {{"Accept", "application/json"}},
                     R"({"part_spacing": 2, "nest_compaction_budget_ms": 1500.5})", kJSON);
  ASSERT_TRUE(mixed);
  // The body's fractional budget of 1500.5 must not fail the request either, though the engine's
  // field is a whole number.
  ASSERT_EQ(mixed->status, 200) << mixed->body;
  EXPECT_EQ(Json::parse(mixed->body)["part_spacing"], 3.0);

  // An array is valid JSON but no object, so it is refused like a syntax error.
  auto bad = c.Put(packPath(kTube), "[1, 2]", kJSON);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Invalid JSON payload\n");
  // The client gets a short fixed text; the log entry names the handler and the step that failed.
  EXPECT_NE(app.server().diagLog().Format().find("[handleUpdatePack.DecodeJSON]"), std::string::npos);

  // Besides the engine, the meta store must know about the session: after the updates a snapshot
  // is stored under the process id.
  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->GetSessionSnapshot(base::Ctx::Background(), kTube).has_value());
}

// Switching the label option touches two things in the engine, the pack and the session settings.
// When the settings call fails, the pack change stands and the reply is still 200; the failure
// shows in the diagnostic log and nowhere else in this test.
TEST_P(PackRoads, ScribeLabelFailureStillUpdatesThePack) {
  AppWithStandin app({.grpc = grpc()});
  // The fault is the same for both transports but has to be set on a different path and in a
  // different form: a gRPC code with a message, or an HTTP status with a JSON body.
  if (grpc()) {
    app.engine().controls().AddFault({.method = standin::kGRPCMethod,
                                      .path = "/spindrake.v1.SessionService/UpdateSessionSettings",
                                      .grpc_code = 13,
                                      .grpc_message = "settings store down"});
  } else {
    app.engine().controls().AddFault({.method = "PUT", .path = "/v1/process/fx-round-tube/settings", .status = 500,
                                      .body = R"({"error": "settings store down"})"});
  }
  // The camelCase key and the word "yes" are both accepted and come back as a plain true under the
  // snake_case key.
  auto res = app.Client().Put(packPath(kTube), {{"Accept", "application/json"}}, R"({"autoScribePartLabels": "yes"})",
                              kJSON);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body)["auto_scribe_part_labels"], true);
  EXPECT_NE(app.server().diagLog().Format().find("[handleUpdatePack.UpdateSettings]"), std::string::npos);
}

// The remnant endpoint tells a list that is missing from a list that is empty: a missing one
// leaves the engine's outline alone, an empty one removes it. Losing that difference on either
// transport would make a remnant impossible to clear, or would wipe it by accident.
TEST_P(PackRoads, EmptyOutlinesClearTheRemnant) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  const std::string remnant = packPath(kFlat) + "/remnant";
  // A sheet of 800 by 600 with one triangular void, so the counts to find later are four points
  // and one void.
  auto set = c.Post(remnant,
                    R"({"sheet_boundary": [{"x":0,"y":0},{"x":800,"y":0},{"x":800,"y":600},{"x":0,"y":600}],
                        "sheet_voids": [[{"x":10,"y":10},{"x":20,"y":10},{"x":20,"y":20}]]})",
                    kJSON);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(set->body, "{\"ok\":true}\n");
  EXPECT_EQ(set->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Read back through the application's engine client, because the ok in the reply does not tell
  // what the engine kept.
  auto before = app.client()->GetPack(base::Ctx(), kFlat, 0);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->SheetBoundary.size(), 4u);
  EXPECT_EQ(before->SheetVoids.size(), 1u);

  // Neither list: nothing changes.
  auto none = c.Post(remnant, "", kJSON);
  // An empty body is accepted here and counts as naming neither list, unlike in the photo
  // endpoint, which answers 400 to it.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(app.client()->GetPack(base::Ctx(), kFlat, 0)->SheetBoundary.size(), 4u);

  auto clear = c.Post(remnant, R"({"sheet_boundary": [], "sheet_voids": []})", kJSON);
  ASSERT_TRUE(clear);
  ASSERT_EQ(clear->status, 200) << clear->body;
  auto after = app.client()->GetPack(base::Ctx(), kFlat, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->SheetBoundary.empty()) << "the clear did not reach the engine";
  EXPECT_TRUE(after->SheetVoids.empty());

  // A coordinate that is a word fails the whole body; the point is not skipped.
  auto wrong = c.Post(remnant, R"({"sheet_boundary": [{"x": "a"}]})", kJSON);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(wrong->body, "Invalid JSON payload\n");
  EXPECT_NE(app.server().diagLog().Format().find("[handleUpdatePackRemnant.DecodeJSON]"), std::string::npos);
}

TEST_P(PackRoads, SelectMatchingAndClear) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  // The index comes in the URL while the form body is empty, so the handler must read both places.
  auto matched = c.Post(packPath(kTube) + "/select-matching?stick_index=2", "", kForm);
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->status, 200) << matched->body;
  EXPECT_NE(matched->body.find("id=\"pack-panel\""), std::string::npos);
  if (grpc()) {
    auto r = app.engine().controls().LastRequest(standin::kGRPCMethod, "/spindrake.v1.PackService/SelectMatchingPack");
    ASSERT_TRUE(r);
    Json sent = Json::parse(r->body);
    // Over gRPC the index travels inside the message. No solid was named, so the field has to be
    // absent, not an empty text.
    EXPECT_EQ(sent["stickIndex"], 2);
    EXPECT_FALSE(sent.contains("solidId"));
  } else {
    auto r = app.engine().controls().LastRequest("POST", "/v1/process/fx-round-tube/pack/select-matching");
    ASSERT_TRUE(r);
    // Over HTTP the index goes into the query instead, and the body is an empty JSON object, not
    // an empty string.
    EXPECT_EQ(r->query, "stick_index=2");
    EXPECT_EQ(Json::parse(r->body), Json::object());
  }
  auto unknown = c.Post(packPath(kTube) + "/select-matching", "solid_id=nope", kForm);
  ASSERT_TRUE(unknown);
  // The same unknown solid ends in a different status by transport: 404 over gRPC, 502 over HTTP.
  EXPECT_EQ(unknown->status, grpc() ? 404 : 502) << unknown->body;

  auto cleared = c.Post(packPath(kTube) + "/clear", "", kForm);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200) << cleared->body;
}

// Runs each PackRoads test twice and names the runs http and grpc in the output. Parameter names
// have to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Roads, PackRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grpc" : "http"; });

// Stands outside the parameterised suite because the fault is set on a gRPC path. Code 5, not
// found in gRPC, becomes 404, and the engine's message becomes the body with a line break added.
TEST(PackEndpoints, EngineRefusalKeepsItsStatus) {
  AppWithStandin app({.grpc = true});
  app.engine().controls().AddFault({.method = standin::kGRPCMethod,
                                    .path = "/spindrake.v1.PackService/GetPack",
                                    .grpc_code = 5,
                                    .grpc_message = "no such pack"});
  auto res = app.Client().Get(packPath(kTube));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such pack\n");
}

TEST(PackEndpoints, RemnantFromPhoto) {
  AppWithStandin app;
  auto c = app.Client();
  auto empty = c.Post("/remnants/from-photo", "", kJSON);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  // Just the start is compared, since the decoder's own words follow the colon.
  EXPECT_TRUE(empty->body.starts_with("Invalid JSON payload: ")) << empty->body;
  EXPECT_NE(app.server().diagLog().Format().find("[handleExtractRemnantFromPhoto.DecodeJSON]"), std::string::npos);

  // The photo also answers under the /api prefix. It is 2 by 2 pixels and covers 100 by 50 mm, and
  // the width in the reply is that given span, not the pixel count.
  auto traced = c.Post("/api/remnants/from-photo",
                       R"({"gray_base64": "AAECAw==", "width": 2, "height": 2, "span_width_mm": 100,
                           "span_height_mm": 50})",
                       kJSON);
  ASSERT_TRUE(traced);
  ASSERT_EQ(traced->status, 200) << traced->body;
  EXPECT_EQ(traced->get_header_value("Content-Type"), "application/json; charset=utf-8");
  Json got = Json::parse(traced->body);
  EXPECT_EQ(got["sheet_boundary"].size(), 4u);
  EXPECT_EQ(got["width_mm"], 100.0);

  // This body decodes well, so it passes the JSON step and is refused by the check of its values,
  // with a different message.
  auto refused = c.Post("/remnants/from-photo", R"({"gray_base64": "", "width": 0, "height": 0})", kJSON);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "photo width, height and pixels are required\n");
}

TEST(PackEndpoints, BodiesAreCapped) {
  AppWithStandin app;
  auto c = app.Client();
  // 1048577 bytes, the smallest body that is over 1 MiB.
  const std::string overMiB((1u << 20) + 1, ' ');
  for (const std::string& path : {packPath(kTube), packPath(kFlat) + "/remnant"}) {
    // The pack is changed by PUT and the remnant by POST, so the method follows from the path.
    auto res = path.ends_with("/pack") ? c.Put(path, overMiB, kJSON) : c.Post(path, overMiB, kJSON);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 413) << path;
  }
  // A photo body well over the pack limit still reaches the handler ...
  const std::string twoMiB(2u << 20, 'x');
  // The body is not JSON. A 400 therefore means it got past the size check and failed in decoding;
  // a 413 would mean the smaller cap applied.
  auto big = c.Post("/remnants/from-photo", twoMiB, kJSON);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  // ... up to its own 16 MiB.
  const std::string over16((16u << 20) + 1, ' ');
  // 16777217 bytes, one more than the photo endpoint takes.
  auto tooBig = c.Post("/remnants/from-photo", over16, kJSON);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);
}

}  // namespace
}  // namespace spindrake::testsupport
