// The Smart CAM endpoints and parametric generation, end to end: the
// application's routes against the stand-in engine, over HTTP and gRPC.

#include <string>

#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "support/app_standin.h"
#include "app/session_workflows.h"

namespace spindrake::testsupport::smartcam_parametric {
namespace {

using base::Json;

constexpr const char* kJSON = "application/json";
constexpr const char* kSettings = "/api/sessions/fx-round-tube/smart-cam/settings";
constexpr const char* kOverride = "/api/sessions/fx-round-tube/smart-cam/override";
// The engine's path for the change that a client posts to kSettings. Call counts and faults are
// keyed by it, so it must name the same session, or the check for zero engine calls would pass
// without proving anything.
constexpr const char* kEngineSettings = "/v1/process/fx-round-tube/smart-cam/settings";
constexpr const char* kParametric = "/api/parametric/generate";
// 262144 is 256 * 1024, which the refusal words as 256 KB; a body of exactly this size is still
// accepted.
constexpr std::size_t kSmartCAMLimit = 262144;
constexpr std::size_t kParametricLimit = std::size_t{16} << 20;

// A JSON object of exactly `size` bytes: {} and blanks.
std::string paddedObject(std::size_t size) { return "{" + std::string(size - 2, ' ') + "}"; }

// A result is false when no response came back, so the assertion leaves the helper before r is
// dereferenced. The content type is compared whole, so a charset suffix would fail, and the body
// must end with a newline after the compact JSON object.
void expectJSONError(const httplib::Result& r, int status, const std::string& message, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), kJSON) << what;
  EXPECT_EQ(r->body, (Json{{"error", message}}.dump() + "\n")) << what;
}

// The parameter picks the road to the engine: true is gRPC, false is HTTP. Each test on this
// fixture passes it to AppWithStandin, so the same expectations on the client's side hold for both
// roads.
class SmartCAMRoads : public ::testing::TestWithParam<bool> {
 protected:
  bool grpc() const { return GetParam(); }
};

TEST_P(SmartCAMRoads, PlanPassesThroughAndChangesAnswerThePlan) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  auto plan = c.Get("/api/sessions/fx-round-tube/smart-cam?mode=pack&stickIndex=1");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->status, 200) << plan->body;
  Json p = Json::parse(plan->body);
  EXPECT_EQ(p["session_id"], "fx-round-tube");
  EXPECT_TRUE(p["decisions"].is_array());
  // The engine's request record is looked up by HTTP method and path, so it is consulted on the
  // HTTP road only; over gRPC the test judges by the answers alone.
  if (!grpc()) {
    // The plan is asked of the engine under the same /api/sessions path the client used, whereas
    // changes go to /v1/process. The lookup leaves out the query, which is compared separately and
    // must keep its order and spelling.
    auto asked = app.engine().controls().LastRequest("GET", "/api/sessions/fx-round-tube/smart-cam");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->query, "mode=pack&stickIndex=1");
  }

  // A change neither cancels a pending G-code run nor skips the snapshot.
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), "fx-round-tube");
  auto changed = c.Post(kSettings, R"({"executionMode": "assist", "bevelCapDeg": 30})", kJSON);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_EQ(changed->get_header_value("Content-Type"), kJSON);
  EXPECT_EQ(changed->body.back(), '\n');
  Json reply = Json::parse(changed->body);
  EXPECT_EQ(reply["session_id"], "fx-round-tube");
  if (!grpc()) {
    // The action is the last word of the posted path, and the body comes back nested under it, so
    // bevelCapDeg returning as 30 shows that the document survived the trip.
    EXPECT_EQ(reply["received"]["action"], "settings");
    EXPECT_EQ(reply["received"]["body"]["bevelCapDeg"], 30);
  }
  // A context reports an error once it is cancelled. The run was begun before the post and cancel
  // is not called in between, so an error here could only come from handling the change.
  EXPECT_FALSE(ctx.Err().has_value()) << "a Smart CAM change must leave the G-code run alone";
  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->GetSessionSnapshot(base::Ctx::Background(), "fx-round-tube").has_value());

  // An empty body is an empty object.
  auto empty = c.Post(kOverride, "", kJSON);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200) << empty->body;
  if (!grpc()) {
    EXPECT_EQ(app.engine().controls().LastRequest("POST", "/v1/process/fx-round-tube/smart-cam/override")->body, "{}");
  }
}

// Three refusals are checked in turn: wrong method (405), malformed path (400) and a body of the
// wrong kind (400). Each must leave its own diagnostic tag.
TEST(SmartCAM, MethodsPathsAndBodiesAreChecked) {
  AppWithStandin app;
  auto c = app.Client();
  // The allow column is compared with the whole Allow header, so the order and the blank in "GET,
  // HEAD" count. The plan is read-only, while settings and override take POST alone.
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } notAllowed[] = {
      {"GET", "/api/sessions/abc/smart-cam/settings", "POST"},
      {"PUT", "/api/sessions/abc/smart-cam/override", "POST"},
      {"POST", "/api/sessions/abc/smart-cam", "GET, HEAD"},
      {"PATCH", "/api/sessions/abc/smart-cam", "GET, HEAD"},
      {"DELETE", "/api/sessions/abc/smart-cam", "GET, HEAD"},
      {"DELETE", "/api/sessions/abc/smart-cam/override", "POST"},
  };
  for (const auto& cs : notAllowed) {
    // The request is built by hand because the method is table data; the lambda runs at once and
    // hands over the finished request.
    auto r = c.send([&] {
      httplib::Request req;
      req.method = cs.method;
      req.path = cs.path;
      return req;
    }());
    expectJSONError(r, 405, "Method not allowed", std::string(cs.method) + " " + cs.path);
    EXPECT_EQ(r->get_header_value("Allow"), cs.allow) << cs.path;
  }
  EXPECT_TRUE(diagHasTag(app, "smart_cam:method_not_allowed"));

  // %20 decodes to a blank and %5C to a backslash, neither accepted in a session id. The other two
  // paths have a segment too many and an unknown last word.
  for (const char* path : {"/api/sessions/a%20b/smart-cam", "/api/sessions/a%5Cb/smart-cam/settings",
                           "/api/sessions/a/b/smart-cam", "/api/sessions/abc/smart-cam/plan"}) {
    expectJSONError(c.Get(path), 400, "Invalid Smart CAM session path", path);
  }
  EXPECT_TRUE(diagHasTag(app, "smart_cam:route_parse"));

  // The list is well-formed JSON, so this shows that the top level must be an object and not
  // merely that the text parses.
  expectJSONError(c.Post(kSettings, "[1, 2]", kJSON), 400, "Invalid JSON request body", "a list");
  EXPECT_TRUE(diagHasTag(app, "smart_cam:decode_body"));
  EXPECT_EQ(app.engine().controls().CallCount("POST", kEngineSettings), 0);
}

TEST(SmartCAM, BodiesAreHeldTo256KiBWithAndWithoutADeclaredLength) {
  AppWithStandin app;
  auto c = app.Client();
  // At the limit the change goes through.
  auto atLimit = c.Post(kSettings, paddedObject(kSmartCAMLimit), kJSON);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200) << atLimit->body;
  // This count is the baseline: after the two oversize posts below it must still be 1.
  EXPECT_EQ(app.engine().controls().CallCount("POST", kEngineSettings), 1);

  // One byte over, 262145, yet still a valid object, so nothing but its size can cause the
  // refusal.
  const std::string over = paddedObject(kSmartCAMLimit + 1);
  expectJSONError(c.Post(kSettings, over, kJSON), 413, "Request body exceeds 256 KB limit", "declared length");
  EXPECT_TRUE(diagHasTag(app, "smart_cam:payload_too_large"));
  // The entry names the declared length and the limit, which shows that the refusal came from the
  // header and not from counting bytes as they were read.
  EXPECT_NE(app.server().diagLog().Format().find(
                "POST /api/sessions/fx-round-tube/smart-cam/settings content length 262145 exceeds 262144 byte limit"),
            std::string::npos);

  // Chunked: no length is declared, the reader holds the bound.
  auto chunked = c.Post(
      kOverride,
      [&](size_t offset, httplib::DataSink& sink) {
        // httplib calls this again and again with the number of bytes sent so far. 262145 bytes
        // make four pieces of 65536 and a last one of 1, which the min keeps inside the string;
        // the next call then ends the stream with done().
        if (offset < over.size()) {
          const size_t n = std::min<size_t>(64 * 1024, over.size() - offset);
          sink.write(over.data() + offset, n);
        } else {
          sink.done();
        }
        // Returning false would cancel the request, and there would be no response to check.
        return true;
      },
      kJSON);
  expectJSONError(chunked, 413, "Request body exceeds 256 KB limit", "chunked");
  // The client reads the same words either way; only the tag tells a bound hit while reading from
  // a declared length that was too large.
  EXPECT_TRUE(diagHasTag(app, "smart_cam:read_body"));
  EXPECT_EQ(app.engine().controls().CallCount("POST", kEngineSettings), 1);
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/process/fx-round-tube/smart-cam/override"), 0);
}

// Each fault is set up just before the post meant to meet it. Stopping the engine comes last,
// since the cases before it need an engine that answers.
TEST(SmartCAM, EngineRefusalsKeepTheirStatusAndJSONBody) {
  AppWithStandin app;
  auto c = app.Client();
  // The extra code and planRevision fields, and the lack of a final newline, would be lost if the
  // application rebuilt the error instead of passing it through.
  const std::string refusal = R"({"error":"revision conflict","code":"PLAN_STALE","planRevision":7})";
  app.engine().controls().AddFault({.method = "POST", .path = kEngineSettings, .status = 409, .body = refusal});
  auto raw = c.Post(kSettings, "{}", kJSON);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 409);
  EXPECT_EQ(raw->get_header_value("Content-Type"), kJSON);
  EXPECT_EQ(raw->body, refusal) << "relayed byte for byte";
  EXPECT_TRUE(diagHasTag(app, "smart_cam:settings"));

  app.engine().controls().AddFault({.method = "POST",
                                    .path = "/v1/process/fx-round-tube/smart-cam/override",
                                    .status = 422,
                                    .body = "feature f-9 is not in the plan",
                                    .content_type = "text/plain"});
  // A refusal in plain text keeps its 422, but its words are wrapped as the value of "error" so
  // that the client still gets JSON.
  expectJSONError(c.Post(kOverride, R"({"featureID": "f-9"})", kJSON), 422, "feature f-9 is not in the plan",
                  "plain-text refusal");
  EXPECT_TRUE(diagHasTag(app, "smart_cam:override"));

  // A reply that is no plan is no engine answer to relay.
  app.engine().controls().AddFault(
      {.method = "POST", .path = kEngineSettings, .status = 200, .body = "<html>proxy</html>", .content_type = "text/html"});
  // The engine's 200 becomes a 502 and its HTML stays out of the answer, which has a fixed text.
  expectJSONError(c.Post(kSettings, "{}", kJSON), 502, "CAM engine unavailable", "no plan");

  // The engine gone is the client's engine error, and JSON like the others.
  app.engine().Stop();
  // 503 marks an engine that cannot be reached, as opposed to the 502 above for one that answered
  // with something unusable.
  expectJSONError(c.Post(kSettings, "{}", kJSON), 503, "The CAM engine has stopped. Restart Spindrake to continue.",
                  "engine gone");
}

// The generator turns the flag into a readable suffix, HTTP for false and GRPC for true. Google
// Test requires these suffixes to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Roads, SmartCAMRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("GRPC") : std::string("HTTP"); });

// ---- parametric generation

using ParametricRoads = SmartCAMRoads;

// Fields in the posted document choose the kind of answer: a session as JSON, a binary file, a zip
// or a STEP file. The test follows how the type and the download name change with each.
TEST_P(ParametricRoads, AnswersAreRelayedWithTheirTypeAndDownloadName) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();

  auto session = c.Post(kParametric, R"({"mode": "2d", "open_in_pack": true})", kJSON);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  EXPECT_EQ(session->get_header_value("Content-Type"), kJSON);
  EXPECT_FALSE(session->has_header("Content-Disposition"));
  Json opened = Json::parse(session->body);
  // A missing process_id reads as the empty default, so missing and empty both fail here.
  EXPECT_FALSE(opened.value("process_id", "").empty()) << session->body;
  // The request says open_in_pack, but the reply spells it open_pack.
  EXPECT_EQ(opened["open_pack"], true);

  // This post leaves out the /api prefix on purpose of coverage: both spellings of the route must
  // reach the same handling.
  auto file = c.Post("/parametric/generate", R"({"standin_binary": true, "standin_filename": "gate.step"})", kJSON);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200) << file->body;
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file->get_header_value("Content-Disposition"), "attachment; filename=\"gate.step\"");

  // An empty name must drop the header altogether instead of sending an empty filename.
  auto unnamed = c.Post(kParametric, R"({"standin_binary": true, "standin_filename": ""})", kJSON);
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->status, 200) << unnamed->body;
  EXPECT_FALSE(unnamed->has_header("Content-Disposition"));

  auto exported = c.Post(kParametric, R"({"export_only": true, "name": "bracket", "items": [{"name": "bracket"}]})",
                         kJSON);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/zip");
  // Zip archives begin with the letters PK, so two bytes are enough to tell an archive from an
  // error text under the same type.
  EXPECT_EQ(exported->body.substr(0, 2), "PK");

  // A frame's export is one STEP file, named by the engine; the export
  // folder the client made for it is gone afterwards either way.
  auto step = c.Post(kParametric, R"({"mode": "frame", "export_only": true, "name": "Gate", "frame": {}})", kJSON);
  ASSERT_TRUE(step);
  ASSERT_EQ(step->status, 200) << step->body;
  EXPECT_EQ(step->get_header_value("Content-Type"), "application/step");
  // The request's own name, "Gate", does not appear in the download name.
  EXPECT_EQ(step->get_header_value("Content-Disposition"), "attachment; filename=\"frame_assembly.step\"");
  EXPECT_TRUE(step->body.starts_with("ISO-10303-21;")) << step->body;
}

// Both bodies are well-formed JSON, so they get past the check that answers 400 to broken text and
// fail later, as a 502 with the generation prefix.
TEST_P(ParametricRoads, BodiesThatAreNoObjectFailInTheClient) {
  AppWithStandin app({.grpc = grpc()});
  auto c = app.Client();
  expectPlainAnswer(c.Post(kParametric, "null", kJSON), 502,
                    "Parametric generation failed: parametric JSON payload must be a JSON object", "null");
  auto list = c.Post(kParametric, "[1, 2]", kJSON);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 502);
  // Only the prefix is compared, because what follows is the decoder's own wording.
  EXPECT_TRUE(list->body.starts_with("Parametric generation failed: decode parametric JSON payload: ")) << list->body;
  EXPECT_TRUE(diagHasTag(app, "POST /api/parametric/generate"));
}

// Google Test registers suites by name, so the tests under the alias need an instantiation of
// their own; the one for SmartCAMRoads does not cover them.
INSTANTIATE_TEST_SUITE_P(Roads, ParametricRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("GRPC") : std::string("HTTP"); });

TEST(Parametric, SizeIsCheckedBeforeTheJSON) {
  AppWithStandin app;
  auto c = app.Client();
  auto atLimit = c.Post(kParametric, paddedObject(kParametricLimit), kJSON);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200) << atLimit->body.substr(0, 200);
  auto sent = app.engine().controls().LastRequest("POST", "/v1/parametric/generate");
  ASSERT_TRUE(sent);
  // Parsing and writing the document out again would shrink it to the two bytes {}, so the full
  // 16777216 show that the blanks were kept.
  EXPECT_EQ(sent->body.size(), kParametricLimit) << "the document reaches the engine byte for byte";

  // One byte more is refused whatever it holds: here no JSON at all.
  expectPlainAnswer(c.Post(kParametric, std::string(kParametricLimit + 1, '!'), kJSON), 413,
                    "parametric request body exceeds 16 MiB limit", "over the limit");
  EXPECT_TRUE(diagHasTag(app, "POST /api/parametric/generate size"));

  // Nothing, blanks only, a cut-off object and two objects in a row: none is exactly one JSON
  // document. Unlike the Smart CAM changes, an empty body is not taken as {}.
  for (const char* body : {"", "   \n\t", "{\"name\": ", "{} {}"}) {
    expectPlainAnswer(c.Post(kParametric, body, kJSON), 400, "Invalid parametric JSON payload", body);
  }
  EXPECT_TRUE(diagHasTag(app, "POST /api/parametric/generate decode"));
  // Only the post at the limit got through; the oversize and undecodable ones stopped before the
  // engine.
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/parametric/generate"), 1);
}

TEST(Parametric, EngineRefusalsAreRelayedAsJSON) {
  AppWithStandin app;
  auto c = app.Client();
  // A JSON refusal comes back unchanged, while plain text is wrapped as an error object and gains
  // a final newline.
  const struct {
    int status;
    const char* engineBody;
    const char* contentType;
    std::string answer;
  } cases[] = {
      {422, R"({"error":"x","code":"y"})", kJSON, R"({"error":"x","code":"y"})"},
      {400, "frame has no members", "text/plain", "{\"error\":\"frame has no members\"}\n"},
  };
  for (const auto& cs : cases) {
    app.engine().controls().AddFault({.method = "POST",
                                      .path = "/v1/parametric/generate",
                                      .status = cs.status,
                                      .body = cs.engineBody,
                                      .content_type = cs.contentType});
    auto r = c.Post(kParametric, R"({"mode": "frame"})", kJSON);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), kJSON);
    EXPECT_EQ(r->body, cs.answer);
  }
  // A status outside the client errors is no refusal to relay.
  app.engine().controls().AddFault(
      {.method = "POST", .path = "/v1/parametric/generate", .status = 302, .body = "elsewhere", .content_type = "text/plain"});
  // The engine's 302 must not reach the client as a redirect; its body survives only as the detail
  // after the prefix.
  expectPlainAnswer(c.Post(kParametric, "{}", kJSON), 502, "Parametric generation failed: elsewhere", "302");

  // An export manifest the client did not ask for is no answer to pass on.
  app.engine().controls().AddFault({.method = "POST",
                                    .path = "/v1/parametric/generate",
                                    .status = 200,
                                    .body = R"({"export_manifest": true, "files": ["a.dxf"]})"});
  // Status 200 and valid JSON are not enough: the posted {} asked for no export, so there is no
  // folder the listed files could belong to.
  expectPlainAnswer(c.Post(kParametric, "{}", kJSON), 502,
                    "Parametric generation failed: parametric export manifest received without front-end-owned "
                    "output_dir",
                    "manifest without folder");
}

}  // namespace
}  // namespace spindrake::testsupport::smartcam_parametric
