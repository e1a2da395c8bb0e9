// Persist, evict and call again against the stand-in engine: the services'
// hydrator re-sends the stored snapshot once and the call is repeated.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/hydration.h"
#include "base/json.h"
#include "app/services.h"
#include "base/random.h"
#include "engine_standin/standin.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {
namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "hydrate-test-token";
constexpr const char* kHydratePath = "/v1/process/hydrate";

// SetUp leaves each test with the same starting point: kID has a snapshot in the metadata store,
// the engine has lost that session, and the request log starts afresh. A test then has only to
// call through client_ and read from engine_->controls() what went out.
class HydrationIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hydration_it_" + *base::RandomHex(6));
    fs::create_directories(dir_);
    auto e = standin::EngineStandin::Start({.token = kToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kToken));
    // The services are given the very client object the tests call, so what they attach to it also
    // takes part in the tests' own calls.
    services_ = Services::NewServices({.client = client_, .metaDataDir = (dir_ / "session_metadata.db").string()});
    auto shop = shopconfig::NewStore(":memory:", (dir_ / "nolegacy").string());
    ASSERT_TRUE(shop.has_value()) << shop.error().message();
    // The shop store lives in memory and its legacy directory is never created, so the machine,
    // presets and preferences compared later come from a fresh store.
    services_->stores.SetShopConfig(std::shared_ptr<shopconfig::Store>(std::move(*shop)));
    store_ = *services_->stores.MetaStoreForTest();

    // The upload's bundle and first row, then the engine's session.
    auto bundle = services_->sessionStore.IngestUpload("ISO-10303-21;\nEND-ISO-10303-21;\n", "bracket.step", false);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    bundle_ = *bundle;
    ASSERT_TRUE(engine_->sessions().AddFromFixture("round_tube", kID).has_value());
    // The row ties the engine's session to the uploaded bundle: ProcessID is the engine's id and
    // FileID the bundle's. The hydration's file_paths are later compared with this bundle's paths.
    sessionmeta::SessionRecord first{.ProcessID = kID, .FileID = bundle_.FileID, .Status = "processing"};
    ASSERT_TRUE(store_->SaveSessionSnapshot(base::Ctx::Background(), first, bundle_.Paths, ""));
    // Persisting has to come before the eviction, while the engine can still give a snapshot of
    // the session.
    ASSERT_TRUE(services_->sessionStore.PersistSessionSnapshot(base::Ctx::Background(), nullptr, kID));
    ASSERT_TRUE(engine_->sessions().Evict(kID));
    // The requests made by the setup must not enter the tests' counts, which expect exactly one
    // hydration.
    engine_->controls().Reset();
  }
  void TearDown() override {
    (void)services_->Close();
    // The services are closed first, while the engine still answers and before the directory with
    // their database is removed.
    engine_->Stop();
    // With an error code remove_all does not throw, so leftovers in the temporary directory cannot
    // fail a test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static constexpr const char* kID = "sess-hydrate";
  fs::path dir_;
  std::unique_ptr<standin::EngineStandin> engine_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<sessionmeta::Store> store_;
  sessionmeta::UploadedBundle bundle_;
};

TEST_F(HydrationIntegrationTest, AnEvictedSessionIsHydratedOnceAndTheCallRepeated) {
  auto stored = store_->GetSessionSnapshot(base::Ctx::Background(), kID);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->SnapshotJSON.empty());

  // A per-request copy meets the eviction; the hydration goes out once.
  vexoapi::VexoClient caller = client_->WithAuth("user-token", "guest-1", "127.0.0.1");
  // The call goes through a copy made by WithAuth, not through client_, so this also shows that
  // the copy kept the ability to hydrate.
  auto detail = caller.GetProcessDetailWithoutPreview(base::Ctx(), kID);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(engine_->controls().CallCount("POST", kHydratePath), 1);

  auto sent = engine_->controls().LastRequest("POST", kHydratePath);
  ASSERT_TRUE(sent.has_value());
  auto members = rawJSONObjectMembers(sent->body);
  ASSERT_TRUE(members.has_value()) << sent->body;
  // The keys are collected in a vector because the map below sorts by itself and would hide the
  // order they had in the body.
  std::vector<std::string> keys;
  std::map<std::string, std::string> got;
  for (auto& [k, v] : *members) {
    keys.push_back(k);
    got[k] = v;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Every stored member goes back as the engine wrote it.
  const auto storedMembers = rawJSONObjectMembers(stored->SnapshotJSON);
  ASSERT_TRUE(storedMembers.has_value());
  // A member missing from the request makes got[k] insert an empty string. That never equals a raw
  // JSON value, so a missing member fails here like a changed one.
  for (const auto& [k, v] : *storedMembers) {
    EXPECT_EQ(got[k], v) << k;
  }
  EXPECT_EQ(got["file_paths"], sessionmeta::MarshalFilePaths(bundle_.Paths.Normalize()));
  // The same resolved machine serves both the config comparison and the preset lookup, since the
  // presets depend on it.
  auto machine = services_->machines.ResolveMachineSnapshot("");
  ASSERT_TRUE(machine.has_value());
  // The advanced settings map has no fixed order: compare values.
  EXPECT_EQ(*base::ParseJSON(got["machine_config"]),
            *base::ParseJSON(*vexoapi::MarshalMachineConfigSnapshotProtoJSON(&*machine)));
  auto presets = services_->cutCharts.ResolveCandidateCutPresets(&*machine);
  // Two empty lists would compare equal and prove nothing, so the presets must exist before they
  // are compared.
  ASSERT_FALSE(presets.empty());
  EXPECT_EQ(got["cut_presets"], *vexoapi::MarshalJSON(presets));
  EXPECT_EQ(got["user_preferences"], *vexoapi::MarshalJSON(services_->preferences.ResolveUserPreferencesSnapshot()));
  // The hydration carries the application's identity, not the caller's.
  EXPECT_EQ(sent->Header("X-Session-Token"), "");

  // The session is back in the engine now, so the second call is answered directly and the count
  // stays at 1.
  auto again = caller.GetProcessDetailWithoutPreview(base::Ctx(), kID);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(engine_->controls().CallCount("POST", kHydratePath), 1);
}

TEST_F(HydrationIntegrationTest, AFailedHydrationGivesTheEnginesNotCachedAnswer) {
  // The fault names method and path, so it strikes the hydration alone. The detail request before
  // it still gets the engine's real answer for an evicted session.
  standin::Fault f;
  f.method = "POST";
  f.path = kHydratePath;
  f.status = 500;
  f.body = R"({"error":"hydrate failed"})";
  engine_->controls().AddFault(std::move(f));
  auto detail = client_->GetProcessDetailWithoutPreview(base::Ctx(), kID);
  ASSERT_FALSE(detail.has_value());
  const auto* api = base::As<vexoapi::APIError>(detail.error());
  ASSERT_NE(api, nullptr) << detail.error().message();
  // The caller sees the 410 of the detail call and not the 500 of the hydration, which would say
  // nothing about the session itself.
  EXPECT_EQ(api->StatusCode, 410);
  EXPECT_EQ(api->ErrorType, "ENGINE_SESSION_NOT_CACHED");
  // A failed hydration is not tried again within the same call.
  EXPECT_EQ(engine_->controls().CallCount("POST", kHydratePath), 1);
}

}  // namespace
}  // namespace spindrake::app
