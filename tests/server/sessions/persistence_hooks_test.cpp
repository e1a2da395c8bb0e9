#include "server/sessions/recent_sessions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/random.h"
#include "app/session_workflows.h"
#include "server/handlers.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"
#include "server/diag_log.h"
#include "app/services.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;

TEST(SessionDeleteIDTest, TakesOneSegmentAfterAKnownPrefix) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/process/abc", "abc"},         {"/process/abc/", "abc"},      {"/api/sessions/abc", "abc"},
      {" /api/process/abc ", "abc"},   {"/process/abc/features", {}}, {"/process/", {}},
      {"/process//", {}},              {"/other/abc", {}},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(extractSessionDeleteID(path), want) << path;
  }
}

class PersistenceHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("persistence_hooks_" + *base::RandomHex(6));
    fs::create_directories(dir_);
    // An engine that is not there: evictions and snapshot fetches fail.
    auto client = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "tok"));
    auto s = Server::NewServer(client, "examples", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    store_ = *server_->ensureServices()->stores.MetaStoreForTest();
  }
  void TearDown() override {
    (void)server_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<sessionmeta::Store> store_;
};

TEST_F(PersistenceHooksTest, AcceptedUploadGetsItsFirstRow) {
  auto bundle = store_->IngestUpload("ISO-10303-21;\n", "part.step", true);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  server_->sessions().SaveUploadedSession(base::Ctx::Background(), "up-1", &*bundle, 3, "2024-02-03T04:05:06Z");
  auto row = store_->GetSessionSnapshot(base::Ctx::Background(), "up-1");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->Status, "processing");
  EXPECT_EQ(row->FileID, bundle->FileID);
  EXPECT_TRUE(row->IsSample);
  EXPECT_EQ(row->CreatedAt, "2024-02-03T04:05:06Z");
  EXPECT_EQ(row->Paths.StepPath, bundle->Paths.StepPath);
  EXPECT_EQ(row->SnapshotJSON, "");
  auto found = store_->Search(base::Ctx::Background(), "part", 5);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].SolidCount, 3);
}

TEST_F(PersistenceHooksTest, FailedPersistenceIsRecordedAndBlankIdsIgnored) {
  const size_t before = server_->diagLog().size();
  server_->sessions().SaveSnapshot(base::Ctx::Background(), nullptr, "   ");
  EXPECT_EQ(server_->diagLog().size(), before);
  server_->sessions().SaveSnapshot(base::Ctx::Background(), nullptr, "gone");
  const std::string log = server_->diagLog().Format();
  EXPECT_NE(log.find("session:persist_fetch_snapshot"), std::string::npos) << log;
  EXPECT_NE(log.find("session:persist_snapshot"), std::string::npos) << log;
}

TEST_F(PersistenceHooksTest, DeleteAnswersAndDropsTheSessionFacts) {
  constexpr std::string_view kFileID = "0b7c5a4e-3f0a-4d7e-9c1b-2a6f8e9d0c11";
  sessionmeta::SessionRecord rec{.ProcessID = "abc", .FileID = std::string(kFileID)};
  ASSERT_TRUE(store_->SaveSessionSnapshot(base::Ctx::Background(), rec, {}, R"({"a":1})"));
  auto& facts = server_->sessions().facts();
  facts.Remember({"file-abc", "abc"}, app::SessionFacts{.uploadName = "v", .is2DVector = true});
  facts.Remember({"other"}, app::SessionFacts{.uploadName = "v"});
  // A record under the upload's file id alone, as a restart leaves it.
  facts.KeepViewerBytes(kFileID, std::make_shared<const std::string>("model bytes"));
  httplib::Request req;
  req.method = "DELETE";
  req.path = "/process/abc/";
  httplib::Response res;
  server_->handlers().sessions.handleDeleteSession(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"deleted\":true,\"process_id\":\"abc\"}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(store_->GetSessionSnapshot(base::Ctx::Background(), "abc"));
  EXPECT_FALSE(facts.Find("abc"));
  EXPECT_FALSE(facts.Find("file-abc"));
  EXPECT_FALSE(facts.Find(kFileID));
  EXPECT_EQ(facts.byteSize(), 0u);
  EXPECT_TRUE(facts.Find("other"));
  // The engine is down: only the ring knows.
  EXPECT_NE(server_->diagLog().Format().find("session:delete_engine_evict"), std::string::npos);

  httplib::Response bad;
  req.path = "/process/abc/features";
  server_->handlers().sessions.handleDeleteSession(req, bad);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"Invalid session ID\"}\n");
}

}  // namespace
}  // namespace spindrake::server
