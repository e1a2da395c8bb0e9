/*
 * Covers how stored sessions are summarised, completed for the engine, saved and deleted. The
 * first tests feed snapshot texts straight to the parsing helpers. The fixture tests use real
 * stores in a temporary folder, with an engine client that can't connect, so engine failures are
 * part of what is checked. The last test replaces the client's transport to control the timing of
 * two saves of the same session.
 */
#include "app/hydration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/services.h"
#include "base/json.h"
#include "base/random.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Errors can be reported from several threads, as in the last test, so a mutex guards the list.
// The sink keeps a pointer to this object, which therefore has to outlive the services using it.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  ErrorFunc sink() {
    return [this](std::string_view tag, const base::Error& err) {
      std::lock_guard lock(mu);
      got.emplace_back(std::string(tag), err.message());
    };
  }
  // The lock is needed for reading too, since a report may arrive while the list is being
  // searched.
  bool has(std::string_view tag) {
    std::lock_guard lock(mu);
    for (auto& [t, _] : got) {
      if (t == tag) {
        return true;
      }
    }
    return false;
  }
};

TEST(SnapshotSummaryTest, ReadsTheSummaryShape) {
  struct Case {
    const char* name;
    const char* snapshot;
    int64_t solids;
    std::string createdAt;
    std::string status;
    bool is2D;
  };
  // 700000000 is read as seconds since 2001: adding 978307200 gives Unix time 1678307200, which is
  // 2023-03-08T20:26:40Z. 1700000000 is taken as Unix time directly. A zero solid_count or an
  // empty ID list passes the turn to the next source, and profiles come before feature IDs. One
  // member of the wrong type discards the whole summary, so "failed" turns into the default
  // "completed".
  const Case cases[] = {
      {"apple epoch seconds", R"({"created_at":700000000})", 0, "2023-03-08T20:26:40Z", "completed", false},
      {"unix seconds with half", R"({"createdAt":1700000000.5})", 0, "2023-11-14T22:13:20.5Z", "completed", false},
      {"text kept as it stands", R"({"created_at":"  yesterday "})", 0, "yesterday", "completed", false},
      {"zero falls through", R"({"created_at":0,"createdAt":"2024-01-02T03:04:05Z"})", 0, "2024-01-02T03:04:05Z",
       "completed", false},
      {"negative falls through", R"({"created_at":-5,"createdAt":1700000000})", 0, "2023-11-14T22:13:20Z",
       "completed", false},
      {"feature id object", R"({"solid_count":0,"solid_feature_ids":{"a":[1],"b":[2]}})", 2, "", "completed",
       false},
      {"camel feature ids", R"({"solid_feature_ids":[],"solidFeatureIds":[1,2,3]})", 3, "", "completed", false},
      {"profiles before ids", R"({"solidProfiles":{"s1":"round","s2":"rect"},"solid_feature_ids":[1]})", 2, "",
       "completed", false},
      {"snake flag wins", R"({"is_2d_vector":false,"is2DVectorSession":true})", 0, "", "completed", false},
      {"camel flag when snake absent", R"({"is2DVectorSession":true,"status":" processing "})", 0, "", "processing",
       true},
      {"wrong type gives defaults", R"({"solid_count":"4","status":"failed","created_at":"x"})", 0, "", "completed",
       false},
      {"fraction count gives defaults", R"({"solid_count":4.5,"status":"failed"})", 0, "", "completed", false},
      {"array gives defaults", R"([1,2])", 0, "", "completed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = extractSnapshotSummary("p-1", c.snapshot);
    EXPECT_EQ(s.record.ProcessID, "p-1");
    EXPECT_EQ(s.record.SolidCount, c.solids);
    EXPECT_EQ(s.record.CreatedAt, c.createdAt);
    EXPECT_EQ(s.record.Status, c.status);
    EXPECT_EQ(s.record.Is2DVector, c.is2D);
    // None of the cases has an update time, so this shows that the access time is filled in even
    // for an unreadable snapshot.
    EXPECT_FALSE(s.record.LastAccessedAt.empty());
  }
}

TEST(SnapshotSummaryTest, NamesAndPathsFromEitherKey) {
  // The blank snake-case name gives way to "b.step", which also beats the "o.step" inside the
  // paths. The step path is cleaned from "/b/x/../b.step" to "/b/b.step".
  auto s = extractSnapshotSummary(
      "p", R"({"fileId":"f1","original_filename":" ","originalFilename":"b.step","primaryProfile":"round",
              "updatedAt":"2024-05-06T07:08:09Z","filePaths":{"step_path":"/b/x/../b.step","original_filename":"o.step"}})");
  EXPECT_EQ(s.record.FileID, "f1");
  EXPECT_EQ(s.record.OriginalFilename, "b.step");
  EXPECT_EQ(s.record.PrimaryProfile, "round");
  EXPECT_EQ(s.record.LastAccessedAt, "2024-05-06T07:08:09Z");
  EXPECT_EQ(s.paths.StepPath, "/b/b.step");

  // With no name at the top level, the one stored among the paths is used.
  auto named = extractSnapshotSummary("p", R"({"file_paths":{"step_path":"/b/a.step","original_filename":"a.step"}})");
  EXPECT_EQ(named.record.OriginalFilename, "a.step");
}

TEST(CountJSONCollectionTest, CountsArraysAndObjectsOnly) {
  // A JSON string that looks like an array counts as 0, and so do a plain number, a cut-off text
  // and an empty one. None of them is an error.
  const std::pair<const char*, int> cases[] = {
      {"[1,2,3]", 3}, {" {\"a\":1} ", 1}, {"[]", 0}, {"\"[1]\"", 0}, {"12", 0}, {"[1,", 0}, {"", 0},
  };
  for (auto [raw, want] : cases) {
    EXPECT_EQ(countJSONCollection(raw), want) << raw;
  }
}

TEST(RawJSONObjectMembersTest, KeepsEachValueAsWritten) {
  auto m = rawJSONObjectMembers(R"( { "b" : 1.10 , "a":{"x":[1, "}"]},"c\u0041":"q\"}" } )");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  // Members come back in the order written, "b" before "a", without sorting.
  EXPECT_EQ((*m)[0], (std::pair<std::string, std::string>{"b", "1.10"}));
  EXPECT_EQ((*m)[1], (std::pair<std::string, std::string>{"a", R"({"x":[1, "}"]})"}));
  EXPECT_EQ((*m)[2], (std::pair<std::string, std::string>{"cA", R"("q\"}")"}));
  EXPECT_FALSE(rawJSONObjectMembers("[1]").has_value());
  EXPECT_FALSE(rawJSONObjectMembers("{\"a\":").has_value());
}

// Members are destroyed in reverse order, so reports_ is still alive when services_ goes, as its
// sink requires.
class HydrationServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own folder, so parallel or aborted runs don't share a
    // database.
    dir_ = fs::temp_directory_path() / ("hydration_test_" + *base::RandomHex(6));
    fs::create_directories(dir_);
    // Nothing is expected to listen on port 1, so a call to the engine fails quickly instead of
    // reaching a real one.
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "t"));
    services_ = Services::NewServices(
        {.client = client_, .metaDataDir = (dir_ / "session_metadata.db").string(), .onError = reports_.sink()});
    // The shop configuration lives in memory. The second path is a folder that is never created
    // here, so there is nothing in it to be picked up.
    auto shop = shopconfig::NewStore(":memory:", (dir_ / "nolegacy").string());
    ASSERT_TRUE(shop.has_value()) << shop.error().message();
    services_->stores.SetShopConfig(std::shared_ptr<shopconfig::Store>(std::move(*shop)));
    auto store = services_->stores.MetaStoreForTest();
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    // Paths are only sent to the engine if they lie inside this folder, so the tests build theirs
    // from it.
    bundles_ = *store_->BundlesDir();
  }
  void TearDown() override {
    (void)services_->Close();
    // The error_code overload keeps a failed clean-up from throwing. The services are closed
    // first, because their session database lies in this folder.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The row's paths point inside the bundles folder but the files are never created, so the
  // results depend on the path text alone.
  sessionmeta::StoredSessionSnapshot stored(std::string snapshot) {
    sessionmeta::StoredSessionSnapshot s;
    s.ProcessID = "p";
    s.SnapshotJSON = std::move(snapshot);
    s.Paths.StepPath = bundles_ + "/f1/part.step";
    s.Paths.BundleDir = bundles_ + "/f1";
    return s;
  }

  fs::path dir_;
  Reports reports_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<sessionmeta::Store> store_;
  std::string bundles_;
};

// A text that isn't an object gives no keys, so a broken result shows up as a plain mismatch in
// the caller.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  for (auto& [k, _] : rawJSONObjectMembers(text).value_or(std::vector<std::pair<std::string, std::string>>{})) {
    keys.push_back(k);
  }
  return keys;
}

TEST_F(HydrationServicesTest, AddsWhatTheEngineNeedsInKeyOrder) {
  // The members are out of order and "big" has more digits than a double can hold. Both would show
  // if the text were parsed and written anew without care.
  const std::string snap = R"({"zeta":1.10,"process_id":"p","big":123456789012345678901234567890})";
  auto s = stored(snap);
  std::string out = services_->sessionStore.enrichSnapshotForHydration(&s);
  // The result is sorted by key, so the four added members are mixed in with the old ones and
  // "zeta" ends last.
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"big", "cut_presets", "file_paths", "machine_config",
                                                   "process_id", "user_preferences", "zeta"}));
  auto members = *rawJSONObjectMembers(out);
  std::map<std::string, std::string> m(members.begin(), members.end());
  // Existing values are carried over as text. Going through a double would lose the final zero
  // here and most digits of "big".
  EXPECT_EQ(m["zeta"], "1.10");
  EXPECT_EQ(m["big"], "123456789012345678901234567890");
  EXPECT_EQ(m["file_paths"], sessionmeta::MarshalFilePaths(s.Paths));
  auto machine = services_->machines.ResolveMachineSnapshot("");
  ASSERT_TRUE(machine.has_value());
  // The advanced settings map has no fixed order: compare values.
  EXPECT_EQ(*base::ParseJSON(m["machine_config"]),
            *base::ParseJSON(*vexoapi::MarshalMachineConfigSnapshotProtoJSON(&*machine)));
  // The candidates depend on the machine, so they are resolved from the same snapshot that was
  // checked just above.
  EXPECT_EQ(m["cut_presets"], *vexoapi::MarshalJSON(services_->cutCharts.ResolveCandidateCutPresets(&*machine)));
  EXPECT_EQ(m["user_preferences"], *vexoapi::MarshalJSON(services_->preferences.ResolveUserPreferencesSnapshot()));
}

TEST_F(HydrationServicesTest, LeavesPresentMembersAndOddTextsAlone) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::vector<std::string> keys;  // empty: returned byte for byte
  };
  // A member that is present counts even when null, so nothing is filled in for it. A snapshot
  // with its own machine_config gets no cut_presets, and a machine_id that can't be resolved adds
  // neither of the two. Either process_id or session_id serves as the ID, but a blank one is
  // replaced by the row's.
  const Case cases[] = {
      {"all four present",
       R"({"user_preferences":{},"machine_config":null,"file_paths":null,"cut_presets":[],"z":1,"process_id":"p"})",
       {}},
      {"machine present, no presets",
       R"({"machine_config":{"id":"m"},"file_paths":{},"user_preferences":{},"session_id":"p"})", {}},
      {"deleted machine", R"({"machine_id":"mach_gone","file_paths":{},"process_id":"p"})",
       {"file_paths", "machine_id", "process_id", "user_preferences"}},
      // The earlier desktop application's files: the row's id is added.
      {"camel id", R"({"processId":"p","machine_config":null,"file_paths":{},"user_preferences":{}})",
       {"file_paths", "machine_config", "processId", "process_id", "user_preferences"}},
      {"blank id", R"({"process_id":"  ","machine_config":null,"file_paths":{},"user_preferences":{}})",
       {"file_paths", "machine_config", "process_id", "user_preferences"}},
      {"array", R"([{"a":1}])", {}},
      {"not JSON", "snapshot?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stored(c.snapshot);
    std::string out = services_->sessionStore.enrichSnapshotForHydration(&s);
    // Byte equality is stricter than comparing keys: a text that needs no additions must not even
    // be reordered or respaced.
    if (c.keys.empty()) {
      EXPECT_EQ(out, c.snapshot);
    } else {
      EXPECT_EQ(keysOf(out), c.keys);
      auto doc = base::ParseJSON(out);
      ASSERT_TRUE(doc);
      // The engine needs an ID to file the session under, so each completed snapshot has to carry
      // the row's ID under one of the two names.
      EXPECT_TRUE(doc->value("process_id", "") == "p" || doc->value("session_id", "") == "p") << out;
    }
  }
}

TEST_F(HydrationServicesTest, SendsOnlyPathsInsideTheBundlesFolder) {
  auto s = stored(R"({"process_id":"p","file_paths":null})");
  // The paths member must be absent here. A null one counts as present and would be left alone,
  // and the filtering would never run.
  s.SnapshotJSON = R"({"process_id":"p"})";
  s.Paths.StepPath = "/etc/passwd";
  s.Paths.BundleDir = bundles_;  // the folder itself is no bundle
  // The first path starts with the bundles folder as text, but its two ".." steps lead out of it.
  // Comparing the beginning of the raw string would let it through, so the path has to be resolved
  // first.
  s.Paths.VectorPaths = {bundles_ + "/f1/../../outside.svg", bundles_ + "/f1/a.svg"};
  auto members = *rawJSONObjectMembers(services_->sessionStore.enrichSnapshotForHydration(&s));
  std::map<std::string, std::string> m(members.begin(), members.end());
  auto paths = sessionmeta::UnmarshalFilePaths(m["file_paths"]);
  ASSERT_TRUE(paths.has_value());
  // Paths outside the folder are blanked or dropped one by one. The rest of the record is still
  // sent, as the surviving "a.svg" shows.
  EXPECT_EQ(paths->StepPath, "");
  EXPECT_EQ(paths->BundleDir, "");
  EXPECT_EQ(paths->VectorPaths, std::vector<std::string>{bundles_ + "/f1/a.svg"});
}

TEST_F(HydrationServicesTest, HydrationNeedsAStoredSnapshot) {
  // Hydration needs the stored row before it needs an engine, so a null client is enough for both
  // halves of this test.
  auto unknown = services_->sessionStore.HydrateSessionFromStore(base::Ctx::Background(), nullptr, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "load persisted snapshot for \"nope\": sql: no rows in result set");
  EXPECT_TRUE(reports_.has("session:hydrate_load_snapshot"));

  // A row saved at upload, before any snapshot, whose upload is gone too:
  // nothing to make the session again from, and the engine is not asked.
  sessionmeta::SessionRecord rec{.ProcessID = "up", .Status = "processing"};
  // The last argument is the snapshot text, and the empty paths leave no upload to fall back on.
  ASSERT_TRUE(store_->SaveSessionSnapshot(base::Ctx::Background(), rec, {}, ""));
  auto empty = services_->sessionStore.HydrateSessionFromStore(base::Ctx::Background(), nullptr, "up");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "session \"up\" has no persisted snapshot_json: its uploaded file is no longer stored");
  EXPECT_TRUE(reports_.has("session:hydrate_empty_snapshot"));
  // The missing engine report proves that the call stopped before any engine request.
  EXPECT_FALSE(reports_.has("session:hydrate_engine"));
}

TEST_F(HydrationServicesTest, DeleteIgnoresAnUnreachableEngine) {
  // The snapshot's content doesn't matter for deletion; it only has to make the row exist.
  sessionmeta::SessionRecord rec{.ProcessID = "d1"};
  ASSERT_TRUE(store_->SaveSessionSnapshot(base::Ctx::Background(), rec, {}, R"({"a":1})"));
  // The ID is trimmed before use, and the null client leaves the services to use their own
  // unreachable one. The failed eviction is reported, but the call succeeds and the row is gone.
  ASSERT_TRUE(services_->sessionStore.DeleteSession(base::Ctx::Background(), nullptr, " d1 "));
  EXPECT_TRUE(reports_.has("session:delete_engine_evict"));
  EXPECT_FALSE(store_->GetSessionSnapshot(base::Ctx::Background(), "d1"));
  // A blank ID is refused with an error and doesn't count as a delete of nothing.
  EXPECT_EQ(services_->sessionStore.DeleteSession(base::Ctx::Background(), nullptr, "  ").error().message(),
            "process_id is required");
}

// An engine whose snapshot reply can be held after it was taken, so a
// second persistence can overtake the first.
class HeldSnapshotTransport : public vexoapi::HTTPTransport {
 public:
  HeldSnapshotTransport() : HTTPTransport(5s) {}
  base::Result<vexoapi::HTTPResponse> Do(const vexoapi::HTTPRequest& req) const override {
    vexoapi::HTTPResponse resp;
    resp.status = 200;
    // The version is read before the wait below. A held reply therefore still carries the old
    // number after the test has raised it, just like a slow answer from a real engine.
    resp.body = R"({"process_id":"s","version":)" + std::to_string(version.load()) + "}";
    // The exchange lets exactly one request take the hold, even if two arrive together. Later
    // requests are answered at once.
    if (holdFirst.exchange(false)) {
      std::unique_lock lock(mu);
      firstTaken = true;
      cv.notify_all();
      // The condition is tested again on each wake-up, so a stray one doesn't end the hold. The
      // limit of 3 s keeps a failed test from hanging.
      cv.wait_for(lock, 3s, [&] { return released; });
    }
    (void)req;
    return resp;
  }
  // Do is const in the base class, so the state it changes has to be mutable.
  mutable std::atomic<int> version{1};
  mutable std::atomic<bool> holdFirst{true};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool firstTaken = false;  // guarded by mu
  mutable bool released = false;    // guarded by mu
};

// Two saves of one session overlap, and the one that fetched first is made to finish late. Saves
// must take turns that cover both the fetch and the write, or version 1 would land on top of
// version 2.
TEST_F(HydrationServicesTest, AnOlderSnapshotNeverReplacesANewerOne) {
  auto transport = std::make_shared<HeldSnapshotTransport>();
  vexoapi::VexoClient client = vexoapi::VexoClient::New("http://127.0.0.1:1", "t");
  // Only the transport is replaced. The saves still run through the ordinary client code, and the
  // address is never contacted.
  client.HTTPClient = transport;

  std::thread first([&] { EXPECT_TRUE(services_->sessionStore.PersistSessionSnapshot(base::Ctx::Background(), &client, "s")); });
  {
    std::unique_lock lock(transport->mu);
    // Once firstTaken is set, the first reply has its version fixed at 1. Raising the version
    // earlier could give both saves the same snapshot.
    ASSERT_TRUE(transport->cv.wait_for(lock, 3s, [&] { return transport->firstTaken; }));
  }
  // The session changes after the first fetch; its own persistence follows.
  transport->version = 2;
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    EXPECT_TRUE(services_->sessionStore.PersistSessionSnapshot(base::Ctx::Background(), &client, "s"));
    secondDone = true;
  });
  // Release the first only once the second waits for its turn or, were
  // there no turns, has saved the newer snapshot already.
  auto overtaking = [&] { return services_->sessionStore.SnapshotPersistsForTest("s") >= 2 || secondDone.load(); };
  // 600 rounds of 5 ms allow about 3 s. The loop ends early as soon as the second save is seen
  // waiting or finished.
  for (int i = 0; i < 600 && !overtaking(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(overtaking());
  {
    // The flag is set under the mutex the transport waits with, so the change can't slip in
    // between its check and its sleep.
    std::lock_guard lock(transport->mu);
    transport->released = true;
  }
  transport->cv.notify_all();
  // Both saves must be over before the row is read, and the threads use local variables by
  // reference, so they may not outlive this function.
  first.join();
  second.join();
  auto row = store_->GetSessionSnapshot(base::Ctx::Background(), "s");
  ASSERT_TRUE(row.has_value());
  // The last write has to be the newer snapshot. The first save may store version 1 in between,
  // but it must not be what remains.
  EXPECT_EQ(row->SnapshotJSON, R"({"process_id":"s","version":2})");
}

}  // namespace
}  // namespace spindrake::app
