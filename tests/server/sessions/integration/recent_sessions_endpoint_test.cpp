// The recent-sessions list and search over HTTP against the application's
// own session store: the limit, the search with its defaults, and HEAD.

#include <string>

#include "app/services.h"
#include "base/ctx.h"
#include "base/json.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// Twelve opened sessions, the later ones opened more recently; "bracket"
// ones carry metadata.
void storeRecentSessions(AppWithStandin& app) {
  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  ASSERT_TRUE(store) << store.error().message();
  for (int i = 0; i < 12; ++i) {
    sessionmeta::SessionRecord r;
    r.ProcessID = "proc-" + std::to_string(i);
    r.FileID = "file-" + std::to_string(i);
    r.OriginalFilename = (i % 3 == 0 ? "bracket-" : "plate-") + std::to_string(i) + ".step";
    r.PrimaryProfile = "HSS 2x2";
    r.SolidCount = i + 1;
    r.Is2DVector = i % 3 != 0;
    r.CreatedOn = "2026-12-01";
    r.CreatedAt = "2026-12-01T08:00:00Z";
    r.LastAccessedAt = "2026-12-01T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z";
    if (i % 3 == 0) {
      r.Metadata = {{"customer", "Acme <Works>"}};
    }
    ASSERT_TRUE((*store)->UpsertSession(base::Ctx::Background(), r));
    if (i == 11) {
      // The latest upload is still being analysed (as an upload records it).
      r.Status = "processing";
      ASSERT_TRUE((*store)->SaveSessionSnapshot(base::Ctx::Background(), r, {}, {}));
    }
  }
}

Json sessionsAt(httplib::Client& c, const std::string& path) {
  Json doc = getJSONAnswer(c, path);
  EXPECT_TRUE(doc["sessions"].is_array()) << path << ": " << doc.dump();
  return doc["sessions"];
}

TEST(RecentSessionsEndpoint, ListHonoursTheLimit) {
  AppWithStandin app;
  storeRecentSessions(app);
  auto c = app.Client();
  const struct {
    const char* path;
    std::size_t want;
  } cases[] = {
      {"/api/recent-sessions", 10},        {"/api/recent-sessions?limit=abc", 10},
      {"/api/sessions/recent?limit=0", 10}, {"/sessions/recent?limit=-4", 10},
      {"/api/recent-sessions?limit=3", 3}, {"/api/recent-sessions?limit=%2011%20", 11},
      {"/api/recent-sessions?limit=500", 12},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(sessionsAt(c, cs.path).size(), cs.want) << cs.path;
  }
  // Most recently opened first, labelled, with the stored metadata.
  Json list = sessionsAt(c, "/api/recent-sessions?limit=12");
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0]["process_id"], "proc-11");
  EXPECT_EQ(list[0]["status"], "processing");
  EXPECT_EQ(list[11]["process_id"], "proc-0");
  EXPECT_EQ(list[11]["metadata"], (Json{{"customer", "Acme <Works>"}}));
  EXPECT_FALSE(list[0].value("last_accessed_label", std::string()).empty()) << list[0].dump();
  EXPECT_EQ(list[0]["machine_id"], "");
  EXPECT_EQ(list[0]["is_sample"], false);

  auto head = c.Head("/api/recent-sessions");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
}

TEST(RecentSessionsEndpoint, SearchFindsSessionsWithDefaults) {
  AppWithStandin app;
  storeRecentSessions(app);
  auto c = app.Client();
  Json found = sessionsAt(c, "/api/recent-sessions?q=%20bracket%20");
  ASSERT_EQ(found.size(), 4u) << found.dump();
  for (const Json& s : found) {
    EXPECT_TRUE(s["original_filename"].get<std::string>().starts_with("bracket-")) << s.dump();
    EXPECT_EQ(s["status"], "completed") << s.dump();
    EXPECT_EQ(s["metadata"], (Json{{"customer", "Acme <Works>"}}));
    EXPECT_FALSE(s.value("last_accessed_label", std::string()).empty());
    EXPECT_EQ(s["is_2d_vector"], false);
    EXPECT_EQ(s["is_sample"], false);
  }
  EXPECT_EQ(sessionsAt(c, "/api/recent-sessions?q=bracket&limit=2").size(), 2u);
  // A search shows each session's stored status, as the list does: the
  // upload still being analysed is not reported completed.
  Json plates = sessionsAt(c, "/api/recent-sessions?q=plate&limit=50");
  ASSERT_EQ(plates.size(), 8u);
  EXPECT_EQ(plates[0]["process_id"], "proc-11");
  EXPECT_EQ(plates[0]["status"], "processing");
  EXPECT_EQ(plates[1]["status"], "completed");
  // The broad search (most sessions match) reads its rows another way.
  Json every = sessionsAt(c, "/api/recent-sessions?q=step&limit=50");
  ASSERT_EQ(every.size(), 12u) << every.dump();
  EXPECT_EQ(every[0]["status"], "processing");
  EXPECT_EQ(plates[0]["is_2d_vector"], true);
  // Metadata text is escaped in the reply.
  auto raw = c.Get("/api/recent-sessions?q=bracket");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("Acme \\u003cWorks\\u003e"), std::string::npos) << raw->body;
  // Nothing found is an empty list, not null.
  auto none = c.Get("/api/recent-sessions?q=zzzznothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "{\"sessions\":[]}\n");
}

}  // namespace
}  // namespace spindrake::testsupport
