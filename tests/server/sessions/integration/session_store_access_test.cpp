/*
 * Checks how opening a session is written to the metadata store and how lists of recent sessions
 * are completed from it. Most tests call the session workflows directly with a detail built by
 * detailOf and read the row back with findRecord, so no page is rendered. What a row holds comes
 * from three places: the detail, the facts kept in memory under file or process id, and the row
 * already stored. The last test runs a server that could not open its store.
 */
#include "app/session_workflows.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/gofmt.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "support/app_standin.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"
#include "server/diag_log.h"

namespace spindrake {
namespace {

namespace fs = std::filesystem;
using testsupport::AppWithStandin;

const std::string kStep = "ISO-10303-21;\nHEADER;\nENDSEC;\nEND-ISO-10303-21;\n";

// The search matches text, so the row is then picked by its exact process id. No store, a failed
// search and a missing row all give the same empty result.
std::optional<sessionmeta::SessionRecord> findRecord(server::Server& s, const std::string& query,
                                                     const std::string& pid) {
  auto store = testsupport::metaStoreOf(s);
  if (!store) {
    return std::nullopt;
  }
  auto rows = store->Search(base::Ctx::Background(), query, 50);
  if (!rows) {
    return std::nullopt;
  }
  for (auto& r : *rows) {
    if (r.ProcessID == pid) {
      return r;
    }
  }
  return std::nullopt;
}

vexoapi::SessionDetailResponse detailOf(const std::string& pid, const std::string& fileID,
                                        std::vector<std::string> profiles) {
  vexoapi::SessionDetailResponse d;
  d.ProcessID = pid;
  d.FileID = fileID;
  // Makes the list of solids present even when no profile is given, so such a detail has zero
  // solids and not an unknown number.
  d.Solids.emplace();
  for (auto& p : profiles) {
    vexoapi::SolidDetail s;
    s.Stock.Profile = p;
    d.Solids->push_back(std::move(s));
  }
  return d;
}

TEST(SessionStoreAccess, OpeningAfterARestartKeepsNameAndDateAndMovesTheAccessTime) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string boundary = "b0undary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gusset.step\"\r\n\r\n" +
                           kStep + "\r\n--" + boundary + "--\r\n";
  auto res = c.Post("/upload", body, "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto create = base::ParseJSON(app.engine().controls().LastRequest("POST", "/v1/process")->body).value();
  const std::string fileID = create.value("file_id", "");
  std::string pid;
  {
    auto rows = testsupport::metaStoreOf(app.server())->Search(base::Ctx::Background(), "gusset", 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    pid = rows->front().ProcessID;
  }
  auto before = findRecord(app.server(), "gusset", pid);
  ASSERT_TRUE(before);

  app.Restart();
  // The restart has emptied the facts in memory, so the file name checked below can only come from
  // the stored row.
  ASSERT_FALSE(app.server().sessions().facts().Find(pid));
  // Puts a gap between the two access times, since the comparison at the end is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto detail = detailOf(pid, fileID, {"Round", "Rectangular"});
  app.server().sessions().RecordSessionOpened(base::Ctx::Background(), &detail);

  auto after = findRecord(app.server(), "gusset", pid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->OriginalFilename, "gusset.step");
  EXPECT_EQ(after->CreatedOn, before->CreatedOn);
  // The first solid's profile becomes the primary one; both solids are counted.
  EXPECT_EQ(after->PrimaryProfile, "Round");
  EXPECT_EQ(after->SolidCount, 2);
  EXPECT_TRUE(std::regex_match(after->LastAccessedAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << after->LastAccessedAt;
  // Compared as times and not as text: the fraction is optional, and as text "00.5Z" sorts before
  // "00Z" although it is later.
  auto t0 = base::ParseRFC3339(before->LastAccessedAt);
  auto t1 = base::ParseRFC3339(after->LastAccessedAt);
  ASSERT_TRUE(t0 && t1);
  EXPECT_GT(*t1, *t0);
}

TEST(SessionStoreAccess, NameAndFlatMarkComeFromTheSessionFacts) {
  AppWithStandin app;
  auto& cache = app.server().sessions().facts();
  // The name is remembered under the file id and the flat mark under the process id; the one row
  // must bring both together.
  cache.Remember({"f-1"}, app::SessionFacts{.uploadName = "bracket-plate.dxf"});
  cache.MarkVector("p-1");
  auto detail = detailOf("p-1", "f-1", {});
  app.server().sessions().RecordSessionOpened(base::Ctx::Background(), &detail);
  auto rec = findRecord(app.server(), "bracket", "p-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->OriginalFilename, "bracket-plate.dxf");
  EXPECT_EQ(rec->PrimaryProfile, "");
  EXPECT_EQ(rec->SolidCount, 0);
  EXPECT_TRUE(rec->Is2DVector);

  // No detail, or one without an id: nothing is written.
  app.server().sessions().RecordSessionOpened(base::Ctx::Background(), nullptr);
  // An id of spaces counts as no id. The file id is the same as above, so a row written by mistake
  // would carry the same name and turn up in the search below.
  auto blank = detailOf("  ", "f-1", {"Round"});
  app.server().sessions().RecordSessionOpened(base::Ctx::Background(), &blank);
  auto rows = testsupport::metaStoreOf(app.server())->Search(base::Ctx::Background(), "bracket", 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST(SessionStoreAccess, RecentListsGetLabelsAndMetadata) {
  AppWithStandin app;
  auto store = testsupport::metaStoreOf(app.server());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetMetadata(base::Ctx::Background(), "p-2", {{"customer", "Acme"}}));
  std::vector<vexoapi::RecentSessionSummary> list(2);
  // The first entry already has a label, which must survive although a date is there to build one
  // from. The second has just a creation date, which then serves for its label.
  list[0].ProcessID = "p-1";
  list[0].LastAccessedLabel = "kept";
  list[0].LastAccessedAt = "2020-01-01T00:00:00Z";
  list[1].ProcessID = "p-2";
  list[1].CreatedAt = "2021-06-01T12:00:00Z";
  app.server().sessions().FinalizeRecentSessions(base::Ctx::Background(), list, "recent_sessions:enrich_meta");
  EXPECT_EQ(list[0].LastAccessedLabel, "kept");
  EXPECT_EQ(list[1].LastAccessedLabel, vexoapi::FormatRecentTimestamp("2021-06-01T12:00:00Z"));
  EXPECT_FALSE(list[1].LastAccessedLabel.empty());
  EXPECT_EQ(list[1].Metadata.at("customer"), "Acme");
  EXPECT_TRUE(list[0].Metadata.empty());
}

TEST(SessionStoreAccess, WithoutAStoreOnlyLabelsAreFilled) {
  const fs::path dir = fs::temp_directory_path() / ("no_store_" + base::RandomHex(6).value_or("x"));
  fs::create_directories(dir);
  // A plain file stands where the database's folder would have to be, so the store cannot be
  // opened. The server must start all the same.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  auto made = server::Server::NewServer(nullptr, "", false,
                                        server::ServerOptions{.shopRateDataDir = (dir / "rates").string(),
                                                              .metaDataDir = (dir / "blocker" / "meta.db").string()});
  ASSERT_TRUE(made);
  auto& s = **made;
  EXPECT_EQ(testsupport::metaStoreOf(s), nullptr);
  auto detail = detailOf("p-1", "f-1", {"Round"});
  // Has nowhere to write and must simply return.
  s.sessions().RecordSessionOpened(base::Ctx::Background(), &detail);
  std::vector<vexoapi::RecentSessionSummary> list(1);
  list[0].LastAccessedAt = "2021-06-01T12:00:00Z";
  s.sessions().FinalizeRecentSessions(base::Ctx::Background(), list, "recent_sessions:enrich_meta");
  EXPECT_FALSE(list[0].LastAccessedLabel.empty());
  // A missing store is an expected state here, so it must not be logged as a failure to add
  // metadata.
  EXPECT_EQ(s.diagLog().Format().find("recent_sessions:enrich_meta"), std::string::npos);
  (void)s.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spindrake
