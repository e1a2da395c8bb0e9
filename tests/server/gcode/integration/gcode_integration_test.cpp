// G-code generation and its downloads, driven over HTTP against the
// application running on the stand-in engine, and the stand-in's G-code
// switches as the engine client sees them on both roads.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/zip.h"
#include "app/program_archive.h"
#include "app/settling_jobs.h"
#include "server/gcode/gcode_replies.h"
#include "app/process_status.h"
#include "support/app_standin.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_process.h"
#include "app/session_workflows.h"
#include "server/diag_log.h"

namespace spindrake {
namespace {

using base::Json;
using testsupport::AppWithStandin;

constexpr const char* kTube = "fx-rect-tube";
constexpr const char* kFlat = "fx-flat-part";
// The engine's HTTP path for generating the tube's program. Recorded requests, call counts and
// prepared answers are looked up by this exact text, so it has to change together with kTube.
const std::string kTubeGen = "/v1/process/fx-rect-tube/gcode";

// Returns the value of the first attribute that matches, or an empty string when there is none, so
// an empty value and a missing attribute look alike. The name goes into the pattern as it stands:
// characters special to a regex would be read as such, and a longer attribute that ends in the
// same name would match too.
std::string attrOf(const std::string& html, const std::string& name) {
  std::smatch m;
  if (std::regex_search(html, m, std::regex(name + "=\"([^\"]*)\""))) {
    return m[1];
  }
  return {};
}

// Lists the names in the order the reader gives them, which the tests compare exactly. Bytes that
// are no archive record a failure as well as giving an empty list, so a caller that expects no
// entries still notices a broken archive.
std::vector<std::string> entryNames(const std::string& zip) {
  std::vector<std::string> out;
  auto r = base::ZipReader::OpenBytes(zip);
  if (!r) {
    ADD_FAILURE() << "not an archive: " << r.error().message();
    return out;
  }
  for (const auto& e : r->Entries()) {
    out.push_back(e.name);
  }
  return out;
}

// Tells two failures apart: bytes that cannot be opened give an empty string, an entry that is
// absent gives "<missing>". An entry that is really empty also reads as "", so a test that expects
// this should check the names with entryNames first.
std::string entry(const std::string& zip, const std::string& name) {
  auto r = base::ZipReader::OpenBytes(zip);
  if (!r) {
    return {};
  }
  return r->ReadAll(name).value_or("<missing>");
}

// The engine's request body for the last generation of `path`.
std::string lastGenerateBody(AppWithStandin& app, const std::string& path = kTubeGen) {
  auto r = app.engine().controls().LastRequest("POST", path);
  return r ? r->body : std::string("<none>");
}

// The engine answers the next generation of the tube with `reply`.
void answerNextGeneration(AppWithStandin& app, int status, const Json& reply) {
  // The answer is matched by method and path, so it replaces what the engine would have said to a
  // generation of the tube over HTTP. Generations of other sessions have another path and are not
  // touched.
  standin::Fault f;
  f.method = "POST";
  f.path = kTubeGen;
  f.status = status;
  f.body = base::DumpJSON(reply);
  app.engine().controls().AddFault(std::move(f));
}

httplib::Result postGCode(AppWithStandin& app, const std::string& session, const std::string& form,
                          const httplib::Headers& headers = {}) {
  // A new client per call lets the tests post from several threads without sharing one. The form's
  // content type is sent even with an empty form.
  auto c = app.Client();
  return c.Post(("/process/" + session + "/gcode").c_str(), headers, form, "application/x-www-form-urlencoded");
}

// Generates through the application and returns the G-code id of the panel.
std::string generate(AppWithStandin& app, const std::string& session, const std::string& form) {
  // Failure is recorded without stopping the test, since a function that returns a value cannot
  // use ASSERT. The empty id is the signal to the caller, which asserts on it before building a
  // download path. A status of -1 in the message means there was no HTTP answer at all.
  auto res = postGCode(app, session, form);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "generation failed: " << (res ? res->status : -1) << " " << (res ? res->body : "");
    return {};
  }
  return attrOf(res->body, "data-gcode-id");
}

// Reads the whole session, changes one setting and writes it back, so the other settings survive.
// The change is made in the engine directly, past the application. A failed ASSERT here leaves
// this helper but not the test that called it.
void setSessionPost(AppWithStandin& app, const std::string& session, const std::string& postID) {
  auto d = app.engine().sessions().Detail(session);
  ASSERT_TRUE(d);
  (*d)["settings"]["post_processor_id"] = postID;
  ASSERT_TRUE(app.engine().sessions().Update(session, *d));
}

// The source is built from the id, so a test that knows the id can work out the exact text the
// engine should receive, as CustomPostProcessorOfTheSession does.
void saveShopPost(AppWithStandin& app, const std::string& id) {
  vexoapi::LuaPostMetadata meta;
  auto saved = app.shopConfig()->SaveCustomPostProcessor(id, "post = { id = \"" + id + "\" }\n", true, meta);
  ASSERT_TRUE(saved) << saved.error().message();
}

// ---- The stand-in's G-code switches through the engine client, both roads.

class StandinGCodeRoads : public ::testing::TestWithParam<bool> {};

// The parameter is the grpc switch of the application, and the name generator makes a failure show
// which road broke: false becomes HTTP and true becomes GRPC.
INSTANTIATE_TEST_SUITE_P(Roads, StandinGCodeRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("GRPC") : std::string("HTTP"); });

TEST_P(StandinGCodeRoads, PackModeOfAFlatPartGivesThreeTiles) {
  AppWithStandin app({.grpc = GetParam()});
  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = true;
  auto gen = app.client()->GenerateGCodeWithOptions(base::Ctx::Background(), kFlat, opts);
  ASSERT_TRUE(gen) << gen.error().message();
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), gen->GCodeID);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(rec->Files.has_value());
  ASSERT_EQ(rec->Files->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const vexoapi::GCodeFileDetail& f = (*rec->Files)[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.Name, "solid-1_Tile" + std::to_string(i + 1) + ".nc");
    // The marks join neighbouring tiles: a tile with one after it carries INDEX_REG, a tile with
    // one before it carries INDEX_ALIGN_REF. With three tiles, Tile1 has the first mark alone,
    // Tile2 has both and Tile3 has the second alone.
    EXPECT_EQ(f.GCode.find("INDEX_REG") != std::string::npos, i < 2) << f.GCode;
    EXPECT_EQ(f.GCode.find("INDEX_ALIGN_REF") != std::string::npos, i > 0) << f.GCode;
  }
}

TEST_P(StandinGCodeRoads, ArmedChuckJawBlockArrivesAsAPIError) {
  AppWithStandin app({.grpc = GetParam()});
  app.engine().gcode().ArmChuckJawBlock(kTube, {.status = 500, .message = "jaws ahead"});
  auto gen = app.client()->GenerateGCodeWithOptions(base::Ctx::Background(), kTube, {});
  ASSERT_FALSE(gen);
  // The error has to arrive as the typed APIError, since the code, the status and the collisions
  // checked below cannot be read from a plain message.
  const auto* e = base::As<vexoapi::APIError>(gen.error());
  ASSERT_NE(e, nullptr) << gen.error().message();
  EXPECT_EQ(e->Message, "jaws ahead");
  // Over gRPC the engine files every keep-out refusal under one class.
  EXPECT_EQ(e->Code, GetParam() ? "KEEP_OUT_COLLISION_BLOCKED" : "chuck_jaw_collision_blocked");
  // The armed status of 500 survives over HTTP but arrives as 409 over gRPC. The endpoint's own
  // status depends on this: 422 for the first, 409 for the second.
  EXPECT_EQ(e->StatusCode, GetParam() ? 409 : 500);
  ASSERT_EQ(e->KeepOutCollisions.size(), 2u);
  EXPECT_EQ(e->KeepOutCollisions[0].Kind, "chuck_jaw");
  EXPECT_TRUE(e->KeepOutCollisions[0].Blocked);
  // The gRPC form carries no flag of its own: every collision of a refusal blocks.
  EXPECT_EQ(e->KeepOutCollisions[1].Blocked, GetParam());
  ASSERT_TRUE(e->KeepOutCollisions[0].Suggestions.has_value());
  ASSERT_EQ(e->KeepOutCollisions[0].Suggestions->size(), 2u);
  EXPECT_EQ((*e->KeepOutCollisions[0].Suggestions)[1].Label, "Shift the part away from the chuck");
  EXPECT_EQ(e->KeepOutCollisions[1].Message, "end cut runs into the chuck jaw zone");
  // Both codes must be recognised as the same refusal, so callers need not know which road the
  // error came by.
  EXPECT_TRUE(server::isChuckJawBlocked(*e));

  // The block is still armed at this point. It is the override in the request that lets this
  // generation through.
  vexoapi::GenerateGCodeOptions override;
  override.OverrideChuckJawBlock = true;
  auto forced = app.client()->GenerateGCodeWithOptions(base::Ctx::Background(), kTube, override);
  EXPECT_TRUE(forced) << forced.error().message();
}

// ---- POST /process/{id}/gcode

TEST(GCodeEndpoint, RendersThePanelWithTheRecordsIdAndLineCount) {
  AppWithStandin app;
  auto res = postGCode(app, kTube, "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string id = attrOf(res->body, "data-gcode-id");
  ASSERT_FALSE(id.empty()) << res->body;
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
  ASSERT_TRUE(rec) << rec.error().message();
  // Guards the comparison below: with a count of zero on both sides the panel would match without
  // showing anything useful.
  EXPECT_GT(rec->LineCount, 0);
  EXPECT_NE(res->body.find("Lines: <strong>" + std::to_string(rec->LineCount) + "</strong>"), std::string::npos)
      << res->body;
  EXPECT_EQ(attrOf(res->body, "data-process-id"), kTube);
  // An empty form must send an empty object, with no switch spelled out as false.
  EXPECT_EQ(lastGenerateBody(app), "{}");
}

// Over gRPC the generation's reply carries the program: a run asks the
// engine nothing else before it answers, and its panel is the one the record
// gives on the HTTP road. The snapshot check and the record the panel's
// download wants come once the session's runs settle, one for a burst.
TEST(GCodeEndpoint, OverGRPCARunIsOneEngineCallAndItsChecksWaitForTheBurstToSettle) {
  AppWithStandin http;
  AppWithStandin grpc({.grpc = true});
  app::SettlingJobs& settling = grpc.server().sessions().afterProgramRuns();
  // An hour is far longer than the test runs, so the settled work happens when RunAllForTest is
  // called and not by itself. Without this, the zero counts after the loop would depend on timing.
  settling.SetDelayForTest(std::chrono::hours(1));
  auto calls = [&](const std::string& path) { return grpc.engine().controls().CallCount("POST", path); };
  const std::string kRecord = "/spindrake.v1.GCodeService/GetGCodeRecord";
  const std::string kSnapshot = "/spindrake.v1.SessionService/GetSessionSnapshot";
  const std::string kGenerate = "/spindrake.v1.GCodeService/GenerateGCode";

  struct Case {
    const char* session;
    const char* form;
  };
  // Four runs over two sessions: three of the tube and one of the flat part. The tube's last two
  // follow each other directly, and the flat part's run between them and the first shows that
  // sessions settle separately.
  const Case cases[] = {{kTube, ""}, {kFlat, "pack_mode=true"}, {kTube, ""}, {kTube, ""}};
  std::string panelID;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " " + c.form);
    auto want = postGCode(http, c.session, c.form);
    auto got = postGCode(grpc, c.session, c.form);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->status, 200) << got->body;
    const std::string wantID = attrOf(want->body, "data-gcode-id");
    const std::string gotID = attrOf(got->body, "data-gcode-id");
    ASSERT_FALSE(gotID.empty());
    // The two roads name the request apart, so the engine's ids may differ.
    EXPECT_EQ(std::regex_replace(got->body, std::regex(gotID), "ID"),
              std::regex_replace(want->body, std::regex(wantID), "ID"));
    // Ends up as the id of the tube's last run, the one whose record is expected to be kept once
    // the runs have settled.
    panelID = gotID;
  }
  // Four runs made four generation calls and nothing else; the record and snapshot calls are still
  // waiting for the runs to settle.
  EXPECT_EQ(calls(kGenerate), 4);
  EXPECT_EQ(calls(kRecord), 0);
  EXPECT_EQ(calls(kSnapshot), 0);

  // A program run that changed the session: the settled check stores it.
  auto store = testsupport::metaStoreOf(grpc.server());
  ASSERT_TRUE(store);
  // Reads the store anew on each call, and gives an empty string when there is no snapshot, so the
  // search for the new file name fails plainly instead of reading a missing value.
  auto stored = [&] {
    auto snap = store->GetSessionSnapshot(base::Ctx::Background(), kTube);
    return snap ? snap->SnapshotJSON : std::string();
  };
  auto detail = grpc.engine().sessions().Detail(kTube);
  ASSERT_TRUE(detail);
  (*detail)["original_filename"] = "after-the-run.step";
  // The session is changed inside the engine, past the application, so the new name can reach the
  // store through the settled check.
  ASSERT_TRUE(grpc.engine().sessions().Update(kTube, *detail));
  settling.RunAllForTest();
  EXPECT_EQ(calls(kSnapshot), 2);  // one per session, for the tube's three runs too
  EXPECT_NE(stored().find("after-the-run.step"), std::string::npos);
  // Two records for four runs: again one per session, not one per panel.
  EXPECT_EQ(calls(kRecord), 2);

  // The panel's download is the kept record: no engine call.
  auto rec = grpc.client()->GetGCodeRecord(base::Ctx(), panelID);
  ASSERT_TRUE(rec);
  // Counted after the direct fetch above, so that this fetch is not mistaken for one made by the
  // download.
  const int asked = calls(kRecord);
  auto c = grpc.Client();
  auto download = c.Get(("/gcode/" + panelID + "/download").c_str());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, rec->GCode);
  EXPECT_EQ(calls(kRecord), asked);

  // A run of a session deleted before its runs settle checks nothing after.
  ASSERT_FALSE(generate(grpc, kTube, "").empty());
  auto deleted = c.Delete("/process/fx-rect-tube");
  ASSERT_TRUE(deleted);
  ASSERT_LT(deleted->status, 300) << deleted->body;
  // The baseline is taken after the deletion, so snapshot calls that the deletion itself may make
  // do not count. The run above is still unsettled here, because the delay is an hour.
  const int snapshots = calls(kSnapshot);
  settling.RunAllForTest();
  EXPECT_EQ(calls(kSnapshot), snapshots);
}

TEST(GCodeEndpoint, ReadsItsInputsFromTheFormThenTheQuery) {
  AppWithStandin app;
  struct Case {
    const char* query;
    const char* form;
    const char* body;  // what the engine receives
  };
  // The switches do not read alike. For solid_id the form wins over the query. For pack_mode the
  // text "true" turns it on, and a "1" in the form does not hide a "true" in the query. The
  // overrides accept "1" as well as "true", but not "yes".
  const Case cases[] = {
      // "1" is no pack mode, but overrides the block.
      {"", "pack_mode=1&override_chuck_jaw_block=1", R"({"override_chuck_jaw_block":true})"},
      {"?pack_mode=true", "", R"({"pack_mode":true})"},
      {"?pack_mode=true", "pack_mode=1", R"({"pack_mode":true})"},
      {"?solid_id=from-query", "solid_id=solid-1", R"({"solid_id":"solid-1"})"},
      {"?solid_id=solid-1&override_steady_rest_pause=1", "",
       R"({"solid_id":"solid-1","override_steady_rest_pause":true})"},
      {"", "override_steady_rest_pause=true&override_chuck_jaw_block=yes", R"({"override_steady_rest_pause":true})"},
  };
  for (const Case& c : cases) {
    auto cl = app.Client();
    auto res = cl.Post((std::string("/process/fx-rect-tube/gcode") + c.query).c_str(), c.form,
                       "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.query << " " << c.form << " " << res->body;
    // Compared as text and not as parsed JSON, so the order of the fields and the absence of
    // switches that are off are checked too.
    EXPECT_EQ(lastGenerateBody(app), c.body) << c.query << " " << c.form;
  }
  // A multipart form counts as a form too.
  auto cl = app.Client();
  // The empty file name makes this an ordinary field of the multipart form and not an uploaded
  // file.
  httplib::MultipartFormDataItems items = {{"pack_mode", "true", "", ""}};
  auto res = cl.Post("/process/fx-rect-tube/gcode", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(lastGenerateBody(app), R"({"pack_mode":true})");
}

TEST(GCodeEndpoint, ChuckJawBlockReplies) {
  AppWithStandin app;
  const httplib::Headers jsonAccept = {{"Accept", "application/json"}};

  app.engine().gcode().ArmChuckJawBlock(kTube, {.status = 500, .message = "  Jaws <ahead> & near  "});
  auto asJSON = postGCode(app, kTube, "", jsonAccept);
  ASSERT_TRUE(asJSON);
  // The engine's 500 is turned into 422: a refusal the user can act on is not reported as a server
  // error.
  EXPECT_EQ(asJSON->status, 422);
  EXPECT_EQ(asJSON->get_header_value("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(asJSON->body.ends_with("}\n")) << asJSON->body;
  EXPECT_TRUE(asJSON->body.starts_with(
      R"({"blocked":true,"code":"chuck_jaw_collision_blocked","error":"Jaws \u003cahead\u003e \u0026 near","keep_out_collisions":[{)"))
      << asJSON->body;
  auto parsed = base::ParseJSON(asJSON->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 4u);
  ASSERT_EQ((*parsed)["keep_out_collisions"].size(), 2u);
  EXPECT_EQ((*parsed)["keep_out_collisions"][0]["kind"], "chuck_jaw");

  auto asText = postGCode(app, kTube, "");
  ASSERT_TRUE(asText);
  EXPECT_EQ(asText->status, 422);
  // The plain text is the trimmed message followed by one line per suggestion, each starting with
  // a dash and a space.
  EXPECT_EQ(asText->body, "Jaws <ahead> & near\n- Shift the part away from the chuck\n- Add 40 mm of stock\n");
  EXPECT_NE(app.server().diagLog().Format().find(server::kChuckJawBlockedTag), std::string::npos);

  // A 4xx refusal keeps its status: 409 is a block here, not the thickness question.
  app.engine().gcode().ArmChuckJawBlock(kTube, {.status = 409, .message = "jaws"});
  auto conflict = postGCode(app, kTube, "", jsonAccept);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_TRUE(conflict->body.starts_with(R"({"blocked":true,)")) << conflict->body;

  // The override goes through.
  auto forced = postGCode(app, kTube, "override_chuck_jaw_block=true");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 200) << forced->body;
  // Disarmed so that the refusals below come from the prepared answers alone.
  app.engine().gcode().DisarmChuckJawBlock(kTube);

  // No message and no collisions: the default sentence, null collisions; JSON
  // asked for among other types, or by the request's own Content-Type.
  for (const httplib::Headers& h :
       {httplib::Headers{{"Accept", "text/html, application/json;q=0.9"}}, httplib::Headers{}}) {
    // A message of blanks counts as no message, which brings in the default sentence. The reply
    // has no collision list either, and that shows as null and not as an empty array.
    answerNextGeneration(app, 500, {{"error", "   "}, {"code", "chuck_jaw_collision_blocked"}});
    auto cl = app.Client();
    // An empty header set selects the second way of asking for JSON: the body is sent as
    // application/json with no Accept header for it. The other case posts an ordinary form and
    // names JSON second in its Accept list.
    auto res = h.empty() ? cl.Post("/process/fx-rect-tube/gcode", "{}", "application/json")
                         : cl.Post("/process/fx-rect-tube/gcode", h, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->body,
              "{\"blocked\":true,\"code\":\"chuck_jaw_collision_blocked\",\"error\":\"Chuck Jaw Collision: G-code "
              "export blocked to prevent torch collision with chuck jaws.\",\"keep_out_collisions\":null}\n");
  }
}

TEST(GCodeEndpoint, OtherRefusals) {
  AppWithStandin app;
  struct Case {
    int engineStatus;
    Json engineBody;
    int status;
    std::string body;
  };
  // Three refusals end as 409 or keep their status for different reasons. The thickness code
  // replaces the engine's message with a fixed question, a blocked roller collision keeps its own
  // message, and errors without a code pass through with status and message unchanged. The message
  // gets a line break at the end in each case.
  const Case cases[] = {
      {409, {{"error", "thickness unconfirmed"}, {"code", "THICKNESS_CONFIRMATION_REQUIRED"}}, 409,
       std::string(server::kThicknessConfirmText) + "\n"},
      // A blocked collision of any kind blocks.
      {409,
       {{"error", "roller zone"},
        {"code", "KEEP_OUT_COLLISION"},
        {"keep_out_collisions", {{{"kind", "roller"}, {"blocked", true}}}}},
       409, "roller zone\n"},
      {400, {{"error", "solid not found: x"}}, 400, "solid not found: x\n"},
      {503, {{"error", "busy"}}, 503, "busy\n"},
  };
  for (const Case& c : cases) {
    // One answer is prepared per request and used up by it, so the cases do not run into each
    // other.
    answerNextGeneration(app, c.engineStatus, c.engineBody);
    auto res = postGCode(app, kTube, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.engineBody.dump();
    EXPECT_EQ(res->body, c.body) << c.engineBody.dump();
  }
}

TEST(GCodeEndpoint, CustomPostProcessorOfTheSession) {
  AppWithStandin app;
  saveShopPost(app, "shop_post");

  setSessionPost(app, kTube, "shop_post");
  auto ok = postGCode(app, kTube, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto body = base::ParseJSON(lastGenerateBody(app));
  ASSERT_TRUE(body);
  // Both the id and the source are sent, so the engine gets the shop's program text with the
  // request.
  EXPECT_EQ(body->value("custom_post_id", ""), "shop_post");
  EXPECT_EQ(body->value("custom_post_source", ""), "post = { id = \"shop_post\" }\n");

  // This id was not saved in the shop's configuration, so it cannot be resolved.
  setSessionPost(app, kTube, "gone_post");
  const int before = app.engine().controls().CallCount("POST", kTubeGen);
  auto missing = postGCode(app, kTube, "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404) << missing->body;
  EXPECT_NE(missing->body.find("gone_post"), std::string::npos) << missing->body;
  // The unchanged count shows that the request stops before the engine is asked; a program from
  // another post would be worse than none.
  EXPECT_EQ(app.engine().controls().CallCount("POST", kTubeGen), before);
  EXPECT_NE(app.server().diagLog().Format().find("gcode:resolve_custom_post"), std::string::npos);

  auto c = app.Client();
  // The pack archive needs the same post, so it fails in the same way, but it logs under its own
  // tag. That lets the log tell which of the two routes failed.
  auto pack = c.Get("/process/fx-rect-tube/pack/download.zip");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->status, 404) << pack->body;
  EXPECT_NE(app.server().diagLog().Format().find("pack_zip:resolve_custom_post"), std::string::npos);
}

TEST(GCodeEndpoint, SecondRequestCancelsTheFirst) {
  AppWithStandin app({.grpc = true});
  // Holds one generation: the first request waits in the engine, while the second one finds no
  // hold left and can finish.
  app.engine().gcode().Hold(kTube, 1);
  int firstStatus = -1;
  std::string firstBody = "<unset>";
  std::string firstSuperseded;
  // The thread writes its results into locals of the test. They are read after the join below,
  // which is what makes them visible here without a lock.
  std::thread a([&] {
    if (auto r = postGCode(app, kTube, "")) {
      firstStatus = r->status;
      firstBody = r->body;
      firstSuperseded = r->get_header_value("X-Program-Superseded");
    }
  });
  // Waits until the first run has really reached the engine, for about ten seconds at most (1000
  // rounds of 10 ms). A second request sent earlier might arrive first and turn the roles round.
  for (int i = 0; i < 1000 && app.engine().gcode().WaitingCount(kTube) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(app.engine().gcode().WaitingCount(kTube), 1);

  auto second = postGCode(app, kTube, "");
  a.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_FALSE(attrOf(second->body, "data-gcode-id").empty()) << second->body;
  // Being replaced is not an error for the page: the first request gets 200 with an empty body,
  // and the header tells this apart from a real result.
  EXPECT_EQ(firstStatus, 200);
  EXPECT_EQ(firstBody, "");
  // Said so the page can ask again if the newer run was not its own.
  EXPECT_EQ(firstSuperseded, "true");
  EXPECT_FALSE(second->has_header("X-Program-Superseded"));
  EXPECT_EQ(app.engine().gcode().CancelledCount(kTube), 1);
  // A finished run leaves nothing pending behind.
  EXPECT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 0u);
}

// A browser that leaves while the engine generates (it closes its
// connection) ends the generation: a program's and the pack archive's,
// on both roads.
TEST(GCodeEndpoint, ClosingTheConnectionCancelsTheGeneration) {
  // The requests are written out by hand and sent over a plain socket, because the test has to
  // drop the connection while the answer is still pending. Content-Length: 0 tells the server that
  // the POST is complete and that it need not wait for a body.
  struct Case {
    const char* name;
    bool grpc;
    std::string request;
  };
  const std::string program = "POST /process/" + std::string(kTube) +
                              "/gcode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
  const std::string archive =
      "GET /process/" + std::string(kTube) + "/pack/download.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<Case> cases = {{"program over HTTP", false, program},
                                   {"program over gRPC", true, program},
                                   {"pack archive over HTTP", false, archive},
                                   {"pack archive over gRPC", true, archive}};
  for (const Case& c : cases) {
    // A new application for each case, so the waiting and cancelled counts start from zero.
    AppWithStandin app({.grpc = c.grpc});
    auto& gcode = app.engine().gcode();
    gcode.Hold(kTube, 1);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port and address go into the structure in network byte order, hence htons here and htonl
    // above.
    addr.sin_port = htons(static_cast<uint16_t>(app.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    // MSG_NOSIGNAL turns a connection closed by the other side into an error of send; otherwise
    // SIGPIPE could end the whole test program.
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    for (int i = 0; i < 1000 && gcode.WaitingCount(kTube) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The connection may be closed once the engine is holding the run. Closed earlier, it would
    // test a request that had not started generating.
    ASSERT_EQ(gcode.WaitingCount(kTube), 1) << c.name << ": the generation is held";
    ::close(fd);
    const auto closed = std::chrono::steady_clock::now();
    // The loop waits up to five seconds although the limit checked below is one. A cancel that
    // comes late then fails on its time, and one that does not come fails on its count.
    while (gcode.CancelledCount(kTube) == 0 && std::chrono::steady_clock::now() - closed < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(gcode.CancelledCount(kTube), 1) << c.name;
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    // The application clears its own entry separately from the engine noticing the cancel, so this
    // is waited for on its own, for about five seconds at most.
    for (int i = 0; i < 500 && app.server().sessions().facts().PendingGenerationsForTest() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 0u) << c.name;
  }
}

TEST(GCodeEndpoint, ChuckJawBlockOverGRPC) {
  AppWithStandin app({.grpc = true});
  app.engine().gcode().ArmChuckJawBlock(kTube, {.status = 500, .message = "jaws"});
  auto res = postGCode(app, kTube, "");
  ASSERT_TRUE(res);
  // Over HTTP the same armed block gives 422. Over gRPC the error already arrives as 409, and a
  // 4xx status is kept.
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "jaws\n- Shift the part away from the chuck\n- Add 40 mm of stock\n");
}

// ---- Downloads

TEST(GCodeDownloads, TiledRecordAsArchiveWithGuide) {
  AppWithStandin app;
  const std::string id = generate(app, kFlat, "pack_mode=true");
  ASSERT_FALSE(id.empty());
  auto c = app.Client();
  // A record with several files is sent as an archive with or without the zip switch, so both
  // queries have to give the same entries.
  for (const char* query : {"?zip=true", ""}) {
    auto res = c.Get(("/gcode/" + id + "/download" + query).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + id + "_packs.zip\"; filename*=UTF-8''" + id + "_packs.zip");
    // The tiles keep the order of the record and the guide comes last.
    EXPECT_EQ(entryNames(res->body),
              (std::vector<std::string>{"solid-1_Tile1.nc", "solid-1_Tile2.nc", "solid-1_Tile3.nc", "HOWTO.md"}));
    const std::string guide = entry(res->body, "HOWTO.md");
    EXPECT_NE(guide.find("### 2. `solid-1_Tile2.nc`\n- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"),
              std::string::npos)
        << guide;
    EXPECT_NE(guide.find("  - `REG1` (Rear mark (P1)): `X=500.000 Y=140.000`\n"), std::string::npos) << guide;
  }
  auto one = c.Get(("/gcode/" + id + "/download?file=solid-1_Tile2.nc").c_str());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(one->get_header_value("Content-Disposition").starts_with("attachment; filename=\"solid-1_Tile2.nc\""));
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
  ASSERT_TRUE(rec && rec->Files);
  // Files counts from zero, so index 1 is Tile2, the name asked for above.
  EXPECT_EQ(one->body, (*rec->Files)[1].GCode);
}

TEST(GCodeDownloads, SingleProgramRecord) {
  AppWithStandin app;
  // A post whose header asks for % framing and no final line break.
  auto detail = app.engine().sessions().Detail(kTube);
  ASSERT_TRUE(detail);
  (*detail)["settings"]["post_processor_id"] = "simcnc";
  // Set before the generation, because the program is written with the post the session names at
  // that time.
  app.engine().sessions().Update(kTube, *detail);
  const std::string id = generate(app, kTube, "");
  ASSERT_FALSE(id.empty());
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
  ASSERT_TRUE(rec);
  auto c = app.Client();
  // The single-part record carries no files: its program under the id's name.
  for (const char* query : {"", "?zip=1", "?file=nope.nc"}) {
    auto res = c.Get(("/gcode/" + id + "/download" + query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << query;
    EXPECT_TRUE(res->get_header_value("Content-Disposition").starts_with("attachment; filename=\"" + id + ".gcode\""))
        << query;
    EXPECT_EQ(res->body, rec->GCode) << query;
    // The download is the post's bytes: no line break added after the last.
    EXPECT_TRUE(res->body.starts_with("%\n") && res->body.ends_with("\nM30\n%")) << query << "\n" << res->body;
  }
  auto zip = c.Get(("/gcode/" + id + "/download?zip=true").c_str());
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  // The archive is built from the record's files, and this record has none, so it opens correctly
  // and is empty. entryNames would record a failure if the bytes were no archive.
  EXPECT_TRUE(entryNames(zip->body).empty());

  auto missing = c.Get("/gcode/nope/download");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "gcode not found: nope\n");
}

// An id longer than any the engine hands out is the user's mistake, said
// plainly, on either road (over gRPC the engine's quoted answer would not
// even fit its transport).
TEST(GCodeDownloads, OverlongIdIsRefusedPlainly) {
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    auto c = app.Client();
    // 257 is the first length past the limit and 5000 is far beyond it; both get the same
    // sentence.
    for (std::size_t n : {257, 5000}) {
      auto res = c.Get(("/gcode/" + std::string(n, 'a') + "/download").c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << n << " grpc=" << grpc << ": " << res->body;
      EXPECT_EQ(res->body, "G-code id is too long (at most 256 characters)\n") << n;
    }
    // The refusal comes before the engine is asked for the record.
    EXPECT_EQ(app.engine().controls().CallCount("GET", "/v1/gcode/" + std::string(257, 'a')), 0);
    // 256 characters are still accepted. The id passes the length check and fails later, as an id
    // that does not exist, which fixes the limit exactly between 256 and 257.
    auto atLimit = c.Get(("/gcode/" + std::string(256, 'a') + "/download").c_str());
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->status, 404) << atLimit->body;
  }
}

TEST(GCodeDownloads, PackArchiveNamesUnnamedSticksByPosition) {
  AppWithStandin app;
  // The second and third files have no name. Their entries are numbered by place in the list,
  // starting at one, so the third becomes pack_stick_3.nc and not pack_stick_1.nc.
  answerNextGeneration(app, 201,
                       {{"gcode_id", "gp1"},
                        {"files",
                         {{{"name", "Stick_1.nc"}, {"gcode", "A\n"}},
                          {{"name", ""}, {"gcode", "B\n"}},
                          {{"name", ""}, {"gcode", "C\n"}}}}});
  auto c = app.Client();
  auto res = c.Get("/process/fx-rect-tube/pack/download.zip?override_chuck_jaw_block=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  EXPECT_TRUE(res->get_header_value("Content-Disposition").starts_with("attachment; filename=\"gp1_packs.zip\""));
  EXPECT_EQ(entryNames(res->body), (std::vector<std::string>{"Stick_1.nc", "pack_stick_2.nc", "pack_stick_3.nc"}));
  EXPECT_EQ(entry(res->body, "pack_stick_3.nc"), "C\n");
  // The address asked for the override alone; the pack route adds pack_mode itself.
  EXPECT_EQ(lastGenerateBody(app), R"({"pack_mode":true,"override_chuck_jaw_block":true})");
  // The download is no pending run of the session.
  EXPECT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 0u);

  // No files, no record, no id: one entry holding the (empty) raw program,
  // named after the session.
  answerNextGeneration(app, 201, {{"files", Json::array()}});
  // Asked without the override, so the archive kept from the request above does not answer and the
  // prepared reply is used.
  auto bare = c.Get("/process/fx-rect-tube/pack/download.zip");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->status, 200) << bare->body;
  EXPECT_TRUE(
      bare->get_header_value("Content-Disposition").starts_with("attachment; filename=\"fx-rect-tube_packs.zip\""));
  // With no files to pack, the raw program becomes the one entry. Its name is checked before its
  // content, because entry() also gives "" for bytes that are no archive.
  EXPECT_EQ(entryNames(bare->body), (std::vector<std::string>{"pack_stick_1.nc"}));
  EXPECT_EQ(entry(bare->body, "pack_stick_1.nc"), "");

  // Refusals are answered as the generation endpoint answers them (asked
  // with another override: the archive above is kept for its own).
  app.engine().gcode().ArmChuckJawBlock(kTube, {.status = 500, .message = "jaws"});
  // The steady rest override does not lift a chuck jaw block, so the refusal still comes through,
  // with the status and text of the generation endpoint.
  auto blocked = c.Get("/process/fx-rect-tube/pack/download.zip?override_steady_rest_pause=1");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 422);
  EXPECT_TRUE(blocked->body.starts_with("jaws\n- ")) << blocked->body;
}

// The engine's next answer for the record `id` is a program of its own.
void answerNextRecord(AppWithStandin& app, const std::string& id, const std::string& gcode) {
  // Takes the place of the engine's stored record for this id. The reply names the tube as its
  // session, as a real record of it would.
  standin::Fault f;
  f.method = "GET";
  f.path = "/v1/gcode/" + id;
  f.status = 200;
  f.body = base::DumpJSON({{"id", id}, {"process_id", kTube}, {"gcode", gcode}});
  app.engine().controls().AddFault(std::move(f));
}

// A program is fetched once and kept, but never past a change of its
// session: each change below is followed by an engine that now names a new
// program under the same id, and the download must be that one.
TEST(GCodeDownloads, KeptProgramsGoWhenTheirSessionChanges) {
  // One way for a session to change. The callback returns nothing, so that ASSERT can be used
  // inside it.
  struct Change {
    const char* name;
    std::function<void(AppWithStandin&, httplib::Client&)> make;
  };
  const Change changes[] = {
      {"settings edit",
       [](AppWithStandin&, httplib::Client& c) {
         auto r = c.Put("/process/fx-rect-tube/settings", R"({"kerf_width": 1.7})", "application/json");
         ASSERT_TRUE(r);
         ASSERT_EQ(r->status, 200) << r->body;
       }},
      {"new generation", [](AppWithStandin& app, httplib::Client&) { ASSERT_FALSE(generate(app, kTube, "").empty()); }},
      {"session deleted",
       [](AppWithStandin&, httplib::Client& c) {
         auto r = c.Delete("/process/fx-rect-tube");
         ASSERT_TRUE(r);
         ASSERT_LT(r->status, 300) << r->body;
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Each change gets its own application, so a program kept in one case cannot answer in the
    // next.
    AppWithStandin app;
    auto c = app.Client();
    const std::string id = generate(app, kTube, "");
    ASSERT_FALSE(id.empty());
    auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
    ASSERT_TRUE(rec);
    const std::string path = "/gcode/" + id + "/download";
    // Gives "<failed>" for a missing answer or a status other than 200, so a failed download
    // cannot pass for a program.
    auto download = [&] {
      auto r = c.Get(path.c_str());
      return r && r->status == 200 ? r->body : std::string("<failed>");
    };
    // The generation kept what its panel offers: no engine call to download it.
    const int asked = app.engine().controls().CallCount("GET", "/v1/gcode/" + id);
    EXPECT_EQ(download(), rec->GCode);
    EXPECT_EQ(download(), rec->GCode);
    // Two downloads without a call to the engine: both came from the copy kept at generation.
    EXPECT_EQ(app.engine().controls().CallCount("GET", "/v1/gcode/" + id), asked);

    // The pack archive is made once too, until the change.
    const std::string pack = "/process/fx-rect-tube/pack/download.zip";
    const int generations = app.engine().controls().CallCount("POST", kTubeGen);
    auto first = c.Get(pack.c_str());
    auto again = c.Get(pack.c_str());
    ASSERT_TRUE(first && again);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(again->body, first->body);
    // Two requests for the archive but one more generation, so the second was answered with the
    // kept archive.
    EXPECT_EQ(app.engine().controls().CallCount("POST", kTubeGen), generations + 1);

    // The engine now holds another program under the id; one fetched before
    // the change must not be what the download sends after it.
    const std::string renewed = std::string("G0 X1 ; after the ") + change.name + "\n";
    // Prepared before the change is made, because a new generation fetches its record at once and
    // has to meet the new program there.
    answerNextRecord(app, id, renewed);
    change.make(app, c);
    // (A new run takes the engine's answer itself: its panel offers it.)
    EXPECT_EQ(download(), renewed);
    EXPECT_EQ(download(), renewed);

    const int before = app.engine().controls().CallCount("POST", kTubeGen);
    auto after = c.Get(pack.c_str());
    ASSERT_TRUE(after);
    // The archive kept before the change may not be used after it, so exactly one more generation
    // is asked for. This holds for the deleted session too: the engine is asked and the request
    // then fails.
    EXPECT_EQ(app.engine().controls().CallCount("POST", kTubeGen), before + 1);
    if (std::string(change.name) == "session deleted") {
      EXPECT_NE(after->status, 200);
    }
  }
}

// A change of the shop's post-processors makes the pack archive again.
TEST(GCodeDownloads, PackArchiveFollowsTheShopsPostProcessors) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string pack = "/process/fx-rect-tube/pack/download.zip";
  // Returns nothing so that ASSERT works inside it. The archive itself is not compared; the test
  // looks at how often the engine was asked.
  auto fetch = [&] {
    auto r = c.Get(pack.c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  fetch();
  fetch();
  EXPECT_EQ(app.engine().controls().CallCount("POST", kTubeGen), 1);
  saveShopPost(app, "shop-post");
  setSessionPost(app, kTube, "shop-post");
  fetch();
  // Two requests before the change cost one generation, and the one after it costs the second.
  EXPECT_EQ(app.engine().controls().CallCount("POST", kTubeGen), 2);
  // A new call alone could still carry the old settings, so the request must name the new post.
  EXPECT_NE(lastGenerateBody(app).find("shop-post"), std::string::npos) << lastGenerateBody(app);
}

// Downloads are sent as a file server sends a file: an ETag the browser can
// ask again with (304), and byte ranges (206, 416 past the end).
TEST(GCodeDownloads, EntityTagsAndRanges) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string id = generate(app, kFlat, "pack_mode=true");
  ASSERT_FALSE(id.empty());
  // Covers three kinds of download: a record's archive, a single program and the pack archive. The
  // last path is wrapped in std::string so that the whole list has one element type.
  for (const std::string& path : {"/gcode/" + id + "/download", "/gcode/" + id + "/download?file=solid-1_Tile2.nc",
                                 std::string("/process/fx-rect-tube/pack/download.zip")}) {
    SCOPED_TRACE(path);
    auto whole = c.Get(path.c_str());
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    const std::string etag = whole->get_header_value("ETag");
    const std::string& body = whole->body;
    const std::string n = std::to_string(body.size());
    // An entity tag includes its quotation marks, and the cases below send it back with them.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    // Ensures that the first ten bytes are a real part of the body and that the last five exist.
    ASSERT_GT(body.size(), 10u);
    struct Case {
      std::string header, value;
      int status;
      std::string body, contentRange;
    };
    // A weak tag, a list of tags and * must match as well as the plain tag. For the ranges, take a
    // body of 100 bytes: "bytes=-5" gives 95-99/100, and "bytes=100-" starts one past the last
    // offset, 99, and so gets 416.
    const Case cases[] = {
        {"If-None-Match", etag, 304, "", ""},
        {"If-None-Match", "W/" + etag, 304, "", ""},
        {"If-None-Match", "\"other\", " + etag, 304, "", ""},
        {"If-None-Match", "*", 304, "", ""},
        {"If-None-Match", "\"other\"", 200, body, ""},
        {"Range", "bytes=0-9", 206, body.substr(0, 10), "bytes 0-9/" + n},
        {"Range", "bytes=-5", 206, body.substr(body.size() - 5), "bytes " + std::to_string(body.size() - 5) + "-" +
                                                                     std::to_string(body.size() - 1) + "/" + n},
        {"Range", "bytes=" + n + "-", 416, "", "bytes */" + n},
    };
    for (const Case& k : cases) {
      auto r = c.Get(path.c_str(), {{k.header, k.value}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status) << k.header << ": " << k.value;
      EXPECT_EQ(r->body, k.body) << k.header << ": " << k.value;
      // An absent header reads as an empty string, so the cases with "" also check that no
      // Content-Range was sent.
      EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange) << k.header << ": " << k.value;
      if (k.status == 304) {
        EXPECT_EQ(r->get_header_value("ETag"), etag);
      }
    }
  }
}

TEST(GCodeDownloads, HostileNamesAreSanitised) {
  AppWithStandin app;
  // The id tries to break out of a header with a quotation mark and a line break. The file names
  // try folders, quotes, a drive path, the guide's own name, a name differing in case, one too
  // long for the 16-bit length field of a zip entry, a non-ASCII letter and "..".
  answerNextGeneration(app, 201,
                       {{"gcode_id", "g\"1\r\nX-Evil: yes"},
                        {"files",
                         {{{"name", "../../evil_Tile1.nc"}, {"gcode", "A\n"}},
                          {{"name", "a\"b\r\n.nc"}, {"gcode", "B\n"}},
                          {{"name", "C:\\cnc\\HOWTO.md"}, {"gcode", "C\n"}},
                          {{"name", "evil_tile1.NC"}, {"gcode", "D\n"}},
                          {{"name", std::string(70000, 'n') + ".nc"}, {"gcode", "E\n"}},
                          {{"name", "Rohr \xc3\xbc.nc"}, {"gcode", "F\n"}},
                          {{"name", ".."}, {"gcode", "G\n"}}}}});
  auto c = app.Client();
  auto res = c.Get("/process/fx-rect-tube/pack/download.zip");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The line break in the id must not start a header of its own. Its quotation mark, CR, LF, colon
  // and space each become an underscore, which gives g_1__X-Evil__yes.
  EXPECT_FALSE(res->has_header("X-Evil"));
  // (This client percent-decodes header values, so only the plain name is
  // compared here; the encoded original is checked where the header is made.)
  EXPECT_TRUE(res->get_header_value("Content-Disposition")
                  .starts_with("attachment; filename=\"g_1__X-Evil__yes_packs.zip\"; filename*=UTF-8''"));
  // Each keeps its own name, less what could leave the archive's folder; a
  // name no archive can hold loses its entry only.
  EXPECT_EQ(entryNames(res->body),
            (std::vector<std::string>{".._.._evil_Tile1.nc", "a\"b__.nc", "C__cnc_HOWTO.md", "evil_tile1.NC",
                                      "Rohr \xc3\xbc.nc", "pack_stick_7.nc", "HOWTO.md"}));
  // The long fifth name lost its entry, yet ".." is still called pack_stick_7.nc: the number is
  // the place in the engine's list, not in the archive. The entries after the lost one keep their
  // own content, as this one shows.
  EXPECT_EQ(entry(res->body, "Rohr \xc3\xbc.nc"), "F\n");

  // A hostile id in the path of a record that is gone but whose raw program is there.
  const std::string id = "r\"1; filename=x.exe";
  standin::Fault raw;
  raw.method = "GET";
  // The id holds a quotation mark, a semicolon and a space, so it is escaped here just as in the
  // request below; otherwise the prepared answer would not match the path.
  raw.path = "/v1/gcode/" + base::PathEscape(id);
  raw.status = 200;
  raw.count = 2;  // the record fetch gets it first, as an answer it cannot read
  raw.body = "G0 X1\n";
  raw.content_type = "text/plain";
  app.engine().controls().AddFault(raw);
  auto text = c.Get(("/gcode/" + base::PathEscape(id) + "/download").c_str());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200) << text->body;
  // The text cannot be read as a record, so the download falls back to sending it as the raw
  // program.
  EXPECT_EQ(text->body, "G0 X1\n");
  EXPECT_TRUE(text->get_header_value("Content-Disposition").starts_with("attachment; filename=\"r_1__filename_x.exe.gcode\";"))
      << text->get_header_value("Content-Disposition");
}


// ---- The whole road: a model in, programs out.

TEST(GCodeEndToEnd, ModelToProgramAndArchive) {
  AppWithStandin app;
  const std::filesystem::path model = std::filesystem::path(SPINDRAKE_EXAMPLES_DIR) / "flat" / "bracket_plate.dxf";
  // Binary mode keeps the bytes unchanged, so the upload carries exactly what is in the file.
  std::ifstream in(model, std::ios::binary);
  ASSERT_TRUE(in) << model;
  // The parentheses round the first iterator matter: without them the line would declare a
  // function and not a string.
  const std::string dxf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto c = app.Client();
  httplib::MultipartFormDataItems form = {{"file", dxf, "bracket_plate.dxf", "application/dxf"}};
  auto uploaded = c.Post("/upload", form);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string session = attrOf(uploaded->body, "data-process-id");
  ASSERT_FALSE(session.empty()) << uploaded->body;

  bool done = false;
  // Processing goes on after the upload has been answered. This polls for about ten seconds at
  // most (200 rounds of 50 ms) and stops at once on a failed status, so a broken model does not
  // use up the whole wait.
  for (int i = 0; i < 200 && !done; ++i) {
    auto st = app.client()->GetProcessStatus(base::Ctx(), session);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(app::isFailedStatus(st->Status)) << st->Status;
    done = app::isCompletedStatus(st->Status);
    if (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(done);

  const std::string id = generate(app, session, "pack_mode=true");
  ASSERT_FALSE(id.empty());
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
  ASSERT_TRUE(rec && rec->Files);
  ASSERT_EQ(rec->Files->size(), 3u);
  // Collects the expected archive entries from the record itself, in its order, with the guide
  // added last. The names depend on the uploaded model, so they are not written out here.
  std::vector<std::string> names;
  for (const auto& f : *rec->Files) {
    EXPECT_NE(f.Name.find("_Tile"), std::string::npos) << f.Name;
    names.push_back(f.Name);
  }
  names.push_back("HOWTO.md");

  const std::string tile1 = (*rec->Files)[0].Name;
  auto program = c.Get(("/gcode/" + id + "/download?file=" + tile1).c_str());
  ASSERT_TRUE(program);
  ASSERT_EQ(program->status, 200);
  EXPECT_TRUE(program->get_header_value("Content-Disposition").starts_with("attachment; filename=\"" + tile1 + "\""));
  // Written by the default machine's post for this session.
  EXPECT_TRUE(program->body.starts_with("%\n(CSLab simCNC)\n")) << program->body;
  // The session id inside the program ties it to this upload and not to a prepared part.
  EXPECT_NE(program->body.find("(SPINDRAKE SIM " + session + ")\n"), std::string::npos) << program->body;
  EXPECT_NE(program->body.find("(INDEX_REG REG1 X=500.000 Y=140.000)\n"), std::string::npos) << program->body;
  // Framed by % lines, with no line break after the last: the post's bytes.
  EXPECT_TRUE(program->body.ends_with("\nM30\n%")) << program->body;

  auto zip = c.Get(("/gcode/" + id + "/download").c_str());
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200);
  EXPECT_TRUE(zip->get_header_value("Content-Disposition").starts_with("attachment; filename=\"" + id + "_packs.zip\""));
  EXPECT_EQ(entryNames(zip->body), names);
  // The same tile fetched alone and taken from the archive must have the same bytes, so packing
  // may not alter the program or add a final line break.
  EXPECT_EQ(entry(zip->body, tile1), program->body);
  EXPECT_TRUE(entry(zip->body, "HOWTO.md").starts_with("# Sheet Indexing & 2-Point G68 Alignment Guide\n"));
}

}  // namespace
}  // namespace spindrake
