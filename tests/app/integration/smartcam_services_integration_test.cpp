// Smart CAM changes against the stand-in: each success leaves the engine's
// current snapshot in the session's row; a failed change stores nothing and
// a failed save does not fail the change.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/services.h"
#include "base/text_space.h"
#include "engine_standin/standin.h"
#include "sessionmeta/store.h"
#include "../shop_fixture.h"
#include "vexoapi/client.h"

namespace spindrake::app {
namespace {

constexpr const char* kSmartCamToken = "smartcam-test-token";
constexpr const char* kSession = "fx-round-tube";

class SmartCAMServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("smartcam_services_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto e = standin::EngineStandin::Start({.token = kSmartCamToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kSmartCamToken));
    services_ = Services::NewServices(
        {.client = client_, .metaDataDir = (dir_ / "session_metadata.db").string(), .onError = reports_.Sink()});
  }
  void TearDown() override {
    // SetUp can stop before the services exist, when the engine does not start, and TearDown still
    // runs then. Otherwise the services are closed first, while the engine and the folder with
    // their store are still there.
    if (services_) {
      (void)services_->Close();
    }
    services_.reset();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The snapshot the row holds, or the store's error text.
  std::string StoredSnapshot(const std::string& id) {
    auto meta = services_->stores.MetaStoreForTest();
    EXPECT_TRUE(meta.has_value());
    if (!meta) {
      return {};
    }
    auto snap = (*meta)->GetSessionSnapshot(base::Ctx::Background(), id);
    // The error is folded into the text so that one string tells the cases apart: a missing row
    // starts with "error: ", which no JSON snapshot does.
    return snap ? snap->SnapshotJSON : "error: " + snap.error().message();
  }

  std::string EngineSnapshot(const std::string& id) {
    auto snap = client_->GetSessionSnapshot(base::Ctx::Background(), id);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    // Surrounding white space is cut so that the engine's answer can be compared with the stored
    // text character by character.
    return base::TrimmedCopy(snap.value_or(""));
  }

  std::filesystem::path dir_;
  testing::ReportLog reports_;
  std::unique_ptr<standin::EngineStandin> engine_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  std::shared_ptr<Services> services_;
};

TEST_F(SmartCAMServicesTest, PatchSettingsPersistsTheEngineSnapshot) {
  vexoapi::NullableMap<base::Json> patch = std::map<std::string, base::Json>{{"execution_mode", "auto"}};
  // The caller's identity goes with the change.
  const Caller perRequest{base::Ctx(), {"user-token", "guest-1", "127.0.0.1"}};
  auto plan = services_->smartCAM.PatchSmartCAMSettings(perRequest, kSession, patch);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_FALSE(plan->empty());
  const std::string stored = StoredSnapshot(kSession);
  ASSERT_FALSE(stored.empty());
  // The engine is asked after the change, so a row saved from before the patch would differ if the
  // patch altered the snapshot.
  EXPECT_EQ(stored, EngineSnapshot(kSession));

  vexoapi::NullableMap<base::Json> override_ = std::map<std::string, base::Json>{{"feature_id", "f1"}};
  auto overridden = services_->smartCAM.ApplySmartCAMOverride(Caller{base::Ctx()}, "fx-rect-tube", override_);
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message();
  EXPECT_EQ(StoredSnapshot("fx-rect-tube"), EngineSnapshot("fx-rect-tube"));
  EXPECT_TRUE(reports_.Tags().empty());
}

TEST_F(SmartCAMServicesTest, EngineErrorStoresNothing) {
  vexoapi::NullableMap<base::Json> patch = std::map<std::string, base::Json>{{"execution_mode", "auto"}};
  auto plan = services_->smartCAM.PatchSmartCAMSettings(Caller{base::Ctx()}, "no-such-session", patch);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(StoredSnapshot("no-such-session").starts_with("error: "));
  // The failed change ends the work at once; the engine is not even asked for a snapshot to save.
  EXPECT_EQ(engine_->controls().CallCount("GET", "/v1/process/no-such-session/snapshot"), 0);
}

TEST_F(SmartCAMServicesTest, FailedSnapshotSaveStillAnswersTheChange) {
  standin::Fault f;
  f.method = "GET";
  // The fault covers only the reading of the snapshot, so the patch itself goes through and the
  // step after it fails.
  f.path = std::string("/v1/process/") + kSession + "/snapshot";
  f.status = 500;
  f.body = R"({"error":"snapshot store down"})";
  engine_->controls().AddFault(f);
  vexoapi::NullableMap<base::Json> patch = std::map<std::string, base::Json>{{"gas_mix", "air"}};
  auto plan = services_->smartCAM.PatchSmartCAMSettings(Caller{base::Ctx()}, kSession, patch);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_FALSE(plan->empty());
  EXPECT_TRUE(StoredSnapshot(kSession).starts_with("error: "));
  // The caller gets the plan without a hint of the lost save, so this report is its one trace. The
  // row stays missing until a later save succeeds.
  EXPECT_EQ(reports_.Tags(), (std::vector<std::string>{"session:persist_fetch_snapshot"}));
}

TEST_F(SmartCAMServicesTest, NoClientAtAll) {
  // Services can be built with no options at all. The missing client comes to light at the first
  // change, as an ordinary error and not a crash.
  auto bare = Services::NewServices({});
  auto plan = bare->smartCAM.PatchSmartCAMSettings(Caller{base::Ctx()}, kSession, std::nullopt);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "vexoapi client is not configured");
}

}  // namespace
}  // namespace spindrake::app
