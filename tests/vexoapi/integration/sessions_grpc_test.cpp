// Session operations over gRPC against the in-process stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "grpc_fixture.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi::testing {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr const char* kCreate = "/spindrake.v1.SessionService/CreateSession";
constexpr const char* kSessionsHydrate = "/spindrake.v1.SessionService/HydrateSession";

class SessionsGRPCTest : public GRPCTest {
 protected:
  // The base fixture is set up before Attach runs; TearDown goes the other way and calls the base
  // last.
  void SetUp() override {
    GRPCTest::SetUp();
    Attach();
  }

  template <class M>
  M LastRequest(const std::string& method) {
    // The recorded body is JSON and is parsed back into the message type the caller names. If the
    // method wasn't called, the failure is noted and an empty message returned, so the test goes
    // on without reading a missing record.
    auto r = engine_->controls().LastRequest("POST", method);
    EXPECT_TRUE(r.has_value()) << method << " was not called";
    M msg;
    if (r) {
      EXPECT_TRUE(UnmarshalProtoJSON(r->body, &msg).has_value());
    }
    return msg;
  }

  // A directory removed at the end of the test.
  fs::path TempDir() {
    // The process id keeps parallel runs apart, and the number of directories so far keeps those
    // of one test apart: the first ends in "-0", the next in "-1".
    auto p = fs::temp_directory_path() / ("sess-grpc-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(dirs_.size()));
    fs::create_directories(p);
    dirs_.push_back(p);
    return p;
  }

  // Runs even when an assertion ended the test early, so the directories don't pile up. A path
  // that is already gone does no harm, as remove_all just returns zero.
  void TearDown() override {
    for (const auto& d : dirs_) {
      fs::remove_all(d);
    }
    GRPCTest::TearDown();
  }

  // Serves both as the clean-up list and as the counter for TempDir's names. Tests also add
  // directories that the client made.
  std::vector<fs::path> dirs_;
};

// Keeps the permission bits and drops the file type, so a directory and a file can be compared in
// the same way. If stat fails, the zeroed struct gives 0 along with the recorded failure.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(SessionsGRPCTest, InlineBytesGoIntoPrivateInlineDirectorySentAsBundleDir) {
  // Neither a path nor a bundle directory is given, so the client has to make a directory of its
  // own for the bytes.
  ProcessCreateRequest req;
  req.InlineBytes = "ISO-10303-21;\nDATA;\nENDSEC;\n";
  req.IsSample = true;
  auto resp = client_.CreateProcessWithRequest(base::Ctx(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto sent = LastRequest<pb::CreateSessionRequest>(kCreate);
  fs::path file = sent.file_path();
  // After a successful create the directory stays on disk, so it is registered for removal before
  // the checks begin.
  dirs_.push_back(file.parent_path());
  // With no original filename in the request, the client falls back to this name.
  EXPECT_EQ(file.filename(), "upload.step");
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("spindrake-inline-"));
  EXPECT_EQ(sent.bundle_dir(), file.parent_path().string());
  // The owner alone may enter the directory, and the file inside can be read and written by the
  // owner alone, so other users of a shared temporary directory can't see the upload.
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(base::ReadFile(file).value(), req.InlineBytes);
  EXPECT_EQ(sent.file_sha256(), base::SHA256Hex(req.InlineBytes));
  EXPECT_EQ(sent.size_bytes(), req.InlineBytes.size());
  // The sample flag has no field of its own in the message and travels in this JSON object.
  EXPECT_EQ(base::ParseJSON(sent.extra_options_json()).value(), (Json{{"is_sample", true}}));
  // Async wasn't asked for, and the field is left unset instead of being sent as false.
  EXPECT_FALSE(sent.has_async_mode());
  EXPECT_TRUE(sent.has_machine_config());
  // The request names no machine, so the client fills in the built-in default.
  EXPECT_EQ(sent.machine_config().id(), DefaultBuiltInMachineConfig("").value().ID);
  // The stand-in keeps the bytes it was given.
  auto cad = client_.GetSessionCADBytes(base::Ctx::Background(), resp->ProcessID);
  ASSERT_TRUE(cad.has_value()) << cad.error().message();
  EXPECT_EQ(cad->cad_bytes(), req.InlineBytes);
  EXPECT_EQ(client_.GetProcessCADBytes(base::Ctx(), resp->ProcessID).value(), req.InlineBytes);
}

TEST_F(SessionsGRPCTest, InlineFileNameIsReducedToSafeBaseName) {
  // TempDir makes just the parent. The "bundle" directory doesn't exist yet, so the client must
  // create it, with the mode checked below.
  fs::path dir = TempDir() / "bundle";
  ProcessCreateRequest req;
  req.InlineBytes = "x";
  req.BundleDir = dir.string();
  // Both kinds of slash count as separators, so everything up to the last one is cut, leaving
  // "rect part;.step". The space and the semicolon each become an underscore: "rect_part_.step".
  req.OriginalFilename = "..\\..\\evil dir/../rect part;.step";
  ASSERT_TRUE(client_.CreateProcessWithRequest(base::Ctx(), req).has_value());
  auto sent = LastRequest<pb::CreateSessionRequest>(kCreate);
  EXPECT_EQ(fs::path(sent.file_path()).parent_path(), dir);
  EXPECT_EQ(fs::path(sent.file_path()).filename(), "rect_part_.step");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(sent.bundle_dir(), dir.string());
}

TEST_F(SessionsGRPCTest, CreateFileChoices) {
  fs::path dir = TempDir();
  fs::path model = dir / "bent_frame.step";
  const std::string step = "ISO-10303-21;\nEND-ISO-10303-21;\n";
  ASSERT_TRUE(base::WriteFileAtomic(model, step).has_value());

  // In the first row vector paths take precedence over the bytes, so no file is written and no
  // path is sent. In the last row a file that can't be read still has its path sent and the create
  // succeeds; just the digest and size are left out.
  struct Case {
    const char* name;
    ProcessCreateRequest req;
    bool want_path;
    std::string want_digest;
    std::uint64_t want_size;
  } cases[] = {
      {"vector upload with bytes writes nothing",
       {.InlineBytes = "bytes", .VectorPaths = {(dir / "a.dxf").string()}}, false, "", 0},
      {"readable path is hashed and sized", {.FilePath = model.string()}, true, base::SHA256Hex(step), step.size()},
      {"unreadable path sends neither digest nor size", {.FilePath = (dir / "missing.step").string()}, true, "", 0},
  };
  for (auto& c : cases) {
    // Adds the row's name to any failure inside this pass of the loop.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_.CreateProcessWithRequest(base::Ctx(), c.req).has_value());
    auto sent = LastRequest<pb::CreateSessionRequest>(kCreate);
    EXPECT_EQ(sent.has_file_path(), c.want_path);
    EXPECT_EQ(sent.file_sha256(), c.want_digest);
    EXPECT_EQ(sent.size_bytes(), c.want_size);
    // With no options set the field stays empty and isn't sent as "{}".
    EXPECT_TRUE(sent.extra_options_json().empty());
  }
  // The fixture follows the uploaded name.
  auto created = client_.CreateProcessWithRequest(base::Ctx(), {.FilePath = model.string()});
  ASSERT_TRUE(created.has_value());
  auto detail = client_.GetProcessDetail(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  ASSERT_TRUE(detail->Solids && !detail->Solids->empty());
  // The model text has no geometry in it, so the bent tube can come just from the name,
  // bent_frame.step.
  EXPECT_TRUE((*detail->Solids)[0].Stock.IsBentTube);
}

TEST_F(SessionsGRPCTest, FailedCreateRemovesTheInlineDirectoryItMade) {
  // Status 3 is gRPC's INVALID_ARGUMENT, matching the code in the detail.
  FailNext(kCreate, 3, "bad model", Json{{"code", "ENGINE_ERROR_CODE_INVALID_ARGUMENT"}, {"message", "bad model"}});
  ProcessCreateRequest req;
  req.InlineBytes = "bytes";
  auto r = client_.CreateProcessWithRequest(base::Ctx(), req);
  ASSERT_FALSE(r.has_value());
  // The refused request is recorded too, which is how the test learns the directory's name. It
  // must be gone now, whereas a successful create keeps it for the engine to read.
  auto sent = LastRequest<pb::CreateSessionRequest>(kCreate);
  EXPECT_FALSE(fs::exists(fs::path(sent.file_path()).parent_path()));
}

// Follows a new session from upload to its detail.
TEST_F(SessionsGRPCTest, EndToEndCreateFollowEventsReadDetail) {
  // Keeps the session busy long enough for the create to answer "processing" and for the stream to
  // show progress before the end.
  engine_->sessions().SetProcessingTime(std::chrono::milliseconds(400));
  fs::path model = TempDir() / "rect_bracket.step";
  ASSERT_TRUE(base::WriteFileAtomic(model, "ISO-10303-21;\n").has_value());
  ProcessCreateRequest req;
  req.FilePath = model.string();
  req.FileID = "bundle-7";
  req.Async = true;
  auto created = client_.CreateProcessWithRequest(base::Ctx(), req);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->FileID, "bundle-7");
  EXPECT_EQ(created->Status, "processing");
  EXPECT_TRUE(LastRequest<pb::CreateSessionRequest>(kCreate).async_mode());

  std::vector<std::string> types;
  // Takes the context and drops the cancel function that comes with it. The ten seconds are a
  // limit, so a stream that doesn't end fails the test instead of hanging it.
  auto st = client_.StreamSessionEvents(base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::seconds(10)).first,
                                        " " + created->ProcessID + " ",
                                        [&](const pb::StreamSessionEventsResponse& ev) {
                                          types.push_back(ev.event_type());
                                          // An empty status tells the stream to go on; an error
                                          // would end it.
                                          return base::Status{};
                                        });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Two entries are needed for the first and last to be different events, and front() on an empty
  // vector is undefined.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "progress");
  EXPECT_EQ(types.back(), "complete");

  auto status = client_.GetProcessStatus(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(status.has_value());
  // The stored status is "completed" while the closing event is "complete". The next test shows
  // that the stream treats the two words differently.
  EXPECT_EQ(status->Status, "completed");
  auto detail = client_.GetProcessDetail(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->ProcessID, created->ProcessID);
  ASSERT_TRUE(detail->Solids && !detail->Solids->empty());
  EXPECT_TRUE((*detail->Solids)[0].CutPreview.has_value());
  auto lean = client_.GetProcessDetailWithoutPreview(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(lean.has_value());
  EXPECT_FALSE((*lean->Solids)[0].CutPreview.has_value());
  // Checks the request itself: the engine was told to leave the preview out, so it isn't merely
  // dropped after the download.
  EXPECT_FALSE(LastRequest<pb::GetSessionDetailRequest>("/spindrake.v1.SessionService/GetSessionDetail").include_preview());
}

TEST_F(SessionsGRPCTest, StreamEndsAfterCompleteButStaysOpenOnCompleted) {
  using Script = standin::SessionStore::EventScript;
  // The closing true keeps the engine's side open after the last event, so it is the client that
  // must end the stream. "Complete" with a capital also shows that case is ignored.
  engine_->sessions().ScriptEvents(
      "fx-round-tube", Script{{{{"event_type", "progress"}, {"stage", "loading"}}, {{"event_type", "Complete"}}}, true});
  int seen = 0;
  auto [ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::seconds(5));
  auto st = client_.StreamSessionEvents(ctx, "fx-round-tube", [&](const pb::StreamSessionEventsResponse&) {
    ++seen;
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();  // ended by "Complete", not by the time-out
  EXPECT_EQ(seen, 2);

  engine_->sessions().ScriptEvents("fx-rect-tube",
                                   Script{{{{"event_type", "progress"}}, {{"event_type", "completed"}}}, true});
  seen = 0;
  // Kept short, because running out of time is the expected result here. Both events have already
  // reached the handler by then.
  auto [short_ctx, cancel_short] = base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(600));
  st = client_.StreamSessionEvents(short_ctx, "fx-rect-tube", [&](const pb::StreamSessionEventsResponse&) {
    ++seen;
    return base::Status{};
  });
  ASSERT_FALSE(st.has_value());  // still open when the caller gave up
  EXPECT_EQ(seen, 2);

  // WaitProcess ends on "completed" even though the stream stays open.
  auto waited = client_.WaitProcess(base::Ctx::WithTimeout(base::Ctx::Background(), std::chrono::seconds(5)).first,
                                    "fx-rect-tube");
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited->Status, "completed");
  EXPECT_EQ(waited->ProcessID, "fx-rect-tube");
}

// A receive failing as not cached hydrates once and restarts the stream; the
// restarted stream failing the same way is returned without another hydration.
TEST_F(SessionsGRPCTest, StreamRehydratesOnceAfterFailedReceive) {
  GRPCTestHydrator hydrator(backend_.get());
  client_.Hydrator = hydrator.Func();
  // Gives the hydrator a stored copy to load. Without one the stream could fail for another reason
  // than the one tested.
  ASSERT_TRUE(hydrator.Persist("fx-round-tube").has_value());
  // The script is played for each stream: one event, then the "not cached" failure. The restarted
  // stream therefore fails just as the first did.
  standin::SessionStore::EventScript script;
  script.events = {{{"event_type", "progress"}, {"stage", "loading"}}};
  script.fail_not_cached = true;
  engine_->sessions().ScriptEvents("fx-round-tube", script);
  int seen = 0;
  auto st = client_.StreamSessionEvents(base::Ctx::Background(), "fx-round-tube",
                                        [&](const pb::StreamSessionEventsResponse&) {
                                          ++seen;
                                          return base::Status{};
                                        });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsSessionNotCachedError(st.error())) << st.error().message();
  EXPECT_EQ(hydrator.calls(), 1);
  EXPECT_EQ(seen, 2);  // one event from each stream
  // The first stream plus one restart. A count of 1 would mean no retry, a higher one that the
  // limit didn't hold.
  EXPECT_EQ(Calls("/spindrake.v1.SessionService/StreamSessionEvents"), 2);
}

TEST_F(SessionsGRPCTest, HandlerErrorEndsStreamAtOnce) {
  int seen = 0;
  auto st = client_.StreamSessionEvents(base::Ctx::Background(), "fx-round-tube",
                                        [&](const pb::StreamSessionEventsResponse&) -> base::Status {
                                          ++seen;
                                          return base::Fail("client went away");
                                        });
  ASSERT_FALSE(st.has_value());
  // The handler's error comes back word for word, with nothing put around it.
  EXPECT_EQ(st.error().message(), "client went away");
  EXPECT_EQ(seen, 1);

  VexoClient http = VexoClient::New(engine_->BaseURL(), kGRPCToken);
  // The kind of client is checked first, so neither the made-up id nor the null handler matters.
  EXPECT_EQ(http.StreamSessionEvents(base::Ctx::Background(), "x", nullptr).error().message(),
            "StreamSessionEvents requires a gRPC-backed VexoClient");
  EXPECT_EQ(http.CancelJob(base::Ctx::Background(), "job-1", "").error().message(),
            "CancelJob requires a gRPC-backed VexoClient");
  // The blank id is refused before the null handler could be called.
  EXPECT_EQ(client_.StreamSessionEvents(base::Ctx::Background(), "  ", nullptr).error().message(),
            "process_id is required");
}

TEST_F(SessionsGRPCTest, UnchangedDetailIsDecodedOnceAndEvictionDropsIt) {
  auto first = client_.getSharedProcessDetail(base::Ctx(), "fx-flat-part", true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = client_.getSharedProcessDetail(base::Ctx(), " fx-flat-part ", true);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Both results are still held, so equal addresses mean one decoded object shared by the two
  // calls. The spaces around the second id don't lead to a second entry.
  EXPECT_EQ(first->get(), again->get());
  auto lean = client_.getSharedProcessDetail(base::Ctx(), "fx-flat-part", false);
  ASSERT_TRUE(lean.has_value());
  // The preview flag is part of what tells entries apart. One session can hold two of them, as the
  // size of 2 confirms, and a lean copy isn't handed to a caller who wants previews.
  EXPECT_NE(lean->get(), first->get());
  EXPECT_EQ(client_.detailCache->size(), 2u);

  ASSERT_TRUE(client_.EvictSession(base::Ctx::Background(), " fx-flat-part ").has_value());
  // Eviction clears both variants; one left behind would go on describing a session the engine has
  // dropped.
  EXPECT_EQ(client_.detailCache->size(), 0u);
}

TEST_F(SessionsGRPCTest, EvictThenDetailHydratesOnceAndUnknownEvictIsFalse) {
  GRPCTestHydrator hydrator(backend_.get());
  client_.Hydrator = hydrator.Func();
  // Stored before the eviction, so the detail call further down has something to hydrate from.
  ASSERT_TRUE(hydrator.Persist("fx-flat-part").has_value());
  auto evicted = client_.EvictSession(base::Ctx::Background(), " fx-flat-part ");
  ASSERT_TRUE(evicted.has_value()) << evicted.error().message();
  EXPECT_TRUE(*evicted);
  auto detail = client_.GetProcessDetail(base::Ctx(), "fx-flat-part");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->ProcessID, "fx-flat-part");
  // The detail call found the session gone, had it restored once and then succeeded, without the
  // caller seeing the first miss.
  EXPECT_EQ(hydrator.calls(), 1);

  auto unknown = client_.EvictSession(base::Ctx::Background(), "no-such-session");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  // An unknown session is an answer of false and not an error, and deleting it counts as success.
  // Neither brings the hydrator in, as its count stays at 1.
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(client_.DeleteEngineSession(base::Ctx::Background(), "no-such-session").has_value());
  EXPECT_EQ(hydrator.calls(), 1);
}

TEST_F(SessionsGRPCTest, SnapshotAndHydrateById) {
  const base::Ctx bg = base::Ctx::Background();
  auto snap = client_.GetSessionSnapshot(bg, "fx-bent-tube");
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  auto doc = base::ParseJSON(*snap).value();
  // With session_id blank the client must fall back to process_id, and the request checked below
  // carries that id.
  doc["session_id"] = "";
  doc["process_id"] = "fx-bent-tube";
  // Removed first, so that the hydration really restores the session and doesn't find it still
  // loaded.
  ASSERT_TRUE(client_.EvictSession(bg, "fx-bent-tube").value());
  auto hydrated = client_.HydrateSession(bg, base::DumpJSON(doc));
  ASSERT_TRUE(hydrated.has_value()) << hydrated.error().message();
  EXPECT_EQ(hydrated->ProcessID, "fx-bent-tube");
  EXPECT_EQ(LastRequest<pb::HydrateSessionRequest>(kSessionsHydrate).session_id(), "fx-bent-tube");

  // Four ways to be unusable: blank text, JSON that isn't an object, an id that isn't a string,
  // and text that isn't JSON. Blank text has its own message; the others share the parse prefix.
  struct Case {
    std::string snapshot;
    std::string prefix;
  } bad[] = {{" ", "snapshot_json is required for hydration"},
             {"[1]", "parse snapshot_json metadata: "},
             {R"({"session_id": 5})", "parse snapshot_json metadata: "},
             {"{nope", "parse snapshot_json metadata: "}};
  // Taken after the good hydration above, so an unchanged count shows that the bad snapshots were
  // stopped in the client.
  int before = Calls(kSessionsHydrate);
  for (const auto& c : bad) {
    auto r = client_.HydrateSession(bg, c.snapshot);
    ASSERT_FALSE(r.has_value()) << c.snapshot;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  EXPECT_EQ(Calls(kSessionsHydrate), before);
}

TEST_F(SessionsGRPCTest, SettingsMachineAndCancel) {
  const base::Ctx bg = base::Ctx::Background();
  auto cfg = DefaultBuiltInMachineConfig("").value();
  auto only_machine = client_.UpdateSettings(base::Ctx(), "fx-round-tube", SettingsMap{{"machine_config", cfg}});
  ASSERT_TRUE(only_machine.has_value()) << only_machine.error().message();
  auto sent = LastRequest<pb::UpdateSessionSettingsRequest>("/spindrake.v1.SessionService/UpdateSessionSettings");
  // The machine is lifted out of the map into its own field. Nothing else was in the map, so the
  // patch stays empty.
  EXPECT_TRUE(sent.settings_patch_json().empty());
  EXPECT_EQ(sent.machine_config().id(), cfg.ID);

  // Each key goes its own way: kerf stays in the general patch, cut_preset moves to its own field,
  // and the null cut_presets is sent in neither.
  auto mixed = client_.UpdateSettings(
      bg, "fx-round-tube",
      SettingsMap{{"kerf", Json(1.5)}, {"cut_preset", Json{{"id", "p1"}}}, {"cut_presets", Json()}});
  ASSERT_TRUE(mixed.has_value());
  sent = LastRequest<pb::UpdateSessionSettingsRequest>("/spindrake.v1.SessionService/UpdateSessionSettings");
  EXPECT_EQ(base::ParseJSON(sent.settings_patch_json()).value(), (Json{{"kerf", 1.5}}));
  EXPECT_EQ(base::ParseJSON(sent.cut_preset_json()).value(), (Json{{"id", "p1"}}));
  EXPECT_TRUE(sent.cut_presets_json().empty());
  EXPECT_EQ(base::ParseJSON(*mixed).value()["settings"]["kerf"], 1.5);

  auto switched = client_.SetSessionMachine(bg, "fx-round-tube", "unknown-machine", nullptr);
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  // An unknown machine id isn't an error: the session ends up on the built-in default machine.
  EXPECT_EQ(switched->MachineID, cfg.ID);

  EXPECT_TRUE(client_.CancelJob(bg, " job-9 ", " fx-round-tube ").value());
  auto cancel = LastRequest<pb::CancelJobRequest>("/spindrake.v1.SessionService/CancelJob");
  EXPECT_EQ(cancel.job_id(), "job-9");
  EXPECT_EQ(cancel.session_id(), "fx-round-tube");
  // Blank ids still go out, and the answer is false. The recorded request has no session id,
  // unlike the one before it, which shows that a blank is left unset and not sent as an empty
  // string.
  EXPECT_FALSE(client_.CancelJob(bg, "", "").value());
  EXPECT_FALSE(LastRequest<pb::CancelJobRequest>("/spindrake.v1.SessionService/CancelJob").has_session_id());
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
