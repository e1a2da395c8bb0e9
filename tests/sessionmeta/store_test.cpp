/*
 * Exercises the store from opening a database to concurrent use, along with its helpers for
 * metadata JSON, dates and the switch to WAL mode. Cases that use a database call the store and
 * then compare the session row, the key/value rows and the text row over a separate raw
 * connection, since a write has to keep the three in step. Several install a trace callback that
 * sees the SQL the store runs; they use it to count statements or to learn that a write has begun.
 * Those callbacks refer to local variables of the test, so they are replaced by an empty one once
 * the calls are over. The helper tests need no database and run tables of inputs.
 */
#include <future>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta::testing {
namespace {

TEST_F(StoreFixture, NewStoreCreatesSchemaInWALMode) {
  Store& store = Open();
  EXPECT_TRUE(fs::exists(DBPath()));
  EXPECT_EQ(store.bundlesDirForTest(), (dir_ / "meta" / "bundles").string());
  // WAL mode is recorded in the database file, so a connection that never asked for it reports it
  // too.
  auto raw = Raw();
  EXPECT_EQ(QueryText(raw, "PRAGMA journal_mode"), "wal");
  // Leaves out SQLite's own objects and the shadow tables of the full-text index. The pattern
  // 'sessions_fts_%' needs at least one more character, so sessions_fts itself stays in the list.
  EXPECT_EQ(QueryText(raw,
                      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type IN "
                      "('table','index') AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'sessions_fts_%' "
                      "ORDER BY name)"),
            "idx_session_metadata_kv_key_val,idx_sessions_created_on,idx_sessions_file_id,idx_sessions_file_sha256,"
            "idx_sessions_fts_order,idx_sessions_last_accessed,idx_sessions_search_order,session_metadata_kv,sessions,"
            "sessions_fts,sync_state");
  // Pins the order of the columns as well as their names.
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(name, ',') FROM pragma_table_info('sessions')"),
            "process_id,file_id,file_sha256,original_filename,primary_profile,solid_count,is_2d_vector,created_on,"
            "created_at,last_accessed_at,metadata_json,file_paths_json,snapshot_json,status,is_sample,fts_rowid");
}

TEST_F(StoreFixture, OlderDatabaseGainsColumnsWithDefaultsAndReopenChangesNothing) {
  // The raw connection opens the database before any store has run, so its folder has to be made
  // by hand.
  fs::create_directories(dir_ / "meta");
  {
    auto raw = Raw();
    // A sessions table without file_sha256, file_paths_json, snapshot_json, status, is_sample and
    // fts_rowid. Opening the store has to add these six and keep the row.
    ASSERT_TRUE(raw.Exec(
        "CREATE TABLE sessions (process_id TEXT PRIMARY KEY, file_id TEXT NOT NULL DEFAULT '', "
        "original_filename TEXT NOT NULL DEFAULT '', primary_profile TEXT NOT NULL DEFAULT '', "
        "solid_count INTEGER NOT NULL DEFAULT 0, is_2d_vector INTEGER NOT NULL DEFAULT 0, "
        "created_on TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '', "
        "last_accessed_at TEXT NOT NULL DEFAULT '', metadata_json TEXT NOT NULL DEFAULT '{}');"
        "INSERT INTO sessions (process_id, original_filename) VALUES ('old', 'bracket.step');"));
  }
  Open();
  store_.reset();
  auto raw = Raw();
  // With quote() an empty text reads as '' and a missing value as NULL, which plain concatenation
  // could not tell apart. The expected string is '' then '{}' then '' then 'completed' then 0
  // without separators; the bare 0 shows an integer.
  EXPECT_EQ(QueryText(raw,
                      "SELECT quote(file_sha256) || quote(file_paths_json) || quote(snapshot_json) || quote(status) "
                      "|| quote(is_sample) FROM sessions WHERE process_id = 'old'"),
            "'''{}''''completed'0");
  const std::string schemaSQL = "SELECT group_concat(sql, ';') FROM sqlite_master";
  // Holds the SQL text of the whole schema, so a column or index added by the second open would
  // show as a difference.
  std::string before = QueryText(raw, schemaSQL);
  Open();
  store_.reset();
  EXPECT_EQ(QueryText(raw, schemaSQL), before);
}

TEST_F(StoreFixture, MemoryNamesAppendNothingAndKeepNoBundlesDir) {
  // The special name is matched without regard to case, and a URI counts as in-memory through its
  // mode=memory parameter.
  for (const char* name : {":memory:", "FILE::MEMORY:", "file:mem1?mode=memory&cache=shared"}) {
    SCOPED_TRACE(name);
    auto s = NewStore(name);
    ASSERT_TRUE(s) << s.error().message();
    // An in-memory database has no folder to put bundles beside, so the directory stays empty.
    EXPECT_EQ((*s)->bundlesDirForTest(), "");
    EXPECT_EQ((*s)->dbPath(), name);
    // A write that succeeds shows that the tables exist on the connection that is kept. The tables
    // of a plain :memory: database would be unknown to any other connection.
    EXPECT_TRUE((*s)->UpsertSession(ctx_, SessionRecord{.ProcessID = "p1"}));
  }
  // Relative to the working directory: the URI must not have been taken for a file path.
  EXPECT_FALSE(fs::exists("file:mem1"));
}

TEST_F(StoreFixture, BlankPathUsesEnvironmentThenUserConfigDir) {
  // Points the user's config directory into the test folder, so the default path does not touch a
  // real database of whoever runs the tests.
  setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  // This variable wins over the config directory, so a value left in the environment would hide
  // the fallback checked first.
  unsetenv("VEXO_METADATA_DB");
  {
    auto s = NewStore("   ");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->dbPath(), (dir_ / "cfg" / "vexo-macos" / "session_metadata.db").string());
  }
  EXPECT_TRUE(fs::exists(dir_ / "cfg" / "vexo-macos" / "session_metadata.db"));
  // XDG_CONFIG_HOME is still set here, which shows the precedence. The blanks around the path have
  // to be trimmed.
  setenv("VEXO_METADATA_DB", (" " + (dir_ / "env.db").string() + " ").c_str(), 1);
  {
    auto s = NewStore("");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->dbPath(), (dir_ / "env.db").string());
  }
  // Environment variables belong to the whole process and would otherwise reach the tests that run
  // after this one.
  unsetenv("VEXO_METADATA_DB");
  unsetenv("XDG_CONFIG_HOME");
}

// The merge rules of UpsertSession and SetMetadata, applied in order to one
// session, each step checked on the row, the key/value rows and the text row.
TEST_F(StoreFixture, UpsertAndSetMetadataMergeRules) {
  Store& store = Open();
  auto raw = Raw();
  // Each step starts from what the steps before it left. The stored state is written as joined
  // text, so one comparison covers several columns.
  struct Step {
    const char* name;
    std::function<Status()> run;
    const char* metadataJSON;
    const char* kvRows;   // "key=value;..."
    const char* ftsText;  // "file|profile|date|metadata text"
    const char* row;      // "file_id|sha|solids|2d|created_on"
  };
  // Blanks around the id, the name and the metadata have to go, and the entry with the blank key
  // is dropped. The expected date is 2024-03-06 because 23:30 UTC on 5 March is 02:30 on the 6th
  // at UTC+3.
  SessionRecord first{.ProcessID = "  p1 ",
                      .FileID = "f1",
                      .FileSHA256 = "ABCDEF",
                      .OriginalFilename = " bracket.step ",
                      .PrimaryProfile = "Round Tube",
                      .SolidCount = 3,
                      .Is2DVector = true,
                      .CreatedAt = "2024-03-05T23:30:00Z",
                      .Metadata = {{" Customer ", " ACME "}, {" ", "x"}, {"job", "42"}}};
  std::vector<Step> steps = {
      {"insert with metadata", [&] { return store.UpsertSession(ctx_, first); },
       R"({"Customer":"ACME","job":"42"})", "Customer=ACME;job=42;",
       "bracket.step|Round Tube|2024-03-06|Customer ACME job 42", "f1|abcdef|3|1|2024-03-06"},
      // The INSERT OR REPLACE trap: an upsert without metadata keeps the
      // key/value rows, and empty fields keep what is stored.
      {"empty upsert keeps everything", [&] {
         // The new CreatedOn is ignored because the row already has a date.
         return store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .CreatedOn = "2030-01-01"});
       },
       R"({"Customer":"ACME","job":"42"})", "Customer=ACME;job=42;",
       "bracket.step|Round Tube|2024-03-06|Customer ACME job 42", "f1|abcdef|3|1|2024-03-06"},
      {"new values replace, 2D flag stays", [&] {
         // Metadata that is given replaces the stored map and is not merged into it: Customer and
         // job disappear. A blank value is kept as an empty one, unlike a blank key. The false 2D
         // flag cannot take back the stored 1.
         return store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .FileID = "f2", .SolidCount = 5,
                                                        .Is2DVector = false, .Metadata = {{"note", " "}}});
       },
       R"({"note":""})", "note=;", "bracket.step|Round Tube|2024-03-06|note", "f2|abcdef|5|1|2024-03-06"},
      {"set metadata replaces the map", [&] {
         // SetMetadata trims the id, the keys and the values by the same rules. Its empty map, in
         // the next step, clears what is stored, while UpsertSession reads an empty map as "not
         // given" and keeps it.
         return store.SetMetadata(ctx_, " p1 ", {{"material", " mild steel "}, {"", "dropped"}});
       },
       R"({"material":"mild steel"})", "material=mild steel;", "bracket.step|Round Tube|2024-03-06|material mild steel",
       "f2|abcdef|5|1|2024-03-06"},
      {"set empty metadata clears", [&] { return store.SetMetadata(ctx_, "p1", {}); }, "{}", "",
       "bracket.step|Round Tube|2024-03-06|", "f2|abcdef|5|1|2024-03-06"},
  };
  std::string createdAt;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Status st = s.run();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(QueryText(raw, "SELECT metadata_json FROM sessions WHERE process_id = ?", "p1"), s.metadataJSON);
    // The inner query sorts by key so the joined text is the same on each run. group_concat over
    // no rows is NULL, and coalesce turns that into the empty text expected after clearing.
    EXPECT_EQ(QueryText(raw,
                        "SELECT coalesce(group_concat(meta_key || '=' || meta_value || ';', ''), '') FROM "
                        "(SELECT * FROM session_metadata_kv WHERE process_id = ? ORDER BY meta_key)",
                        "p1"),
              s.kvRows);
    // Joining with ';' would make a leftover second text row visible.
    EXPECT_EQ(QueryText(raw,
                        "SELECT group_concat(original_filename || '|' || primary_profile || '|' || created_on || '|' "
                        "|| metadata_text, ';') FROM sessions_fts WHERE process_id = ?",
                        "p1"),
              s.ftsText);
    EXPECT_EQ(QueryText(raw,
                        "SELECT file_id || '|' || file_sha256 || '|' || solid_count || '|' || is_2d_vector || '|' "
                        "|| created_on FROM sessions WHERE process_id = ?",
                        "p1"),
              s.row);
    std::string ca = QueryText(raw, "SELECT created_at FROM sessions WHERE process_id = ?", "p1");
    if (createdAt.empty()) {
      createdAt = ca;
    }
    // Only the first step sends a creation time; the later ones must not replace it with the time
    // of the write.
    EXPECT_EQ(ca, "2024-03-05T23:30:00Z");
  }
}

// SetMetadata may come before any upsert of the session. It then creates the row, dated today in
// local time, with one moment for both times and the default status.
TEST_F(StoreFixture, SetMetadataForUnknownSessionMakesMinimalRow) {
  Store& store = Open();
  ASSERT_TRUE(store.SetMetadata(ctx_, "ghost", {{"k", "v"}}));
  auto raw = Raw();
  EXPECT_EQ(QueryText(raw, "SELECT created_on = date('now', 'localtime') FROM sessions WHERE process_id = ?", "ghost"),
            "1");
  // The comparison yields 1, the status follows, and the file name adds nothing because it is
  // empty.
  EXPECT_EQ(QueryText(raw,
                      "SELECT (created_at = last_accessed_at) || status || original_filename FROM sessions "
                      "WHERE process_id = ?",
                      "ghost"),
            "1completed");
  std::string ts = QueryText(raw, "SELECT created_at FROM sessions WHERE process_id = ?", "ghost");
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  EXPECT_EQ(ts.find("0Z"), std::string::npos) << "trailing fraction zeros dropped: " << ts;
}

TEST_F(StoreFixture, FailedWriteLeavesNothingBehind) {
  Store& store = Open();
  ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .Metadata = {{"a", "1"}}}));
  {
    auto raw = Raw();
    // Breaks the text-row step that runs last in the transaction.
    ASSERT_TRUE(raw.Exec("ALTER TABLE sessions_fts RENAME TO sessions_fts_away"));
  }
  // Changes the row and the metadata before it reaches the text row, so the rollback has something
  // to undo.
  auto st = store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .FileID = "new", .Metadata = {{"b", "2"}}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("delete fts row for \"p1\""), std::string::npos) << st.error().message();
  auto raw = Raw();
  // file_id is still empty, so the concatenation is the old JSON alone. Had the row been
  // committed, it would begin with "new".
  EXPECT_EQ(QueryText(raw, "SELECT file_id || metadata_json FROM sessions WHERE process_id = 'p1'"), R"({"a":"1"})");
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(meta_key) FROM session_metadata_kv"), "a");
}

TEST_F(StoreFixture, RequiredIdAndClosedStoreAnswerErrors) {
  Store& store = Open();
  auto st = store.UpsertSession(ctx_, SessionRecord{.ProcessID = "   ", .FileID = "f"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "process_id is required");
  EXPECT_EQ(Raw().Changes(), 0);
  ASSERT_TRUE(store.Close());
  // A second Close succeeds as well.
  ASSERT_TRUE(store.Close());
  const std::string closed = "session metadata store is not initialized";
  EXPECT_EQ(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p"}).error().message(), closed);
  EXPECT_EQ(store.SetMetadata(ctx_, "p", {}).error().message(), closed);
  EXPECT_EQ(store.GetMetadata(ctx_, "p").error().message(), closed);
  EXPECT_EQ(store.Search(ctx_, "x", 5).error().message(), closed);
  // The batch lookup and the enrichment of the recent list answer a closed store with success and
  // no data, unlike the calls above. The list can then still be shown without metadata.
  auto batch = store.GetMetadataBatch(ctx_, {"p"});
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  std::vector<vexoapi::RecentSessionSummary> rows(1);
  rows[0].ProcessID = "p";
  EXPECT_TRUE(store.EnrichRecentSessions(ctx_, rows));
}

TEST_F(StoreFixture, GetMetadataReadsBrokenValuesAsEmpty) {
  Store& store = Open();
  auto raw = Raw();
  int i = 0;
  // Anything other than an object whose values are all strings reads as an empty map: a number as
  // value, an array or broken text is not an error for the caller. Only the last of the seven
  // gives an entry.
  for (const char* stored : {"", "null", "{}", "[1,2]", R"({"a":1})", "{broken", R"({"a":"b"})"}) {
    std::string pid = "p" + std::to_string(i++);
    auto ins = raw.Prepare("INSERT INTO sessions (process_id, metadata_json) VALUES (?, ?)");
    ASSERT_TRUE(ins && ins->BindAll(pid, stored) && ins->Exec());
    auto m = store.GetMetadata(ctx_, pid);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->size(), std::string(stored) == R"({"a":"b"})" ? 1u : 0u) << stored;
  }
  // An unknown session also gives an empty map, where GetSessionSnapshot would answer ErrNoRows.
  auto unknown = store.GetMetadata(ctx_, "nobody");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(StoreFixture, BatchLookupBindsAtMost400IdsPerQuery) {
  Store& store = Open();
  ASSERT_TRUE(store.SetMetadata(ctx_, "id7", {{"k", "v"}}));
  ASSERT_TRUE(store.SetMetadata(ctx_, "id999", {{"k", "w"}}));
  ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "id8"}));
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("id" + std::to_string(i));
  }
  ids.push_back(" id7 ");  // a repeat after trimming
  ids.push_back("");
  int queries = 0;
  store.SetTraceForTest([&](std::string_view sql) {
    // Counts the lookup statements alone, whatever else the call may run.
    if (sql.find("WHERE process_id IN (") != std::string_view::npos) {
      ++queries;
    }
  });
  auto batch = store.GetMetadataBatch(ctx_, ids);
  store.SetTraceForTest(nullptr);
  ASSERT_TRUE(batch) << batch.error().message();
  // 1000 different ids at 400 per query make 400, 400 and 200.
  EXPECT_EQ(queries, 3);
  // Sessions without metadata are absent from the result: id8 exists but has none, so just id7 and
  // id999 remain. A caller must not expect an entry for each id it asked for.
  EXPECT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at("id999").at("k"), "w");

  // The third row keeps an empty id and must not make the call fail.
  std::vector<vexoapi::RecentSessionSummary> rows(3);
  rows[0].ProcessID = "id7";
  rows[1].ProcessID = "id8";
  rows[1].Metadata = {{"kept", "x"}};
  ASSERT_TRUE(store.EnrichRecentSessions(ctx_, rows));
  EXPECT_EQ(rows[0].Metadata, (Metadata{{"k", "v"}}));
  // Because id8 is absent from the lookup, the metadata its row already had is left alone and not
  // overwritten with an empty map.
  EXPECT_EQ(rows[1].Metadata, (Metadata{{"kept", "x"}}));
}

// Another process holds the write lock for a while: the upsert waits for it
// (immediate transaction plus busy time-out) instead of failing at once.
TEST_F(StoreFixture, WriteWaitsForAnotherWriter) {
  Store& store = Open();
  ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .FileID = "a"}));
  auto other = Raw();
  // An immediate transaction takes the write lock at its start, so the store cannot write until
  // the commit below.
  auto tx = base::sqlite::Transaction::Begin(other, base::sqlite::TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(other.Exec("UPDATE sessions SET file_id = 'other' WHERE process_id = 'p1'"));
  // The other commits only once the upsert has begun its statement.
  std::promise<void> begun;
  // The trace runs for each statement, but a promise can be set once and throws the second time.
  std::once_flag once;
  store.SetTraceForTest([&](std::string_view) { std::call_once(once, [&] { begun.set_value(); }); });
  // launch::async makes the upsert run on its own thread. A deferred task would not start before
  // get(), and the wait below would run out.
  auto pending = std::async(std::launch::async, [&] {
    return store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .PrimaryProfile = "Pipe"});
  });
  // The time limit keeps a store that never reaches a statement from hanging the test for good.
  ASSERT_EQ(begun.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(tx->Commit());
  // Waits for the upsert to finish before the callback is taken away, since its statements still
  // go through it.
  Status st = pending.get();
  store.SetTraceForTest({});
  ASSERT_TRUE(st) << st.error().message();
  // The upsert gave no file id, so it keeps the one it finds. "other" shows that it merged with
  // the row as the other writer committed it; "aPipe" would mean an outdated value was written
  // back.
  EXPECT_EQ(QueryText(other, "SELECT file_id || primary_profile FROM sessions WHERE process_id = 'p1'"), "otherPipe");
}

// Many request threads share the one connection: no call fails, nothing is
// lost, and a reader never sees half of a write.
TEST_F(StoreFixture, ConcurrentWritersAndReadersShareTheConnection) {
  Store& store = Open();
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy, because the loop variable goes on changing while the
    // workers run. Workers hand back a text, empty on success, and the checks are made in the main
    // thread.
    workers.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (int i = 0; i < kEach; ++i) {
        std::string pid = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto st = store.UpsertSession(ctx_, SessionRecord{.ProcessID = pid, .OriginalFilename = "tube.step",
                                                          .Metadata = {{"thread", std::to_string(t)}}});
        if (!st) {
          return st.error().message();
        }
        auto found = store.Search(ctx_, "thread=" + std::to_string(t), 1000);
        if (!found) {
          return found.error().message();
        }
        // Only this worker writes its thread value, and it has stored i + 1 sessions by now. Fewer
        // would mean a lost write or missing metadata, more a mix-up with another thread; the
        // limit of 1000 is well above the 40 per thread.
        if (found->size() != static_cast<size_t>(i + 1)) {
          return pid + ": search saw " + std::to_string(found->size());
        }
      }
      return "";
    }));
  }
  // get() waits for the worker, so all writes are done before the final search.
  for (auto& w : workers) {
    EXPECT_EQ(w.get(), "");
  }
  auto all = store.Search(ctx_, "tube", 1000);
  ASSERT_TRUE(all);
  // 6 threads with 40 sessions each give 240, again below the limit.
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
}

// A statement that fails as it starts (here a damaged full-text index) is
// the search failing, not the reading of its rows.
TEST_F(StoreFixture, SearchStatementFailingAtItsFirstStepIsTheSearchFailing) {
  Store& store = Open();
  ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p1", .OriginalFilename = "bracket.step"}));
  {
    auto raw = Raw();
    // Without its structure record the index cannot be read.
    ASSERT_TRUE(raw.Exec("DELETE FROM sessions_fts_data WHERE id = 10"));
  }
  auto r = store.Search(ctx_, "bracket", 5);
  ASSERT_FALSE(r);
  // Just the prefix is compared, since the rest is the message of the failed statement.
  EXPECT_TRUE(r.error().message().starts_with("search sessions: ")) << r.error().message();
}

TEST_F(StoreFixture, CancelledContextStopsTheCall) {
  Store& store = Open();
  auto [ctx, cancel] = Ctx::WithCancel(Ctx::Background());
  // Cancelled before the first call, so the outcome does not depend on timing.
  cancel();
  auto r = store.Search(ctx, "anything", 5);
  ASSERT_FALSE(r);
  // Is finds the cancellation even when the store has added its own text to the error.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  auto st = store.UpsertSession(ctx, SessionRecord{.ProcessID = "p"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  // The connection is left clean for the next caller.
  ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = "p"}));
}

// enableWAL receives both the attempt and the pause as functions, so the retries can be counted
// without a locked database or real waiting.
TEST(WALSwitch, RetriesBusyTenTimesAndStopsOnOtherErrors) {
  struct Case {
    int busyFailures;
    bool otherError;
    bool ok;
    int sleeps;
  };
  // Nine busy answers are followed by a success on the tenth attempt, after nine pauses. With ten
  // the call gives up: an eleventh attempt would have succeeded, and the pause is made after the
  // tenth failure too. Another error ends it at once without a pause.
  for (const Case& c : {Case{0, false, true, 0}, Case{9, false, true, 9}, Case{10, false, false, 10},
                        Case{0, true, false, 0}}) {
    int calls = 0;
    int sleeps = 0;
    Status st = enableWAL(
        [&]() -> Status {
          ++calls;
          if (c.otherError) {
            return base::Fail("disk I/O error");
          }
          if (calls <= c.busyFailures) {
            // Both failures are built from a text alone, so the message is what marks this one as
            // worth a retry.
            return base::Fail("database is locked (SQLITE_BUSY)");
          }
          return {};
        },
        [&](std::chrono::milliseconds d) {
          // Ten pauses of 25 ms bound the added wait to 250 ms.
          EXPECT_EQ(d.count(), 25);
          ++sleeps;
        });
    EXPECT_EQ(bool(st), c.ok) << c.busyFailures;
    EXPECT_EQ(sleeps, c.sleeps) << c.busyFailures;
  }
}

TEST(Metadata, ParseMetadataJSONReadsOnlyObjectsOfStrings) {
  struct Case {
    std::string text;
    Metadata want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"a":"b"})", {{"a", "b"}}},
           {R"({"b":"1","a":"2","b":"3"})", {{"a", "2"}, {"b", "3"}}},  // out of order, the last one counts
           {R"({"a":"1","c":"2"})", {{"a", "1"}, {"c", "2"}}},
           {" { \"a\" : \" b \" ,\n \"c\":\"\" } ", {{"a", " b "}, {"c", ""}}},
           {R"({"a":"b\"q","u":"\u00e9"})", {{"a", "b\"q"}, {"u", "\xc3\xa9"}}},
           {R"({"a":"b",})", {}},
           {R"({"a":"b"} x)", {}},
           {R"({"a":"b","n":1})", {}},
           {"{\"a\":\"\xff\"}", {}},
           {"null", {}},
           {"[]", {}},
       }) {
    EXPECT_EQ(parseMetadataJSON(c.text), c.want) << c.text;
    // Read into a map that held other entries, as a search reuses its record.
    for (Metadata before : {Metadata{{"a", "old"}, {"b", "x"}, {"z", "y"}}, Metadata{{"c", "1"}}, Metadata{}}) {
      // Entries left from the earlier contents must go, even when the text cannot be read.
      // {"a":"b"} read over a, b and z has to leave a alone, with its new value.
      parseMetadataJSONInto(c.text, before);
      EXPECT_EQ(before, c.want) << c.text;
    }
  }
}

TEST(Dates, ExtractISODateWithPinnedZone) {
  // The sign in a POSIX TZ value is reversed: "UTC-3" is three hours ahead of UTC. tzset makes the
  // C library take the new value.
  setenv("TZ", "UTC-3", 1);
  tzset();
  struct Case {
    const char* in;
    const char* out;
  };
  // A plain date is taken as it is, while a time is moved to the local zone first. 20:59:59
  // becomes 23:59:59 on the same day and 21:00:00.5 passes midnight; 23:30 at -05:00 is 04:30 UTC
  // on the 6th, 07:30 local. Unreadable text after a valid date falls back to that date, but a day
  // the calendar lacks, such as 2023-02-29, gives an empty result.
  for (const Case& c : {
           Case{"2024-03-05", "2024-03-05"},
           Case{" 2024-03-05 ", "2024-03-05"},
           Case{"2024-03-05T10:00:00Z", "2024-03-05"},
           Case{"2024-03-05T23:30:00Z", "2024-03-06"},
           Case{"2024-03-05T23:30:00.123456789Z", "2024-03-06"},
           Case{"2024-03-05T23:30:00-05:00", "2024-03-06"},
           Case{"2024-03-05T22:00:00", "2024-03-06"},   // zone-less is UTC
           Case{"2024-03-05 20:59:59", "2024-03-05"},
           Case{"2024-03-05T21:00:00.5", "2024-03-06"},
           Case{"2024-03-05garbage", "2024-03-05"},
           Case{"2024-02-30", ""},
           Case{"2024-02-29", "2024-02-29"},
           Case{"2023-02-29", ""},
           Case{"05/03/2024", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(extractISODate(c.in), c.out) << c.in;
  }
  auto now = std::chrono::system_clock::from_time_t(1709681400);  // 2024-03-05T23:30:00Z
  // The sources are tried in order: the given date, then the date of created_at, then the current
  // time. "bad" is passed over for created_at, and with both empty 23:30 UTC becomes 6 March
  // local.
  EXPECT_EQ(normalizeCreatedOn("bad", "2024-01-02T00:00:00Z", now), "2024-01-02");
  EXPECT_EQ(normalizeCreatedOn("", "", now), "2024-03-06");
  // Keys come out sorted, and a blank value leaves its key without a trailing space.
  EXPECT_EQ(buildMetadataText({{"job", "42"}, {"customer", "ACME"}, {"note", " "}}), "customer ACME job 42 note");
}

// A page shown over and over records its access once a second, unless
// anything else was written in between: then the access is written again,
// so that the order of recent sessions stays exact.
TEST_F(StoreFixture, RepeatedAccessIsWrittenOnceUnlessSomethingChanged) {
  Store& store = Open();
  // A write of the row: the whole row, or its access time alone when that
  // is all that changes; only the former writes the search row again.
  int upserts = 0;
  int searchRows = 0;
  store.SetTraceForTest([&](std::string_view sql) {
    // The blank after "sessions" keeps inserts into sessions_fts out of this count. SetMetadata is
    // expected to add nothing here, as its own statements match neither form.
    if (sql.starts_with("INSERT INTO sessions (process_id, file_id") ||
        sql.starts_with("UPDATE sessions SET last_accessed_at")) {
      ++upserts;
    }
    if (sql.starts_with("INSERT INTO sessions_fts")) {
      ++searchRows;
    }
  });
  // Neither record has an access time, so the store takes the time of the call.
  const SessionRecord p1{.ProcessID = "p1", .FileID = "f1"};
  const SessionRecord p2{.ProcessID = "p2", .FileID = "f2"};
  struct Step {
    const char* name;
    std::function<Status()> run;
    int writes;
    int searchRows;
  };
  // "Again at once" is skipped because nothing was written since the same access. A different
  // field, another session's access or any other write makes the next access count again. The
  // search row is written anew when a searchable field such as the name changes, not for the
  // access time.
  const Step steps[] = {
      {"first access", [&] { return store.RecordSessionAccess(ctx_, p1); }, 1, 1},
      {"again at once", [&] { return store.RecordSessionAccess(ctx_, p1); }, 0, 0},
      // The stored upload's id stays: only the access time is written.
      {"with another field",
       [&] { return store.RecordSessionAccess(ctx_, SessionRecord{.ProcessID = "p1", .FileID = "f9"}); }, 1, 0},
      {"with another name",
       [&] {
         return store.RecordSessionAccess(ctx_, SessionRecord{.ProcessID = "p1", .OriginalFilename = "frame.step"});
       },
       1, 1},
      {"another session", [&] { return store.RecordSessionAccess(ctx_, p2); }, 1, 1},
      {"back to the first", [&] { return store.RecordSessionAccess(ctx_, p1); }, 1, 0},
      {"our own write", [&] { return store.SetMetadata(ctx_, "p2", {{"k", "v"}}); }, 0, 1},
      {"after our own write", [&] { return store.RecordSessionAccess(ctx_, p1); }, 1, 0},
      {"a write by another connection",
       [&] {
         // The trace does not see this connection, hence 0 and 0. The next step shows that the
         // store still notices the change made from outside.
         auto raw = Raw();
         return raw.Exec("UPDATE sessions SET primary_profile = 'Flat' WHERE process_id = 'p2'");
       },
       0, 0},
      {"after that write", [&] { return store.RecordSessionAccess(ctx_, p1); }, 1, 0},
      {"a second later",
       [&] {
         // Just over the one second during which a repeated access is skipped.
         std::this_thread::sleep_for(std::chrono::milliseconds(1050));
         return store.RecordSessionAccess(ctx_, p1);
       },
       1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The counters run on through all steps, so each step is judged by the difference.
    const int before = upserts;
    const int searchBefore = searchRows;
    Status st = s.run();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(upserts - before, s.writes);
    EXPECT_EQ(searchRows - searchBefore, s.searchRows);
  }
  store.SetTraceForTest(nullptr);
  auto raw = Raw();
  // p1 was opened last, so it must come first although several of its accesses were not written.
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(process_id) FROM "
                           "(SELECT process_id FROM sessions ORDER BY last_accessed_at DESC)"),
            "p1,p2");
}

}  // namespace
}  // namespace spindrake::sessionmeta::testing
