// Session operations over HTTP against the in-process stand-in.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "standin_fixture.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi::testing {
namespace {

using base::Json;

class SessionsHTTPTest : public StandinTest {};

TEST_F(SessionsHTTPTest, CreateResolvesMachineFromSettingsAndSendsSnapshotWithoutDigest) {
  ProcessCreateRequest req;
  req.FileID = "file-1";
  req.FilePath = "/nonexistent/rect_part.step";
  // The digest and inline bytes are filled in so that their absence from the body below shows they
  // were dropped, not merely empty.
  req.FileSHA256 = std::string(64, 'a');
  req.InlineBytes = "never sent";
  req.Async = true;
  // MachineID stays unset, so the id has to come from the settings, and the padding has to be
  // trimmed before the catalogue id can match.
  req.Settings["machine_id"] = Json("  mach_simcnc_default  ");
  auto resp = client_.CreateProcessWithRequest(base::Ctx(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_FALSE(resp->ProcessID.empty());
  EXPECT_EQ(resp->Status, "processing");  // answered 202

  auto body = base::ParseJSON(Last("POST", "/v1/process").body).value();
  EXPECT_FALSE(body.contains("file_sha256"));
  EXPECT_FALSE(body.contains("inline_bytes"));
  auto want = DefaultBuiltInMachineConfig("mach_simcnc_default").value();
  EXPECT_EQ(body["machine_id"], want.ID);
  ASSERT_TRUE(body["machine_config"].is_object());
  // Both sides are parsed before comparing, so spacing in the marshalled snapshot does not matter.
  auto snap = base::ParseJSON(MarshalMachineConfigSnapshotProtoJSON(&want).value()).value();
  EXPECT_EQ(body["machine_config"], snap);
  // Fields the request left unset still travel with explicit values. A missing key would read as
  // null here, which equals neither {} nor false.
  EXPECT_EQ(body["user_preferences"], Json::object());
  EXPECT_EQ(body["generate_gcode"], false);
  EXPECT_EQ(body["async"], true);
  // Keys in the engine's order.
  std::string raw = Last("POST", "/v1/process").body;
  // Order is checked on the raw text, since a parsed object need not keep it. find returns npos,
  // the largest size, for a missing key, so the left-hand key must be present for the comparison
  // to hold.
  EXPECT_LT(raw.find("\"file_id\""), raw.find("\"file_path\""));
  EXPECT_LT(raw.find("\"machine_config\""), raw.find("\"settings\""));
  EXPECT_LT(raw.find("\"generate_gcode\""), raw.find("\"user_preferences\""));
}

TEST_F(SessionsHTTPTest, CreateWithUnknownMachineUsesCatalogueDefaultAndReportsEngineRefusal) {
  ProcessCreateRequest req;
  req.FileID = "f";
  req.MachineID = "no-such-machine";
  ASSERT_TRUE(client_.CreateProcessWithRequest(base::Ctx(), req).has_value());
  auto body = base::ParseJSON(Last("POST", "/v1/process").body).value();
  EXPECT_EQ(body["machine_id"], "no-such-machine");  // the request's id is sent as given
  // The id and the configuration can disagree: the unknown id goes out untouched while the
  // snapshot is the one the catalogue gives for an empty id.
  EXPECT_EQ(body["machine_config"]["id"], DefaultBuiltInMachineConfig("").value().ID);

  // Queued after the first create has been answered, so the refusal meets the second one.
  AnswerNext("POST", "/v1/process", 422, R"({"error":"bad model","code":"INVALID"})");
  auto failed = client_.CreateProcess(base::Ctx(), "f", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(APIErrorOf(failed.error()).StatusCode, 422);
  // The message is the text of the "error" field alone, not the whole body.
  EXPECT_EQ(failed.error().message(), "bad model");
}

TEST_F(SessionsHTTPTest, StatusAdvancesAndWaitProcessFinishes) {
  // Set before the session is created. The 400 ms leave room for the first status read to see
  // "processing" before the wait begins.
  engine_->sessions().SetProcessingTime(std::chrono::milliseconds(400));
  auto created = client_.CreateProcessAsync(base::Ctx(), "up-1", false);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto first = client_.GetProcessStatus(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Status, "processing");
  auto done = client_.WaitProcess(base::Ctx::Background(), created->ProcessID);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Status, "completed");
  // The direct status read above accounts for one call, so a count over 1 shows that WaitProcess
  // polled as well.
  EXPECT_GT(Calls("GET", "/v1/process/" + created->ProcessID + "/status"), 1);
}

TEST_F(SessionsHTTPTest, WaitProcessOnFinishedSessionPollsOnce) {
  auto done = client_.WaitProcess(base::Ctx::Background(), "fx-round-tube");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The first reply already reports a finished session, so the wait must return without a second
  // poll.
  EXPECT_EQ(Calls("GET", "/v1/process/fx-round-tube/status"), 1);
}

TEST_F(SessionsHTTPTest, StatusRefusalCarriesTheEngineStatus) {
  auto r = client_.GetProcessStatus(base::Ctx(), "nope");
  ASSERT_FALSE(r.has_value());
  const APIError* api = base::As<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);
  // A status refusal puts a prefix with the code before the raw JSON body, unlike a create
  // refusal, whose message is just the engine's error text.
  EXPECT_TRUE(r.error().message().starts_with("status error (404): {")) << r.error().message();
}

TEST_F(SessionsHTTPTest, DetailWithAndWithoutPreview) {
  auto full = client_.GetProcessDetail(base::Ctx(), "fx-round-tube");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  // The full detail is asked for by sending no parameter at all; only the lean call adds a query.
  EXPECT_EQ(Last("GET", "/v1/process/fx-round-tube").query, "");
  auto lean = client_.GetProcessDetailWithoutPreview(base::Ctx(), "fx-round-tube");
  ASSERT_TRUE(lean.has_value()) << lean.error().message();
  EXPECT_EQ(Last("GET", "/v1/process/fx-round-tube").query, "include_preview=false");
  // Guards the index below: without a first solid there would be nothing to inspect for a preview.
  ASSERT_TRUE(lean->Solids && !lean->Solids->empty());
  EXPECT_FALSE((*lean->Solids)[0].CutPreview.has_value());

  auto missing = client_.GetProcessDetail(base::Ctx(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
}

TEST_F(SessionsHTTPTest, UnchangedDetailIsDecodedOnceAndGoesWithItsSession) {
  auto first = client_.getSharedProcessDetail(base::Ctx(), "fx-round-tube", true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = client_.getSharedProcessDetail(base::Ctx(), "fx-round-tube", true);
  ASSERT_TRUE(again.has_value());
  // Equal pointers mean the second call handed out the object decoded by the first, not an equal
  // copy.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(Calls("GET", "/v1/process/fx-round-tube"), 2);  // the engine is still asked each time

  // A change at the engine gives a new reply, decoded afresh.
  ASSERT_TRUE(client_.UpdateSettings(base::Ctx(), "fx-round-tube", SettingsMap{{"kerf", Json(1.7)}}).has_value());
  auto changed = client_.getSharedProcessDetail(base::Ctx(), "fx-round-tube", true);
  ASSERT_TRUE(changed.has_value());
  // The first result is still held, so its address cannot have been reused and a different pointer
  // really means a new object.
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ((*changed)->Settings.value("kerf", 0.0), 1.7);

  // Checked before the delete, so that the zero afterwards shows entries being removed and not a
  // cache that was never filled.
  ASSERT_GT(client_.detailCache->size(), 0u);
  ASSERT_TRUE(client_.DeleteEngineSession(base::Ctx(), "fx-round-tube").has_value());
  EXPECT_EQ(client_.detailCache->size(), 0u);
}

TEST_F(SessionsHTTPTest, SettingsCatalogueAndUpdate) {
  auto cat = client_.GetSettings(base::Ctx());
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  EXPECT_EQ(cat->Presets.size(), 2u);
  ASSERT_TRUE(cat->ActivePreset.has_value());
  EXPECT_EQ(cat->Amperages, (std::vector<std::string>{"45", "65"}));

  auto cfg = DefaultBuiltInMachineConfig("").value();
  // A settings value may be a typed machine configuration or plain JSON. The typed one must reach
  // the wire in the same snapshot form that create uses.
  SettingsMap typed{{"machine_config", cfg}, {"kerf", Json(1.2)}};
  auto updated = client_.UpdateSettings(base::Ctx(), "fx-round-tube", typed);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(base::ParseJSON(*updated)->is_object());
  auto sent = base::ParseJSON(Last("PUT", "/v1/process/fx-round-tube/settings").body).value();
  EXPECT_EQ(sent["machine_config"], base::ParseJSON(MarshalMachineConfigSnapshotProtoJSON(&cfg).value()).value());
  EXPECT_EQ(sent["kerf"], 1.2);

  // A machine_config given as plain JSON is forwarded unchanged, even with a key such as
  // "whatever".
  Json plain = {{"id", "x"}, {"whatever", 1}};
  ASSERT_TRUE(client_.UpdateSettings(base::Ctx(), "fx-round-tube", SettingsMap{{"machine_config", plain}}).has_value());
  sent = base::ParseJSON(Last("PUT", "/v1/process/fx-round-tube/settings").body).value();
  EXPECT_EQ(sent["machine_config"], plain);

  // The error text comes from the "error" field when the body is JSON that has one; otherwise the
  // body itself becomes the message.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {{R"({"error":"thickness required"})", "thickness required"}, {"not json", "not json"}};
  for (const auto& c : cases) {
    AnswerNext("PUT", "/v1/process/fx-round-tube/settings", 400, c.body);
    // An empty settings map still makes a request, or the queued 400 could not come back.
    auto r = client_.UpdateSettings(base::Ctx(), "fx-round-tube", SettingsMap{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(APIErrorOf(r.error()).StatusCode, 400);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(SessionsHTTPTest, CADBytesOfCreatedSession) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("sess-http-cad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "part.step").string();
  // The file is written before the create call names its path, and its bytes must later come back
  // unchanged through the session.
  ASSERT_TRUE(base::WriteFileAtomic(path, "ISO-10303-21;\nEND;\n").has_value());
  ProcessCreateRequest req;
  req.FileID = "f";
  req.FilePath = path;
  auto created = client_.CreateProcessWithRequest(base::Ctx(), req);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto bytes = client_.GetProcessCADBytes(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, "ISO-10303-21;\nEND;\n");
  std::filesystem::remove_all(dir);
}

TEST_F(SessionsHTTPTest, SnapshotHydrateEvict) {
  const base::Ctx bg = base::Ctx::Background();
  // The padded id must be trimmed to find the session. The snapshot is kept because the deletes
  // below remove what it describes.
  auto snap = client_.GetSessionSnapshot(bg, " fx-rect-tube ");
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  ASSERT_TRUE(client_.DeleteEngineSession(bg, "fx-rect-tube").has_value());
  // Gone already: 410 and 404 count as success too.
  ASSERT_TRUE(client_.DeleteEngineSession(bg, "fx-rect-tube").has_value());
  // Evicting an id the engine never had still reports true: the session is absent afterwards,
  // which is what was asked.
  auto evicted = client_.EvictSession(bg, "never-existed");
  ASSERT_TRUE(evicted.has_value()) << evicted.error().message();
  EXPECT_TRUE(*evicted);

  auto hydrated = client_.HydrateSession(bg, "  " + *snap + "\n");
  ASSERT_TRUE(hydrated.has_value()) << hydrated.error().message();
  EXPECT_EQ(hydrated->ProcessID, "fx-rect-tube");
  // The padding added around the snapshot is stripped, and the rest goes out byte for byte.
  EXPECT_EQ(Last("POST", "/v1/process/hydrate").body, *snap);

  EXPECT_EQ(client_.GetSessionSnapshot(bg, " ").error().message(), "process_id is required");
  EXPECT_EQ(client_.DeleteEngineSession(bg, "").error().message(), "process_id is required");
  EXPECT_EQ(client_.HydrateSession(bg, " \n").error().message(), "snapshot_json is required for hydration");

  // A 200 reply is not enough: an empty body and a broken one are both refused with the same
  // message, so neither can be stored as a snapshot.
  for (std::string bad : {"", "{not json"}) {
    AnswerNext("GET", "/v1/process/fx-rect-tube/snapshot", 200, bad);
    auto r = client_.GetSessionSnapshot(bg, "fx-rect-tube");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "session snapshot \"fx-rect-tube\" returned invalid JSON");
  }
}

TEST_F(SessionsHTTPTest, HydrateAnsweredNotCachedIsNotHydratedAgain) {
  AnswerNext("POST", "/v1/process/hydrate", 410,
             R"({"error":"session not cached","error_type":"ENGINE_SESSION_NOT_CACHED"})");
  auto r = client_.HydrateSession(base::Ctx::Background(), R"({"process_id":"fx-round-tube"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsSessionNotCachedError(r.error()));
  // Recovery must not apply to the hydrate call itself. Otherwise a "not cached" answer to
  // hydration would start another hydration, and the two could go round without end.
  EXPECT_EQ(hydrator_->calls(), 0);
}

// A hydrator built on the client's own snapshot and hydrate operations
// restores an evicted session, and the original call then succeeds.
TEST_F(SessionsHTTPTest, EvictedSessionIsRestoredThroughSnapshotAndHydrate) {
  const base::Ctx bg = base::Ctx::Background();
  // Taken while the session still exists, since the hydrator below has nothing else to restore
  // from.
  auto snap = client_.GetSessionSnapshot(bg, "fx-bent-tube");
  ASSERT_TRUE(snap.has_value());
  int hydrations = 0;
  // The lambda holds the snapshot and the counter by reference, so it may be called only while
  // this test body is running.
  client_.Hydrator = [&](const base::Ctx& ctx, const std::string& id) -> base::Status {
    ++hydrations;
    EXPECT_EQ(id, "fx-bent-tube");
    auto h = client_.HydrateSession(ctx, *snap);
    if (!h) {
      return base::Fail(h.error());
    }
    return {};
  };
  // Evicts at the engine, behind the client's back, so the client learns of it from the refusal of
  // its next call.
  ASSERT_TRUE(engine_->sessions().Evict("fx-bent-tube"));
  auto detail = client_.GetProcessDetail(base::Ctx(), "fx-bent-tube");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->ProcessID, "fx-bent-tube");
  EXPECT_EQ(hydrations, 1);

  ASSERT_TRUE(engine_->sessions().Evict("fx-bent-tube"));
  auto again = client_.GetSessionSnapshot(bg, "fx-bent-tube");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The counter runs on from the first recovery: one hydration for the detail call and one for the
  // snapshot call.
  EXPECT_EQ(hydrations, 2);
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
