// Scaling, tube wrap and the wrap overlays, end to end: the application's
// routes against the stand-in engine, over HTTP and gRPC.

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "support/app_standin.h"
#include "app/session_workflows.h"

namespace spindrake::testsupport::part_tools {
namespace {

using base::Json;

constexpr const char* kTube = "fx-round-tube";
constexpr const char* kFlat = "fx-flat-part";
constexpr const char* kJSON = "application/json";
const std::string kSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect x="5" y="5" width="30" height="10"/></svg>)";

// Sets every option explicitly, so the comparison with what the engine received notices a field
// that was dropped or reset. The fraction in 50.8 would expose rounding to whole millimetres.
std::string overlayBody(const std::string& solid, const std::string& filename) {
  return Json{{"solid_id", solid},         {"filename", filename}, {"file_data_base64", base::Base64Encode(kSVG)},
              {"scale_mode", "stretch_to_circumference"}, {"offset_x_mm", 50.8}, {"center_axial", false},
              {"angle_a_deg", 90},         {"swap_xy", true},      {"process_mode", "force_scribe"}}
      .dump();
}

// False means that there is no store or that it holds no snapshot for the id; the store is
// dereferenced only once it is known to exist.
bool snapshotStored(AppWithStandin& app, const std::string& id) {
  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  return store.has_value() && (*store)->GetSessionSnapshot(base::Ctx::Background(), id).has_value();
}

// The overlay features of the first solid of a detail.
int overlayFeatures(const Json& detail) {
  int n = 0;
  for (const Json& f : detail["solids"][0]["features"]) {
    // The default covers features without the key, so a missing id and an empty one both count as
    // no overlay. Features with no id, "" and "ov-1" give 1.
    n += f.value("tube_wrap_overlay_id", "").empty() ? 0 : 1;
  }
  return n;
}

// The parameter picks the road to the engine: false for HTTP, true for gRPC.
class PartToolRoads : public ::testing::TestWithParam<bool> {
 protected:
  bool grpc() const { return GetParam(); }
  // What the engine got of the last call, as JSON: the HTTP body, or the
  // gRPC request message in its protocol JSON.
  Json lastSent(AppWithStandin& app, const std::string& httpMethod, const std::string& httpPath,
                const std::string& rpc) {
    // Only one set of arguments is used per road: the HTTP method and path are ignored on gRPC,
    // where the full RPC name takes the place of the path.
    auto r = grpc() ? app.engine().controls().LastRequest(standin::kGRPCMethod, "/spindrake.v1.FeatureService/" + rpc)
                    : app.engine().controls().LastRequest(httpMethod, httpPath);
    EXPECT_TRUE(r.has_value()) << rpc;
    // A request without a body, such as a DELETE that carries only a query, gives null here;
    // parsing the empty text would throw.
    if (!r || r->body.empty()) {
      return Json();
    }
    return Json::parse(r->body);
  }
};

TEST_P(PartToolRoads, ScaleRelaysTheDetailAndCancelsThePendingRun) {
  AppWithStandin app({.grpc = grpc()});
  // The run has to be registered under the same session before the request, or the scale would
  // have nothing to cancel. Its ctx shows the outcome, as Err() holds a value once it is
  // cancelled.
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kTube);
  auto res = app.Client().Post("/process/fx-round-tube/scale", R"({"solid_id": "solid-1", "scale_factor": 2})", kJSON);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), kJSON);
  EXPECT_DOUBLE_EQ(Json::parse(res->body)["solids"][0]["stock"]["length"].get<double>(), 1800.0);
  EXPECT_TRUE(ctx.Err().has_value()) << "the scale must cancel the pending run";
  EXPECT_TRUE(snapshotStored(app, kTube));
}

TEST(PartTools, ScaleRefusesABadFactorBeforeTheEngine) {
  AppWithStandin app;
  auto c = app.Client();
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"solid_id": "solid-1"})", "scale_factor must be greater than 0"},
      {R"({"scale_factor": 0})", "scale_factor must be greater than 0"},
      {R"({"scale_factor": -1.5})", "scale_factor must be greater than 0"},
      {R"({"scale_factor": 1e400})", "Invalid JSON request body"},
      {R"({"scale_factor": "2"})", "Invalid JSON request body"},
      {"scale me", "Invalid JSON request body"},
      {"", "Invalid JSON request body"},
  };
  // A missing factor gets the same answer as 0 or a negative one. 1e400 is beyond the range of a
  // double and "2" is text, so those two fail while the body is decoded and never reach the range
  // check.
  for (const auto& cs : cases) {
    expectPlainAnswer(c.Post("/api/process/fx-round-tube/scale", cs.body, kJSON), 400, cs.text, cs.body);
  }
  // Checked once after the loop, so it covers all of the refused bodies.
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/process/fx-round-tube/scale"), 0);
}

TEST_P(PartToolRoads, ScaleRefusalIsRelayedAsJSON) {
  AppWithStandin app({.grpc = grpc()});
  const std::string refusal = R"({"error":"part too small","code":"SCALE_LIMIT","validation_errors":["min 10 mm"]})";
  // The two roads can carry different amounts of detail. HTTP passes on a status and a whole body,
  // while gRPC has only a code and a message, here code 3, INVALID_ARGUMENT.
  if (grpc()) {
    // The gRPC road carries no body: the answer is still JSON a page reads.
    app.engine().controls().AddFault({.method = standin::kGRPCMethod,
                                      .path = "/spindrake.v1.FeatureService/ScalePart",
                                      .grpc_code = 3,
                                      .grpc_message = "part too small"});
  } else {
    app.engine().controls().AddFault(
        {.method = "POST", .path = "/v1/process/fx-round-tube/scale", .status = 422, .body = refusal});
  }
  auto res = app.Client().Post("/process/fx-round-tube/scale", R"({"scale_factor": 0.01})", kJSON);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJSON);
  if (grpc()) {
    EXPECT_EQ(res->status, 400) << res->body;
    // The application builds this JSON itself from the gRPC message, and code 3 becomes status
    // 400.
    EXPECT_EQ(Json::parse(res->body)["error"], "part too small") << res->body;
  } else {
    EXPECT_EQ(res->status, 422);
    // Comparing text and not parsed JSON also proves that code and validation_errors survive,
    // along with the order of the members.
    EXPECT_EQ(res->body, refusal) << "relayed byte for byte";
  }
  // A refused scale must leave no snapshot behind.
  EXPECT_FALSE(snapshotStored(app, kTube));
}

TEST_P(PartToolRoads, TubeWrapAnswersJSONOnTheAPIPathAndThePageToHTMX) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  const std::string wrap = R"({"solid_id": "solid-1", "mode": "wrap", "scale_mode": "stretch_to_circumference"})";

  auto api = c.Post("/api/process/fx-round-tube/tube-wrap", wrap, kJSON);
  ASSERT_TRUE(api);
  ASSERT_EQ(api->status, 200) << api->body;
  EXPECT_EQ(api->get_header_value("Content-Type"), kJSON);
  Json detail = Json::parse(api->body);
  EXPECT_EQ(detail["tube_wrap"]["scale_mode"], "stretch_to_circumference");
  // Has to be read before the next wrap is posted, which would become the newest recorded request.
  Json sent = lastSent(app, "POST", "/v1/process/fx-round-tube/tube-wrap", "WrapSessionToTube");
  if (grpc()) {
    // The wrap request travels in a bytes field, which protocol JSON writes as Base64. Once
    // decoded, it can be compared in the same way as the HTTP body.
    sent = Json::parse(base::Base64Decode(sent["wrapRequestJson"].get<std::string>()).value());
  }
  EXPECT_EQ(sent, Json::parse(wrap)) << "the request goes to the engine unchanged";
  EXPECT_TRUE(snapshotStored(app, kTube));

  // Same session and same body as before; the plain path together with HX-Request is what turns
  // the answer into the page.
  auto page = c.Post("/process/fx-round-tube/tube-wrap", {{"HX-Request", "true"}}, wrap, kJSON);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("id=\"workspace\""), std::string::npos);
  EXPECT_NE(page->body.find("data-process-id=\"fx-round-tube\""), std::string::npos);

  // Without HX-Request the plain route answers JSON too.
  auto plain = c.Post("/process/fx-round-tube/tube-wrap", wrap, kJSON);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Type"), kJSON);
  EXPECT_EQ(plain->body.back(), '\n');
}

TEST(PartTools, WrapAndOverlayRefuseBadPathsAndBodies) {
  AppWithStandin app;
  auto c = app.Client();
  // The raw slash adds a path segment and %2F in the next request decodes to one; both end in the
  // same refusal. The diagnostic tags show which handler refused, which the shared message cannot
  // tell.
  expectPlainAnswer(c.Post("/process/a/b/tube-wrap", "{}", kJSON), 400, "Invalid process ID", "wrap id with a slash");
  expectPlainAnswer(c.Post("/process/a%2Fb/wrap-overlay", "{}", kJSON), 400, "Invalid process ID", "escaped slash");
  EXPECT_TRUE(diagHasTag(app, "handleApplyTubeOverlay.InvalidProcessID"));
  expectPlainAnswer(c.Delete("/api/process/a/b/wrap-overlay"), 400, "Invalid process ID", "clear id with a slash");
  EXPECT_TRUE(diagHasTag(app, "handleClearTubeOverlay.InvalidProcessID"));

  // A list is valid JSON, but the body has to be an object.
  expectPlainAnswer(c.Post("/process/fx-round-tube/tube-wrap", "[1]", kJSON), 400, "Invalid JSON request body", "list");
  EXPECT_TRUE(diagHasTag(app, "handleTubeWrap.DecodeJSON"));
  expectPlainAnswer(c.Post("/process/fx-round-tube/wrap-overlay", R"({"offset_x_mm": "far"})", kJSON), 400,
                    "Invalid JSON request body", "overlay offset as text");
  EXPECT_TRUE(diagHasTag(app, "handleApplyTubeOverlay.DecodeJSON"));
  // The body of a clear is optional, yet one that holds more than blanks must parse.
  expectPlainAnswer(c.Delete("/process/fx-round-tube/wrap-overlay", "solid-1", "text/plain"), 400,
                    "Invalid JSON request body", "clear body that is no JSON");
  EXPECT_TRUE(diagHasTag(app, "handleClearTubeOverlay.DecodeJSON"));

  // The drawing travels inside the body, which is held to 16 MiB.
  const std::string huge = R"({"filename": "x.svg", "file_data_base64": ")" + std::string(16u << 20, 'A') + "\"}";
  // 16u << 20 is 16,777,216 bytes, exactly the limit, so the few characters of JSON around the
  // drawing push the body over it.
  auto over = c.Post("/process/fx-round-tube/wrap-overlay", huge, kJSON);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Request body exceeds 16 MB limit\n");
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/process/fx-round-tube/wrap-overlay"), 0);
}

TEST_P(PartToolRoads, OverlayAppliesAndClearsWithTheQueryBeforeTheBody) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  // Registered before the overlay is posted, so that the check on ctx below has a run to observe.
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kTube);

  auto applied = c.Post("/process/fx-round-tube/wrap-overlay", {{"Accept", kJSON}}, overlayBody("solid-1", "logo.svg"),
                        kJSON);
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->status, 200) << applied->body;
  EXPECT_EQ(overlayFeatures(Json::parse(applied->body)), 1);
  EXPECT_TRUE(ctx.Err().has_value()) << "the overlay must cancel the pending run";
  EXPECT_TRUE(snapshotStored(app, kTube));
  Json sent = lastSent(app, "POST", "/v1/process/fx-round-tube/wrap-overlay", "ApplyTubeOverlay");
  if (!grpc()) {
    // Every field reaches the engine as the page sent it (offset in mm).
    EXPECT_EQ(sent, Json::parse(overlayBody("solid-1", "logo.svg")));
  } else {
    // Protocol JSON names fields in lower camel case, so solid_id is read as solidId.
    EXPECT_EQ(sent["solidId"], "solid-1");
    EXPECT_EQ(sent["filename"], "logo.svg");
  }

  // Query and body: the query names the solid.
  auto cleared = c.Delete("/process/fx-round-tube/wrap-overlay?solid_id=%20solid-1%20", {{"Accept", kJSON}},
                          R"({"solid_id": "solid-9"})", kJSON);
  // The blanks around the id, sent as %20, are trimmed, and solid-9 from the body is ignored. The
  // engine therefore gets plain solid-1 on both roads.
  ASSERT_TRUE(cleared);
  ASSERT_EQ(cleared->status, 200) << cleared->body;
  EXPECT_EQ(overlayFeatures(Json::parse(cleared->body)), 0);
  Json clearSent = lastSent(app, "DELETE", "/v1/process/fx-round-tube/wrap-overlay", "ClearTubeOverlay");
  if (grpc()) {
    EXPECT_EQ(clearSent.value("solidId", ""), "solid-1") << clearSent.dump();
  } else {
    EXPECT_EQ(app.engine().controls().LastRequest("DELETE", "/v1/process/fx-round-tube/wrap-overlay")->query,
              "solid_id=solid-1");
  }

  // A body of blanks names no solid: every solid's overlay is cleared.
  auto all = c.Delete("/api/process/fx-round-tube/wrap-overlay", "  \n", kJSON);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->status, 200) << all->body;
  if (grpc()) {
    // Protocol JSON leaves out a field that is not set, so the missing key means that no solid was
    // named. The HTTP arguments are empty because this road does not use them.
    EXPECT_FALSE(lastSent(app, "", "", "ClearTubeOverlay").contains("solidId"));
  } else {
    EXPECT_EQ(app.engine().controls().LastRequest("DELETE", "/v1/process/fx-round-tube/wrap-overlay")->query, "");
  }
  // Only the body names one.
  auto fromBody = c.Delete("/api/process/fx-round-tube/wrap-overlay", R"({"solid_id": "solid-1"})", kJSON);
  // The first solid has had no overlay since the first clear, so this also shows that clearing
  // nothing still answers 200.
  ASSERT_TRUE(fromBody);
  EXPECT_EQ(fromBody->status, 200) << fromBody->body;
}

TEST_P(PartToolRoads, OverlayRefusalKeepsTheEngineStatusAndMessage) {
  AppWithStandin app({.grpc = grpc()});
  // One expectation serves both roads: the status and the text must come out the same whether the
  // engine refuses over HTTP or gRPC.
  expectPlainAnswer(app.Client().Post("/process/fx-flat-part/wrap-overlay", overlayBody("solid-1", "logo.svg"), kJSON),
                    400, "overlays wrap onto round or rectangular tube only", "flat part");
  EXPECT_TRUE(diagHasTag(app, "handleApplyTubeOverlay"));
  // As with a refused scale, no snapshot may appear for the session.
  EXPECT_FALSE(snapshotStored(app, kFlat));

  expectPlainAnswer(app.Client().Delete("/process/no-such-session/wrap-overlay"), 404, "", "unknown session");
  EXPECT_TRUE(diagHasTag(app, "handleClearTubeOverlay"));
}

// The names become part of the test name, as in
// Roads/PartToolRoads.OverlayAppliesAndClearsWithTheQueryBeforeTheBody/GRPC, so one road can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Roads, PartToolRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("GRPC") : std::string("HTTP"); });

}  // namespace
}  // namespace spindrake::testsupport::part_tools
