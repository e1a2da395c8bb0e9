/*
 * Imports an old desktop data folder into the session metadata database and checks the rows, the
 * copied bundle files and the marker that says the import is done. The fixture builds a legacy
 * folder in a fresh temporary directory and opens the services on a database beside it. run()
 * imports through the session store, while query() looks at the result through a database
 * connection of its own. The tests then change what a run meets: a copy that fails, a marker with
 * another value, a sessions folder that is gone.
 */
#include "app/legacy_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/services.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "sessionmeta/legacy_import.h"
#include "sessionmeta/store.h"

namespace spindrake::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleA = "0f8e2b1a-1111-4aaa-8bbb-000000000001";
constexpr const char* kBundleC = "0f8e2b1a-3333-4aaa-8bbb-000000000003";

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class LegacyImportTest : public ::testing::Test {
 protected:
  // Five files hold sessions that import, s-a to s-e, and each of the first four bends a different
  // rule. The expected counts in the tests rest on this set, so a file added here changes them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("legacy_import_test_" + *base::RandomHex(6));
    legacy_ = dir_ / "legacy";
    dbPath_ = (dir_ / "store" / "session_metadata.db").string();
    const fs::path sessions = legacy_ / "sessions";
    // The two spellings of the solid count disagree, 0 against 4, and the import is expected to
    // take the 4. The step path lies outside the bundles, so the copied bundle file has to take
    // its place.
    writeFile(sessions / "1-a.json",
              std::string(R"({"process_id":"s-a","file_id":")") + kBundleA +
                  R"(","original_filename":"bracket.step","primary_profile":"round","solid_count":0,"solidCount":4,
                  "created_at":"2024-03-05T10:00:00Z","file_paths":{"step_path":"/elsewhere/bracket.step"}})");
    // A blank process id falls back to "id", a false flag gives way to the true one in the other
    // spelling, and the upper-case extension still counts as JSON.
    writeFile(sessions / "2-b.JSON", R"({"processId":" ","id":"s-b","is_2d_vector":false,"is2DVector":true})");
    writeFile(sessions / "3-c.json", std::string(R"({"processId":"s-c","fileId":")") + kBundleC + R"("})");
    writeFile(sessions / "4-d.json", R"({"process_id":"s-d","file_id":"../escape","file_paths":{"step_path":"/etc/passwd"}})");
    writeFile(sessions / "5-e.json", R"({"id":"s-e","status":"failed"})");
    // Skipped: not JSON, wrong type, no id, not .json, a folder.
    writeFile(sessions / "6-bad.json", "{not json");
    writeFile(sessions / "7-type.json", R"({"id":"s-x","solid_count":"4"})");
    writeFile(sessions / "8-noid.json", R"({"file_id":"x"})");
    writeFile(sessions / "notes.txt", R"({"id":"s-txt"})");
    fs::create_directories(sessions / "folder.json");
    writeFile(legacy_ / "bundles" / kBundleA / "bracket.step", "ISO-10303-21; a");
    writeFile(legacy_ / "bundles" / kBundleA / "sub" / "markings.dxf", "0\nEOF\n");
    writeFile(legacy_ / "bundles" / kBundleC / "tube.step", "ISO-10303-21; c");
    writeFile(legacy_ / "bundles" / kBundleC / "tube2.step", "ISO-10303-21; c2");
    open();
  }
  void TearDown() override {
    // The hook is set through a free function, not on the services, so it is cleared here to keep
    // it from reaching the next test.
    sessionmeta::SetLegacyBundleCopyHookForTest(nullptr);
    (void)services_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Also used within a test to start again on a removed store folder. The old services are closed
  // before new ones open the same path.
  void open() {
    if (services_) {
      (void)services_->Close();
    }
    services_ = Services::NewServices({.metaDataDir = dbPath_});
    store_ = *services_->stores.MetaStoreForTest();
  }
  SessionStore::LegacyImportResult run() {
    return services_->sessionStore.MigrateLegacyDesktopStorage(base::Ctx::Background(), legacy_.string());
  }
  // A value read straight from the database file.
  std::string query(const std::string& sql) {
    // A separate connection sees what has reached the database, not what the store may hold in
    // memory.
    auto db = base::sqlite::Database::Open(dbPath_);
    auto q = db->Prepare(sql);
    if (!q || !q->Step().value_or(false)) {
      return "<none>";
    }
    return q->Text(0);
  }

  fs::path dir_, legacy_;
  std::string dbPath_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<sessionmeta::Store> store_;
};

TEST_F(LegacyImportTest, ImportsSessionsAndBundlesOnce) {
  auto r = run();
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The files that cannot be used are passed over without turning the status into a failure.
  EXPECT_EQ(r.imported, 5);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sessions"), "5");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sessions_fts"), "5");
  EXPECT_EQ(query("SELECT state_val FROM sync_state WHERE state_key = 'legacy_desktop_sessions_migrated_v1'"), "1");

  const std::string bundles = *store_->BundlesDir();
  auto a = store_->GetSessionSnapshot(base::Ctx::Background(), "s-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Paths.StepPath, bundles + "/" + kBundleA + "/bracket.step");
  EXPECT_EQ(a->Paths.OriginalFilename, "bracket.step");
  // The 4 comes from "solidCount", as the other spelling held 0, and created_on is the day part of
  // 2024-03-05T10:00:00Z.
  EXPECT_EQ(query("SELECT solid_count || ' ' || created_on FROM sessions WHERE process_id = 's-a'"), "4 2024-03-05");
  EXPECT_EQ(a->SnapshotJSON.substr(0, 14), R"({"process_id":)");
  EXPECT_TRUE(fs::exists(fs::path(bundles) / kBundleA / "sub" / "markings.dxf"));

  // SQL joins the flag and the status into one text: 1 for the vector flag, and "completed"
  // because the file names no status.
  EXPECT_EQ(query("SELECT is_2d_vector || status FROM sessions WHERE process_id = 's-b'"), "1completed");
  EXPECT_EQ(query("SELECT file_paths_json FROM sessions WHERE process_id = 's-b'"), "{}");
  // The file has no creation time, so both columns get the same one.
  EXPECT_EQ(query("SELECT created_at = last_accessed_at FROM sessions WHERE process_id = 's-b'"), "1");
  // A file id that leaves the bundles folder touches nothing, and the
  // file's own paths outside the bundles folders are dropped.
  EXPECT_EQ(query("SELECT file_id || ' ' || file_paths_json FROM sessions WHERE process_id = 's-d'"), "../escape {}");
  EXPECT_EQ(query("SELECT status FROM sessions WHERE process_id = 's-e'"), "failed");
  auto found = store_->Search(base::Ctx::Background(), "bracket", 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ProcessID, "s-a");

  // A second start reads nothing: the sessions folder is now a plain file.
  fs::remove_all(legacy_ / "sessions");
  writeFile(legacy_ / "sessions", "not a folder");
  auto again = run();
  EXPECT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.imported, 0);
}

TEST_F(LegacyImportTest, AFailedCopyLeavesNothingAndTheNextRunCompletes) {
  int copies = 0;
  sessionmeta::SetLegacyBundleCopyHookForTest([&](std::string_view src) -> base::Status {
    // The third session's bundle fails after its first file was copied.
    if (src.find(kBundleC) != std::string_view::npos && ++copies == 2) {
      return base::Fail("disk full");
    }
    return {};
  });
  auto r = run();
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find(std::string("copy legacy bundle \"") + kBundleC + "\""),
            std::string::npos)
      << r.status.error().message();
  // Sessions handled before the failure are gone too, and no marker is left, so the next run
  // starts over with all five.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sessions_fts"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_state"), "0");
  const fs::path bundles = *store_->BundlesDir();
  EXPECT_FALSE(fs::exists(bundles / kBundleC));
  // No working folder with ".ingest-" in its name may stay behind among the bundles.
  for (const auto& e : fs::directory_iterator(bundles)) {
    EXPECT_EQ(e.path().filename().string().find(".ingest-"), std::string::npos) << e.path();
  }

  sessionmeta::SetLegacyBundleCopyHookForTest(nullptr);
  auto next = run();
  ASSERT_TRUE(next.status) << next.status.error().message();
  EXPECT_EQ(next.imported, 5);
  EXPECT_TRUE(fs::exists(bundles / kBundleC / "tube2.step"));
}

TEST_F(LegacyImportTest, MarkerRulesAndMissingSessionsFolder) {
  // Any marker value but "1" lets the import run; stored sessions stay.
  sessionmeta::SessionRecord keep{.ProcessID = "s-e", .Status = "processing"};
  ASSERT_TRUE(store_->SaveSessionSnapshot(base::Ctx::Background(), keep, {}, R"({"kept":true})"));
  {
    // The block ends this extra connection before the import runs.
    auto db = base::sqlite::Database::Open(dbPath_);
    ASSERT_TRUE(db->Exec("INSERT INTO sync_state VALUES ('legacy_desktop_sessions_migrated_v1', '0')"));
  }
  auto r = run();
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.imported, 4);
  EXPECT_EQ(query("SELECT snapshot_json || status FROM sessions WHERE process_id = 's-e'"), R"({"kept":true}processing)");

  // No sessions folder: marked as done, nothing created.
  (void)services_->Close();
  // The run above has set the marker, so a new database is needed for the import to look at the
  // folder again. The services are closed first, so that they no longer hold the files removed
  // here.
  fs::remove_all(dir_ / "store");
  open();
  fs::remove_all(legacy_ / "sessions");
  auto none = run();
  ASSERT_TRUE(none.status) << none.status.error().message();
  EXPECT_EQ(none.imported, 0);
  EXPECT_EQ(query("SELECT state_val FROM sync_state"), "1");
  EXPECT_FALSE(fs::exists(dir_ / "store" / "bundles"));
}

TEST(LegacyDirTest, FromTheEnvironmentOrTheConfigFolder) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) {
      auto it = m.find(std::string(k));
      return it == m.end() ? std::string() : it->second;
    };
  };
  // Outer spaces, the doubled slash and the trailing one are cleaned away, and the variable wins
  // over the home folder.
  EXPECT_EQ(DefaultLegacyDesktopDir(env({{"VEXO_DATA_DIR", " /data//old/ "}, {"HOME", "/h"}})), "/data/old");
  EXPECT_EQ(DefaultLegacyDesktopDir(env({{"XDG_CONFIG_HOME", "/cfg"}})), "/cfg/vexo-macos");
  EXPECT_EQ(DefaultLegacyDesktopDir(env({})), "");
}

}  // namespace
}  // namespace spindrake::app
