// Parametric generation against the stand-in over both roads: exports come
// back as one ZIP of the files the engine wrote into our own temporary
// folder, which is gone when the call returns, whatever the outcome.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/zip.h"
#include "engine_standin/parametric_export.h"
#include "grpc_fixture.h"
#include "standin_fixture.h"
#include "vexoapi/parametric.h"

namespace spindrake::vexoapi::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Runs parametric generation over HTTP and gRPC and checks the download that comes back, as well
// as what is left on disk. For an export the client names a temporary folder of its own in the
// request, the engine writes there and answers with a manifest, and the client zips the listed
// files. The folder is gone once the call returns, so the tests learn its name from the recorded
// request and then check that it no longer exists. Other replies are passed through or turned into
// a file or session answer.
constexpr const char* kParametricGenerate = "/v1/parametric/generate";
// gRPC calls are recorded as POST under the full method name, so the same lookups and counters
// serve both roads.
constexpr const char* kGenerateRPC = "/spindrake.v1.ParametricService/GenerateParametric";
const base::Ctx kParametricBg = base::Ctx::Background();

// The output folder a recorded request named (HTTP body or gRPC message).
std::string OutputDirOf(const standin::RecordedRequest& r) {
  // parse throws on an empty or non-JSON body, so this helper may only be given a request that was
  // really recorded.
  Json j = Json::parse(r.body);
  // Recorded gRPC messages use the camel-case field name and HTTP bodies the snake-case one. If
  // neither is present the result is empty, which callers should rule out before testing the
  // folder.
  if (j.contains("outputDir")) {
    return j["outputDir"];
  }
  return j.value("output_dir", "");
}

// Names come back in archive order. If the archive does not open, the failure is recorded and the
// list stays empty, so the caller's comparison fails too instead of crashing.
std::vector<std::string> ZipNames(const std::string& bytes) {
  auto reader = base::ZipReader::OpenBytes(bytes);
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<std::string> names;
  if (reader) {
    for (const auto& e : reader->Entries()) {
      names.push_back(e.name);
    }
  }
  return names;
}

class ParametricHTTPTest : public StandinTest {};

TEST_F(ParametricHTTPTest, ExportComesBackAsOneZipAndTheFolderIsGone) {
  // The request asks for /etc, which must not reach the engine: the client puts its own folder in
  // that place, as the recorded request shows below.
  auto got = client_.GenerateParametric(base::Ctx(), R"({"export_only":true,"output_dir":"/etc","thickness_mm":3})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ContentType, "application/zip");
  EXPECT_EQ(got->ContentDisposition, "attachment; filename=\"batch.zip\"");
  EXPECT_EQ(ZipNames(got->Body), (std::vector<std::string>{"part_1.dxf", "part_2.dxf"}));
  auto reader = base::ZipReader::OpenBytes(got->Body).value();
  // The entry's content mentions its own name, so this also catches an archive that stores one
  // file's bytes under another's name.
  EXPECT_NE(reader.ReadAll("part_2.dxf").value().find("part_2.dxf"), std::string::npos);

  const std::string dir = OutputDirOf(Last("POST", kParametricGenerate));
  EXPECT_NE(dir, "/etc");
  // The prefix identifies the folder as one the client created, which is what entitles it to
  // delete the folder afterwards.
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("spindrake-export-")) << dir;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ParametricHTTPTest, HostileOrBrokenExportsFailAndStillLeaveNothingBehind) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A single bad entry fails the whole export, even after a good ok.dxf, so no partial archive is
  // returned. The name passwd.dxf is acceptable by itself and is caught only by the check that the
  // entry is a regular file, so both checks are needed. An empty list is an error too, not an
  // empty archive.
  const Case cases[] = {
      {R"({"export_only":true,"standin_files":["ok.dxf","../x"]})",
       R"(invalid parametric export filename "../x": must be a safe basename)"},
      {R"({"export_only":true,"standin_files":["ok.dxf"],"standin_links":["passwd.dxf"]})",
       R"(parametric export file "passwd.dxf" is not a regular file)"},
      {R"({"export_only":true,"standin_files":["/etc/passwd"]})",
       R"(invalid parametric export filename "/etc/passwd": must be a safe basename)"},
      {R"({"export_only":true,"standin_files":[]})", "parametric export manifest contains no files"},
  };
  for (const auto& c : cases) {
    auto got = client_.GenerateParametric(base::Ctx(), c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.error);
    const std::string dir = OutputDirOf(Last("POST", kParametricGenerate));
    // An empty path never exists, so without this assertion the next check would pass even if no
    // folder had been sent.
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir)) << c.body;
  }

  // The engine refuses: its status and body, and the folder is gone too.
  AnswerNext("POST", kParametricGenerate, 500, R"({"error":"geometry kernel crashed"})");
  // The folder is created before the engine is asked, so the refusal path has to remove it as
  // well.
  auto refused = client_.GenerateParametric(base::Ctx(), R"({"export_only":true})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorOf(refused.error()).StatusCode, 500);
  EXPECT_EQ(refused.error().message(), R"({"error":"geometry kernel crashed"})");
  EXPECT_FALSE(fs::exists(OutputDirOf(Last("POST", kParametricGenerate))));

  // A manifest the client did not ask for has no folder to read from.
  AnswerNext("POST", kParametricGenerate, 200, R"({"export_manifest":true,"files":["a.dxf"]})");
  auto unasked = client_.GenerateParametric(base::Ctx(), R"({"items":[]})");
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().message(), "parametric export manifest received without front-end-owned output_dir");
}

TEST_F(ParametricHTTPTest, OtherRequestsPassThroughAndRepliesComeBackAsSent) {
  // Byte for byte when there is nothing to change.
  const std::string body = R"({ "items" : [ {"w": 1e2} ], "open_in_pack": true })";
  // The odd spacing and the number 1e2 would both change if the client parsed and rewrote the
  // body, so an equal text proves it was left alone.
  auto session = client_.GenerateParametric(base::Ctx(), body);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(Last("POST", kParametricGenerate).body, body);
  EXPECT_EQ(session->ContentType, "application/json");
  EXPECT_EQ(Json::parse(session->Body)["open_pack"], true);
  EXPECT_TRUE(session->ContentDisposition.empty());

  // A folder named by the request is never passed on.
  ASSERT_TRUE(client_.GenerateParametric(base::Ctx(), R"({"output_dir":"/etc","export_only":false,"b":1})"));
  // Removing output_dir forces a rewrite, so here the body comes out compact with sorted keys.
  // With export_only false no folder of the client's own is put in.
  EXPECT_EQ(Last("POST", kParametricGenerate).body, R"({"b":1,"export_only":false})");

  // A binary reply keeps its bytes, type and file name; no archive is built around it.
  auto file = client_.GenerateParametric(base::Ctx(), R"({"standin_binary":true})");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->ContentType, "application/octet-stream");
  EXPECT_EQ(file->ContentDisposition, "attachment; filename=\"parts.dxf\"");
  EXPECT_EQ(file->Body, standin::kStandinBinaryFile);

  standin::Fault f;
  f.method = "POST";
  f.path = kParametricGenerate;
  f.status = 200;
  f.body = R"({"note":"not a manifest"})";
  // With no content type to go by, the client must still return the body. It is a JSON object
  // without the manifest flag, so it must not be taken for an export.
  f.content_type = "";
  engine_->controls().AddFault(std::move(f));
  auto untyped = client_.GenerateParametric(base::Ctx(), "{}");
  ASSERT_TRUE(untyped) << untyped.error().message();
  EXPECT_EQ(untyped->Body, R"({"note":"not a manifest"})");

  // Only a JSON boolean is accepted for export_only; the string "true" is an error and is not read
  // as yes or no.
  auto bad = client_.GenerateParametric(base::Ctx(), R"({"export_only":"true"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid export_only value: json: cannot unmarshal string into Go value of type bool");
}

class ParametricGRPCTest : public GRPCTest {
 protected:
  void SetUp() override {
    GRPCTest::SetUp();
    Attach();
  }
  // With no recorded call this gives a blank record whose body can't be parsed, so use it only
  // after a call that reached the engine.
  standin::RecordedRequest LastCall() const {
    return engine_->controls().LastRequest("POST", kGenerateRPC).value_or(standin::RecordedRequest{});
  }
};

TEST_F(ParametricGRPCTest, FileRepliesBecomeDownloads) {
  struct Case {
    // The optionals separate a reply field that was never set from one set to blanks, and the
    // table covers both for the file name.
    std::optional<std::string> content_type;
    std::optional<std::string> filename;
    const char* want_type;
    const char* want_disposition;
  };
  // Type and file name are trimmed. A name with a folder part, dir/parts.svg, is not used and is
  // replaced by one built from the request's mode, parametric_2d_batch.zip. A missing or blank
  // name yields no disposition at all, and a missing type becomes application/octet-stream.
  const Case cases[] = {
      {std::nullopt, "  parts.dxf  ", "application/octet-stream", "attachment; filename=\"parts.dxf\""},
      {" image/svg+xml ", "dir/parts.svg", "image/svg+xml", "attachment; filename=\"parametric_2d_batch.zip\""},
      {std::nullopt, std::nullopt, "application/octet-stream", ""},
      {std::nullopt, "   ", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    pb::GenerateParametricResponse reply;
    // Binary data takes precedence: the JSON and session id set next to it must leave no trace in
    // the result.
    reply.set_binary_data("0123456789");
    reply.set_response_json(R"({"ignored":true})");
    reply.set_session_id("ignored");
    if (c.content_type) {
      reply.set_content_type(*c.content_type);
    }
    if (c.filename) {
      reply.set_filename(*c.filename);
    }
    ReplyNext(kGenerateRPC, reply);
    // The blanks around the mode are removed before sending, which the recorded request confirms,
    // and the fallback file name uses the trimmed value too.
    auto got = client_.GenerateParametric(base::Ctx(), R"({"mode":" 2d ","items":[]})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Body, "0123456789");
    EXPECT_EQ(got->ContentType, c.want_type);
    EXPECT_EQ(got->ContentDisposition, c.want_disposition);
    EXPECT_EQ(Json::parse(LastCall().body)["mode"], "2d");
  }
  // No HTTP call may have been made, which shows that the replies above did not come over the
  // other road.
  EXPECT_EQ(engine_->controls().CallCount("POST", kParametricGenerate), 0);
}

TEST_F(ParametricGRPCTest, SessionRepliesAndExports) {
  auto session = client_.GenerateParametric(base::Ctx(), R"({"open_in_pack":true})");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->ContentType, "application/json");
  Json j = Json::parse(session->Body);
  ASSERT_TRUE(j["process_id"].is_string());
  // A session reply is rebuilt as JSON with the same id under process_id and session_id, so
  // callers of either road can read it alike.
  EXPECT_EQ(session->Body, R"({"open_pack":true,"process_id":")" + j["process_id"].get<std::string>() +
                               R"(","session_id":")" + j["process_id"].get<std::string>() + "\"}");
  // The id must belong to a session the engine holds live, not just be a well-formed string.
  EXPECT_EQ(engine_->sessions().State(j["process_id"]), standin::SessionState::kLive);

  // A blank session id with no other content is still a success: the body is empty and the type
  // stays JSON.
  pb::GenerateParametricResponse blank;
  blank.set_session_id("  ");
  ReplyNext(kGenerateRPC, blank);
  auto empty = client_.GenerateParametric(base::Ctx(), "{}");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Body, "");
  EXPECT_EQ(empty->ContentType, "application/json");

  auto zip = client_.GenerateParametric(base::Ctx(), R"({"export_only":true,"standin_archive_filename":"flat.zip"})");
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(zip->ContentType, "application/zip");
  EXPECT_EQ(zip->ContentDisposition, "attachment; filename=\"flat.zip\"");
  EXPECT_EQ(ZipNames(zip->Body), (std::vector<std::string>{"part_1.dxf", "part_2.dxf"}));
  // The folder rule is the same as over HTTP: one is named in the request and none remains after
  // the call.
  const std::string dir = OutputDirOf(LastCall());
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(fs::exists(dir));
  // The folder travels in its own field and in the request JSON alike.
  EXPECT_NE(Json::parse(LastCall().body)["requestJson"].get<std::string>(), "");

  // The JSON text stands for ..\x.dxf with one backslash, and the error quotes it with the
  // backslash escaped again. A backslash is refused like a slash, even where the file system
  // allows it in a name.
  auto hostile = client_.GenerateParametric(base::Ctx(), R"({"export_only":true,"standin_files":["..\\x.dxf"]})");
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(), R"(invalid parametric export filename "..\\x.dxf": must be a safe basename)");
  EXPECT_FALSE(fs::exists(OutputDirOf(LastCall())));
}

TEST_F(ParametricGRPCTest, MachineProfileThatDoesNotDecodeStopsTheCall) {
  const int before = Calls(kGenerateRPC);
  // The first two bodies put a number and a string where an object belongs; the third has the
  // right shape but a number for the name. Each must fail while decoding, so the call count stays
  // where it was.
  for (const char* body : {R"({"machine_config":42})", R"({"user_preferences":"metric"})",
                           R"({"machine_config":{"name":7}})"}) {
    auto got = client_.GenerateParametric(base::Ctx(), body);
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(got.error().message().starts_with("decode parametric ")) << got.error().message();
  }
  EXPECT_EQ(Calls(kGenerateRPC), before);

  auto with = client_.GenerateParametric(
      base::Ctx(),
      R"({"machine_config":{"id":"m1","name":"Shop rotary"},"user_preferences":{"material":"Mild Steel"},"machine_config_x":null})");
  ASSERT_TRUE(with) << with.error().message();
  // Both objects have to arrive as typed message fields, seen here under their camel-case names,
  // and not only inside the request JSON.
  Json sent = Json::parse(LastCall().body);
  EXPECT_TRUE(sent.contains("machineConfig")) << sent.dump();
  EXPECT_TRUE(sent.contains("userPreferences")) << sent.dump();

  // An explicit null counts as absent: it is no decoding error, and no empty machine profile is
  // sent in its place.
  ASSERT_TRUE(client_.GenerateParametric(base::Ctx(), R"({"machine_config":null})"));
  EXPECT_FALSE(Json::parse(LastCall().body).contains("machineConfig"));
}

TEST_F(ParametricGRPCTest, EngineFailureIsMappedWithoutRehydration) {
  // A working hydrator is attached on purpose, so that zero calls means the client chose not to
  // hydrate and not that it couldn't.
  GRPCTestHydrator hydrator(backend_.get());
  client_.Hydrator = hydrator.Func();
  // The gRPC status 9, failed precondition, comes with the engine's session-not-cached code, and
  // the caller sees it as a 410.
  FailNext(kGenerateRPC, 9, "session not cached",
           Json{{"code", "ENGINE_ERROR_CODE_SESSION_NOT_CACHED"}, {"message", "session not cached"}, {"sessionId", "s1"}});
  auto got = client_.GenerateParametric(base::Ctx(), R"({"export_only":true})");
  ASSERT_FALSE(got);
  EXPECT_EQ(APIErrorOf(got.error()).StatusCode, 410);
  EXPECT_EQ(hydrator.calls(), 0);
  // Generation is sent exactly once, without the hydrate-and-repeat that a pack update gets, and
  // the export folder is still removed.
  EXPECT_EQ(Calls(kGenerateRPC), 1);
  EXPECT_FALSE(fs::exists(OutputDirOf(LastCall())));
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
