/*
 * Saves, reads, lists and deletes sessions through the store and checks what is left in the
 * database and on disk. Where the stored form matters, a case reads the rows through a second, raw
 * connection to the same database, so a merge rule is seen as written and not as the store reports
 * it. The raw connection also plants rows with contents a case needs, such as path JSON that
 * cannot be decoded. Calls within a case build on one another: a save merges into the row the
 * earlier saves left. Real files matter as well, since the recent list leaves out sessions whose
 * file is gone and a delete can remove a bundle folder.
 */
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fixture.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta::testing {
namespace {

// One saved row as "column=value" lines for the columns a case looks at.
std::map<std::string, std::string> Row(base::sqlite::Database& db, const std::string& pid) {
  // The position in this list is also the result column read below, so the SELECT and the map keys
  // cannot drift apart. Integer columns are read as text too, which is why expectations write "0"
  // or "3".
  static const std::vector<std::string> cols = {
      "file_id",    "file_sha256",      "original_filename", "primary_profile", "solid_count",
      "is_2d_vector", "created_on",     "created_at",        "last_accessed_at", "metadata_json",
      "file_paths_json", "snapshot_json", "status",          "is_sample"};
  std::map<std::string, std::string> out;
  // Column names cannot be bound as parameters, so they are formatted into the statement; the id
  // is bound.
  auto st = db.Prepare(fmt::format("SELECT {} FROM sessions WHERE process_id = ?", fmt::join(cols, ", ")));
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->BindText(1, pid));
  auto row = st->Step();
  // Step answers an error or whether there is a row, so both the result and the value in it must
  // hold.
  EXPECT_TRUE(row && *row);
  for (size_t i = 0; i < cols.size(); ++i) {
    out[cols[i]] = st->Text(static_cast<int>(i));
  }
  return out;
}

TEST_F(StoreFixture, SaveSessionSnapshotMergeRules) {
  Store& store = Open();
  auto raw = Raw();
  const std::string pid = "p1";
  // The steps run in order on one row, so moving or removing one changes what the later ones
  // should find. Columns missing from `want` are not compared.
  struct Step {
    std::string label;
    SessionRecord record;
    FilePaths paths;
    std::string snapshot;
    std::map<std::string, std::string> want;
    std::string fts = "";  // expected "name|profile|date|metadata" when set
    std::string kv = "";   // expected key/value rows "k=v;..." when set
  };
  // The first record has no date, so its row gets the current local date. Later steps send a
  // CreatedAt of 2020 and of 2030, and created_on still has to be this day.
  const std::string today = localDate(std::chrono::system_clock::now());
  // Text fields are overwritten by non-empty values alone. Stored forms are normalized: "ABCDEF"
  // becomes "abcdef" and "/b/f1//bracket.step" becomes "/b/f1/bracket.step". Paths are replaced as
  // a whole and not field by field: after the last step bundle_dir is gone, because that step gave
  // only a step path. The name inside file_paths_json comes from the row when the paths have none.
  const std::vector<Step> steps = {
      {"new row from an id alone",
       {.ProcessID = " p1 "},
       {},
       "  {\"session_id\":\"p1\"}\n",
       {{"status", "completed"},
        {"created_on", today},
        {"metadata_json", "{}"},
        {"file_paths_json", "{}"},
        {"snapshot_json", "{\"session_id\":\"p1\"}"},
        {"is_2d_vector", "0"},
        {"is_sample", "0"}}},
      {"first values",
       {.ProcessID = "p1",
        .FileID = "f1",
        .FileSHA256 = "ABCDEF",
        .OriginalFilename = "bracket.step",
        .PrimaryProfile = "round",
        .SolidCount = 3,
        .CreatedAt = "2020-01-01T00:00:00Z",
        .LastAccessedAt = "2024-05-01T10:00:00Z",
        .Status = "processing"},
       {.StepPath = "/b/f1//bracket.step", .BundleDir = "/b/f1/"},
       "",
       {{"file_id", "f1"},
        {"file_sha256", "abcdef"},
        {"solid_count", "3"},
        {"status", "processing"},
        {"last_accessed_at", "2024-05-01T10:00:00Z"},
        {"created_on", today},
        {"snapshot_json", "{\"session_id\":\"p1\"}"},
        {"file_paths_json",
         R"({"step_path":"/b/f1/bracket.step","bundle_dir":"/b/f1","original_filename":"bracket.step"})"}},
       "bracket.step|round|" + today + "|"},
      {"empty values keep stored ones",
       {.ProcessID = "p1", .Is2DVector = true, .LastAccessedAt = "2024-05-02T10:00:00Z", .IsSample = true},
       {},
       "",
       {{"file_id", "f1"},
        {"file_sha256", "abcdef"},
        {"original_filename", "bracket.step"},
        {"primary_profile", "round"},
        {"solid_count", "3"},
        {"status", "processing"},
        {"is_2d_vector", "1"},
        {"is_sample", "1"},
        {"last_accessed_at", "2024-05-02T10:00:00Z"},
        {"snapshot_json", "{\"session_id\":\"p1\"}"},
        {"file_paths_json",
         R"({"step_path":"/b/f1/bracket.step","bundle_dir":"/b/f1","original_filename":"bracket.step"})"}}},
      {"flags only go up, status replaced, metadata stored",
       {.ProcessID = "p1",
        .LastAccessedAt = "2024-05-03T10:00:00Z",
        .Status = "completed",
        .Metadata = {{" Customer ", " ACME "}, {" ", "x"}}},
       {},
       "{\"v\":2}",
       {{"is_2d_vector", "1"},
        {"is_sample", "1"},
        {"status", "completed"},
        {"metadata_json", "{\"Customer\":\"ACME\"}"},
        {"snapshot_json", "{\"v\":2}"}},
       "bracket.step|round|" + today + "|Customer ACME",
       "Customer=ACME"},
      {"no metadata keeps it and still rewrites the text row",
       {.ProcessID = "p1", .PrimaryProfile = "square", .CreatedAt = "2030-01-01T00:00:00Z"},
       {},
       "",
       {{"metadata_json", "{\"Customer\":\"ACME\"}"}, {"primary_profile", "square"}},
       "bracket.step|square|" + today + "|Customer ACME",
       "Customer=ACME"},
      {"paths without a name take the row's name",
       {.ProcessID = "p1"},
       {.StepPath = "/b/f2/other.step"},
       "",
       {{"file_paths_json", R"({"step_path":"/b/f2/other.step","original_filename":"bracket.step"})"},
        {"original_filename", "bracket.step"}}},
  };
  std::string createdAt;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    ASSERT_TRUE(store.SaveSessionSnapshot(ctx_, s.record, s.paths, s.snapshot));
    auto row = Row(raw, pid);
    for (const auto& [col, value] : s.want) {
      EXPECT_EQ(row[col], value) << col;
    }
    // Neither time was given in the first step, so both columns must hold the same moment, taken
    // once for the row.
    if (createdAt.empty()) {
      createdAt = row["created_at"];
      EXPECT_EQ(row["created_at"], row["last_accessed_at"]);
      EXPECT_TRUE(base::ParseRFC3339(createdAt));
    }
    EXPECT_EQ(row["created_at"], createdAt) << "created_at never changes";
    if (!s.fts.empty()) {
      EXPECT_EQ(QueryText(raw,
                          "SELECT original_filename || '|' || primary_profile || '|' || created_on || '|' || "
                          "metadata_text FROM sessions_fts WHERE process_id = ?",
                          pid),
                s.fts);
    }
    // One pair at most is expected here, so the order in which group_concat joins the rows does
    // not matter.
    if (!s.kv.empty()) {
      EXPECT_EQ(QueryText(raw,
                          "SELECT group_concat(meta_key || '=' || meta_value, ';') FROM session_metadata_kv WHERE "
                          "process_id = ?",
                          pid),
                s.kv);
    }
  }
  // Each save replaces the session's text row. A save that only added one would leave several rows
  // here for the single session.
  EXPECT_EQ(QueryText(raw, "SELECT count(*) FROM sessions_fts"), "1");
  EXPECT_EQ(store.SaveSessionSnapshot(ctx_, {.ProcessID = "  "}, {}, "").error().message(), "process_id is required");
}

// Covers the three outcomes of a read: no such session, a stored snapshot, and a row whose path
// JSON is empty or cannot be decoded.
TEST_F(StoreFixture, GetSessionSnapshot) {
  Store& store = Open();
  auto missing = store.GetSessionSnapshot(ctx_, "nope");
  ASSERT_FALSE(missing);
  // An unknown id is an error that callers can tell apart with Is, not an empty snapshot.
  EXPECT_TRUE(base::Is(missing.error(), ErrNoRows));
  EXPECT_EQ(store.GetSessionSnapshot(ctx_, " ").error().message(), "process_id is required");

  // The value 1.10 shows that the snapshot text is kept as given: decoding and encoding it again
  // could turn it into 1.1. The vector paths are handed over unsorted and with a double slash, and
  // come back cleaned and in order.
  ASSERT_TRUE(store.SaveSessionSnapshot(
      ctx_, {.ProcessID = "p1", .FileID = "f", .Status = "processing", .IsSample = true},
      {.VectorPaths = {"/b//z.svg", "/b/a.dxf"}, .OriginalFilename = "n.zip", .SizeBytes = 9}, "{\"a\": 1.10}"));
  auto got = store.GetSessionSnapshot(ctx_, "p1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->FileID, "f");
  EXPECT_EQ(got->Status, "processing");
  EXPECT_TRUE(got->IsSample);
  EXPECT_EQ(got->SnapshotJSON, "{\"a\": 1.10}");
  EXPECT_EQ(got->Paths.VectorPaths, (std::vector<std::string>{"/b/a.dxf", "/b/z.svg"}));
  EXPECT_EQ(got->Paths.SizeBytes, 9);

  auto raw = Raw();
  // These rows go in past the store, because SaveSessionSnapshot writes paths from a typed struct
  // and could not produce a number as step_path.
  ASSERT_TRUE(raw.Exec("INSERT INTO sessions (process_id, file_paths_json) VALUES ('empty', '{}'), "
                       "('broken', '{\"step_path\": 5}')"));
  got = store.GetSessionSnapshot(ctx_, "empty");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Paths.IsEmpty());
  EXPECT_EQ(got->SnapshotJSON, "");
  // Path JSON of the wrong type fails the whole read, and the message names the session. The
  // recent list treats such rows differently and still shows them.
  got = store.GetSessionSnapshot(ctx_, "broken");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decode file_paths_json for \"broken\": ")) << got.error().message();
}

TEST_F(StoreFixture, RecentSessionsSkipVanishedFiles) {
  Store& store = Open();
  const std::string present = (dir_ / "present.step").string();
  std::ofstream(present) << "x";
  // 90 sessions, newest first: the 70 newest point to files that are gone.
  for (int i = 0; i < 90; ++i) {
    // Counts hours from the start of 2024-01-01, so a larger number is a newer session: i = 0
    // gives 89, which is 2024-01-04T17:00, and i = 89 gives 0.
    int age = 89 - i;
    FilePaths paths;
    if (i < 70) {
      // From 70 on, even sessions point to the file that exists and odd ones have no paths at all.
      // Both kinds belong in the list; a session is left out for a file that is gone, not for
      // having none.
      paths.StepPath = (dir_ / fmt::format("gone{}.step", i)).string();
    } else if (i % 2 == 0) {
      paths.StepPath = present;
    }
    ASSERT_TRUE(store.SaveSessionSnapshot(
        ctx_,
        {.ProcessID = fmt::format("s{:02}", i),
         .LastAccessedAt = fmt::format("2024-01-{:02}T{:02}:00:00Z", 1 + age / 24, age % 24),
         .Metadata = {{"n", std::to_string(i)}}},
        paths, ""));
  }
  auto list = store.ListRecentSessions(ctx_, 20);
  ASSERT_TRUE(list) << list.error().message();
  // Fewer than the 20 asked for, although s84 to s89 would qualify: the call looks at a bounded
  // number of rows and does not go on until the list is full. Here it passes over 70 vanished
  // files and keeps s70 to s83, 84 rows in all.
  ASSERT_EQ(list->size(), 14u);
  EXPECT_EQ(list->front().ProcessID, "s70");
  EXPECT_EQ(list->back().ProcessID, "s83");
  EXPECT_EQ(list->front().Status, "completed");
  EXPECT_EQ(list->front().Metadata, (Metadata{{"n", "70"}}));
  EXPECT_EQ(list->front().LastAccessedLabel, vexoapi::FormatRecentTimestamp(list->front().LastAccessedAt));
  EXPECT_TRUE(list->front().MachineID.empty());
  EXPECT_FALSE(list->front().IsSample);

  // With a limit of 100 the search reaches all 90 rows, so the 20 sessions that are not missing a
  // file are found.
  list = store.ListRecentSessions(ctx_, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
}

TEST_F(StoreFixture, RecentSessionsLimitsLabelsAndUnreadablePaths) {
  Store& store = Open();
  auto raw = Raw();
  // The bulk times are no real times, but five padded digits make their text order the order of i,
  // and the list sorts by that text. Half of the rows hold path text that is not JSON, and each
  // bulk row has an empty status. The row 'old' has no access time.
  ASSERT_TRUE(raw.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
      "INSERT INTO sessions (process_id, created_at, last_accessed_at, file_paths_json, status) "
      "SELECT printf('bulk%05d', i), '2000-01-01T00:00:00Z', printf('2001-01-01T00:00:%05dZ', i), "
      "CASE WHEN i % 2 = 0 THEN 'not json' ELSE '{}' END, '' FROM n;"
      "INSERT INTO sessions (process_id, created_at, last_accessed_at) VALUES ('old', '2020-03-05T09:07:00Z', '');"));
  // Zero and negative limits fall back to 20, and 50000 is cut to 10000. The table holds 10051
  // rows, so it is the cap and not the supply that gives 10000.
  for (auto [limit, want] : {std::pair{0, 20}, std::pair{-5, 20}, std::pair{50000, 10000}, std::pair{3, 3}}) {
    auto list = store.ListRecentSessions(ctx_, limit);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(static_cast<int>(list->size()), want) << limit;
  }
  auto list = store.ListRecentSessions(ctx_, 1);
  ASSERT_TRUE(list);
  // 10050 is even, so the newest row is one with unreadable paths: it is listed all the same, and
  // its empty status is shown as "completed".
  EXPECT_EQ(list->front().ProcessID, "bulk10050");
  EXPECT_EQ(list->front().Status, "completed");
  ASSERT_TRUE(raw.Exec("DELETE FROM sessions WHERE process_id LIKE 'bulk%'"));
  list = store.ListRecentSessions(ctx_, 5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Without an access time the label is made from created_at.
  EXPECT_EQ(list->front().LastAccessedLabel, vexoapi::FormatRecentTimestamp("2020-03-05T09:07:00Z"));
}

// Two sessions share one file id, as when the same upload is opened twice. The bundle on disk may
// go only with the last session that refers to it.
TEST_F(StoreFixture, DeleteSessionKeepsSharedBundleUntilTheLastUser) {
  Store& store = Open();
  auto b = store.IngestUpload("solid", "part.step", false);
  ASSERT_TRUE(b);
  for (const char* pid : {"a", "b"}) {
    ASSERT_TRUE(store.SaveSessionSnapshot(ctx_, {.ProcessID = pid, .FileID = b->FileID, .Metadata = {{"k", "v"}}},
                                          b->Paths, "{}"));
  }
  // Deleting an id that is not stored succeeds, so a caller may repeat a delete.
  ASSERT_TRUE(store.DeleteSession(ctx_, "unknown"));
  ASSERT_TRUE(store.DeleteSession(ctx_, " a "));
  EXPECT_TRUE(fs::exists(b->Paths.BundleDir));
  auto raw = Raw();
  // Key/value and text rows carry the session id themselves, so the delete has to clear those
  // tables along with the session row.
  EXPECT_EQ(QueryText(raw, "SELECT count(*) FROM session_metadata_kv WHERE process_id = 'a'"), "0");
  EXPECT_EQ(QueryText(raw, "SELECT count(*) FROM sessions_fts WHERE process_id = 'a'"), "0");
  ASSERT_TRUE(store.DeleteSession(ctx_, "b"));
  EXPECT_FALSE(fs::exists(b->Paths.BundleDir));
  EXPECT_EQ(QueryText(raw, "SELECT count(*) FROM sessions"), "0");

  // A stored file id that is no bundle id: the rows go, the removal fails.
  ASSERT_TRUE(store.SaveSessionSnapshot(ctx_, {.ProcessID = "c", .FileID = "../x"}, {}, ""));
  // The rows are already deleted when the removal of the bundle is refused. A caller that gets
  // this error must not conclude that the session still exists.
  auto st = store.DeleteSession(ctx_, "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "gc bundle for deleted session \"c\" (file_id=\"../x\"): invalid file_id \"../x\"");
  EXPECT_EQ(QueryText(raw, "SELECT count(*) FROM sessions"), "0");
}

// The closed store object is still there, so each call has to notice the missing connection and
// answer with an error.
TEST_F(StoreFixture, SnapshotCallsAfterCloseAnswerNotInitialized) {
  Store& store = Open();
  ASSERT_TRUE(store.Close());
  EXPECT_EQ(store.SaveSessionSnapshot(ctx_, {.ProcessID = "p"}, {}, "").error().message(), kErrNotInitialized);
  EXPECT_EQ(store.GetSessionSnapshot(ctx_, "p").error().message(), kErrNotInitialized);
  EXPECT_EQ(store.ListRecentSessions(ctx_, 5).error().message(), kErrNotInitialized);
  EXPECT_EQ(store.DeleteSession(ctx_, "p").error().message(), kErrNotInitialized);
}

}  // namespace
}  // namespace spindrake::sessionmeta::testing
