/*
 * Opens the SQLite store of sessions, brings its schema up to date, and reads and writes sessions
 * and their metadata. NewStore resolves the path, sets up the single connection and runs
 * initSchema before the Store takes the connection over, so later calls can rely on the tables,
 * links and indexes. Session reads and writes reach the connection through withDB. Writes run in
 * an immediate transaction, so that a session row, its key/value pairs and its search row change
 * together. Plain upserts and recorded accesses share upsertSessionLocked, and lastAccess_ lets
 * repeated accesses skip the write.
 */
#include "sessionmeta/store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text_space.h"
#include "platform/dirs.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

namespace fs = std::filesystem;
using base::Fail;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using base::sqlite::TxMode;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The most ids bound in one IN list, which stays below the 999 variables that older SQLite builds
// allow in a statement.
constexpr size_t kBatchChunk = 400;

// The index on key/value pairs compares without regard to ASCII case, as the
// search filters do, so that they can use it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  process_id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL DEFAULT '',
  file_sha256 TEXT NOT NULL DEFAULT '',
  original_filename TEXT NOT NULL DEFAULT '',
  primary_profile TEXT NOT NULL DEFAULT '',
  solid_count INTEGER NOT NULL DEFAULT 0,
  is_2d_vector INTEGER NOT NULL DEFAULT 0,
  created_on TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  last_accessed_at TEXT NOT NULL DEFAULT '',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  file_paths_json TEXT NOT NULL DEFAULT '{}',
  snapshot_json TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'completed',
  is_sample INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS session_metadata_kv (
  process_id TEXT NOT NULL,
  meta_key TEXT NOT NULL,
  meta_value TEXT NOT NULL,
  PRIMARY KEY (process_id, meta_key),
  FOREIGN KEY (process_id) REFERENCES sessions(process_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_metadata_kv_key_val
  ON session_metadata_kv (meta_key COLLATE NOCASE, meta_value COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_sessions_created_on ON sessions (created_on);
CREATE INDEX IF NOT EXISTS idx_sessions_last_accessed ON sessions (last_accessed_at, created_at);
CREATE VIRTUAL TABLE IF NOT EXISTS sessions_fts USING fts5(
  process_id UNINDEXED,
  original_filename,
  primary_profile,
  created_on,
  metadata_text,
  tokenize='unicode61'
);
CREATE TABLE IF NOT EXISTS sync_state (
  state_key TEXT PRIMARY KEY,
  state_val TEXT NOT NULL
);
)sql";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first non-blank choice wins: the argument, then VEXO_METADATA_DB, then a file under the
// user's configuration directory, or under the temporary directory when there is none. An argument
// or variable of only white space counts as not given.
std::string ResolvePath(std::string_view arg) {
  std::string path(base::TrimSpace(arg));
  if (path.empty()) {
    if (const char* env = std::getenv("VEXO_METADATA_DB")) {
      path = std::string(base::TrimSpace(env));
    }
  }
  if (path.empty()) {
    fs::path dir;
    auto cfg = platform::UserConfigDir();
    if (cfg && !base::TrimSpace(*cfg).empty()) {
      dir = *cfg;
    } else {
      // The error_code form does not throw. If it fails, dir stays empty and the path becomes
      // relative to the working directory.
      std::error_code ec;
      dir = fs::temp_directory_path(ec);
    }
    path = (dir / "vexo-macos" / "session_metadata.db").string();
  }
  return path;
}

// The file a path names: a "file:" URI loses its scheme and query.
fs::path FileOf(const std::string& path) {
  std::string p = path;
  // "file:/a/b.db?mode=ro" gives "/a/b.db". The scheme matches in either case, and a path shorter
  // than five characters is simply compared whole. The result serves only to find directories; the
  // database is opened with the full string.
  if (Lower(p.substr(0, 5)) == "file:") {
    p = p.substr(5);
    if (auto q = p.find('?'); q != std::string::npos) {
      p = p.substr(0, q);
    }
  }
  return fs::path(p);
}

}  // namespace

// Found by nlohmann::json through argument-dependent look-up, so it must stay in the namespace of
// SessionRecord. The hash, status, sample flag and metadata are written only when set; the other
// keys are present even when their values are empty, so readers can count on those alone.
void to_json(nlohmann::json& j, const SessionRecord& r) {
  j = nlohmann::json::object();
  j["process_id"] = r.ProcessID;
  j["file_id"] = r.FileID;
  if (!r.FileSHA256.empty()) {
    j["file_sha256"] = r.FileSHA256;
  }
  j["original_filename"] = r.OriginalFilename;
  j["primary_profile"] = r.PrimaryProfile;
  j["solid_count"] = r.SolidCount;
  j["is_2d_vector"] = r.Is2DVector;
  j["created_on"] = r.CreatedOn;
  j["created_at"] = r.CreatedAt;
  j["last_accessed_at"] = r.LastAccessedAt;
  if (!r.Status.empty()) {
    j["status"] = r.Status;
  }
  if (r.IsSample) {
    j["is_sample"] = true;
  }
  if (!r.Metadata.empty()) {
    j["metadata"] = r.Metadata;
  }
}

// Runs exec until it succeeds, fails with something other than busy, or has been tried ten times.
// Each busy try is followed by a 25 ms sleep, so the sleeps add up to at most 250 ms, besides any
// waiting inside exec. After the tenth try the last busy error is returned. Both actions are
// passed in, so the loop itself needs neither a database nor a clock.
Status enableWAL(const std::function<Status()>& exec, const std::function<void(std::chrono::milliseconds)>& sleep) {
  Status st;
  for (int attempt = 0; attempt < 10; ++attempt) {
    st = exec();
    if (st || !base::sqlite::IsBusy(st.error())) {
      return st;
    }
    sleep(std::chrono::milliseconds(25));
  }
  return st;
}

// Adds the column only if the table lacks it, so it can run at each open. Identifiers and
// definitions cannot be bound as values and go into the SQL as text, so pass only constants from
// the code, not user input.
Status ensureColumn(Database& db, std::string_view table, std::string_view column, std::string_view definition) {
  auto info = db.Prepare(fmt::format("PRAGMA table_info({});", table));
  if (!info) {
    return Fail(Wrapf(info.error(), "inspect {} columns: {}", table));
  }
  for (;;) {
    auto row = info->Step();
    if (!row) {
      return Fail(Wrapf(row.error(), "iterate {} column info: {}", table));
    }
    if (!*row) {
      break;
    }
    // table_info gives six columns per table column, with the name at index 1. SQLite compares
    // column names without regard to ASCII case, hence the lowering.
    if (info->ColumnCount() < 6) {
      return Fail(Wrapf(base::Error("unexpected column count"), "scan {} column info: {}", table));
    }
    if (Lower(info->Text(1)) == Lower(column)) {
      return {};
    }
  }
  auto st = db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, definition));
  // Another process may add the column between the check above and this statement. SQLite then
  // answers "duplicate column name", which means the column is there, so it counts as success.
  if (!st && Lower(st.error().message()).find("duplicate column name") == std::string::npos) {
    return Fail(Wrapf(st.error(), "add column {}.{}: {}", table, column));
  }
  return {};
}

namespace {

// A failed query also answers false. The caller then takes the migration path, where ensureColumn
// does its own check and can report the error.
bool hasColumn(Database& db, std::string_view table, std::string_view column) {
  auto info = db.Prepare(fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE lower(name) = lower(?)", table));
  if (!info || !info->BindAll(column)) {
    return false;
  }
  auto row = info->Step();
  return row && *row;
}

// Each session row names its search row's rowid, so that a search reads the
// order keys from one small index instead of looking every match up by
// process id. A store from before gets the link filled from its search rows
// once, in the same transaction that adds the column.
Status ensureFTSRowLink(Database& db) {
  // Checked before the transaction begins, so a store that already has the link takes no write
  // lock here. If two processes both find it missing, the second waits, finds the column in
  // ensureColumn and fills in the links again from the search rows.
  if (!hasColumn(db, "sessions", "fts_rowid")) {
    auto tx = base::sqlite::Transaction::Begin(db, base::sqlite::TxMode::kImmediate);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin search link migration: {}"));
    }
    if (auto st = ensureColumn(db, "sessions", "fts_rowid", "INTEGER"); !st) {
      return st;
    }
    // Should a process id have several search rows, max(rowid) picks the latest one. A session
    // without a search row keeps NULL, which the ordered text search passes over.
    if (auto st = db.Exec(
            "UPDATE sessions SET fts_rowid = m.r FROM (SELECT process_id AS p, max(rowid) AS r FROM sessions_fts "
            "GROUP BY process_id) AS m WHERE m.p = sessions.process_id;");
        !st) {
      return Fail(Wrapf(st.error(), "fill search links: {}"));
    }
    if (auto st = tx->Commit(); !st) {
      return Fail(Wrapf(st.error(), "commit search link migration: {}"));
    }
  }
  // Built here and not in kSchema, because fts_rowid does not exist until the step above has run.
  // New stores take that step too, as the table definition lacks the column.
  if (auto st = db.Exec(
          "CREATE INDEX IF NOT EXISTS idx_sessions_fts_order ON sessions (fts_rowid, last_accessed_at, created_at);");
      !st) {
    return Fail(Wrapf(st.error(), "create search link index: {}"));
  }
  return {};
}

}  // namespace

// Runs at each open, so every step must do nothing when its work is already done. The order
// matters: tables first, then columns added later, then the search link, and last the indexes that
// name those columns.
Status initSchema(Database& db) {
  if (auto st = db.Exec(kSchema); !st) {
    return Fail(Wrapf(st.error(), "initialize session metadata schema: {}"));
  }
  struct Col {
    const char* name;
    const char* def;
  };
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns that an older store
  // may lack are added one by one. SQLite accepts a new NOT NULL column only with a default that
  // is not null. Keep these definitions equal to those in kSchema, or new and upgraded stores will
  // differ.
  for (const Col& c : {Col{"file_sha256", "TEXT NOT NULL DEFAULT ''"}, Col{"file_paths_json", "TEXT NOT NULL DEFAULT '{}'"},
                       Col{"snapshot_json", "TEXT NOT NULL DEFAULT ''"},
                       Col{"status", "TEXT NOT NULL DEFAULT 'completed'"},
                       Col{"is_sample", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (auto st = ensureColumn(db, "sessions", c.name, c.def); !st) {
      return st;
    }
  }
  if (auto st = ensureFTSRowLink(db); !st) {
    return st;
  }
  // Every column a search shows, in the order it shows them, so that a broad
  // search reads one index from end to start and nothing else. An index of
  // an earlier version, made before the status was shown, is made again.
  auto staleIndex = [&db]() -> Result<bool> {
    // sqlite_master keeps the text that created the index. Text without "status" is the earlier
    // form; a missing index gives no row and is not stale, since it is created below. Being a
    // lambda, this also closes its statement before the DROP, which SQLite refuses while a read is
    // still active on the connection.
    auto q = db.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_sessions_search_order'");
    if (!q) {
      return Fail(q.error());
    }
    auto row = q->Step();
    if (!row) {
      return Fail(row.error());
    }
    return *row && q->Text(0).find("status") == std::string::npos;
  };
  auto stale = staleIndex();
  if (!stale) {
    return Fail(Wrapf(stale.error(), "read search order index: {}"));
  }
  if (*stale) {
    if (auto st = db.Exec("DROP INDEX idx_sessions_search_order;"); !st) {
      return Fail(Wrapf(st.error(), "drop earlier search order index: {}"));
    }
  }
  // The broad text search names this index with INDEXED BY, and SQLite fails such a query when the
  // index is missing. Both order keys ascend, so reading backwards gives newest first without a
  // sort. A column added to the search must be added here too, and the stale check must then look
  // for it, or existing stores keep the old index.
  if (auto st = db.Exec(
          "CREATE INDEX IF NOT EXISTS idx_sessions_search_order ON sessions (last_accessed_at, created_at, fts_rowid, "
          "process_id, file_id, file_sha256, original_filename, primary_profile, solid_count, is_2d_vector, "
          "created_on, metadata_json, status);");
      !st) {
    return Fail(Wrapf(st.error(), "create search order index: {}"));
  }
  if (auto st = db.Exec("CREATE INDEX IF NOT EXISTS idx_sessions_file_sha256 ON sessions (file_sha256);"); !st) {
    return Fail(Wrapf(st.error(), "create file_sha256 index: {}"));
  }
  if (auto st = db.Exec("CREATE INDEX IF NOT EXISTS idx_sessions_file_id ON sessions (file_id);"); !st) {
    return Fail(Wrapf(st.error(), "create file_id index: {}"));
  }
  return {};
}

// Each step that fails returns before a Store exists, so a caller gets either a store that is
// ready for use or an error.
Result<std::unique_ptr<Store>> NewStore(std::string_view pathArg) {
  std::string path = ResolvePath(pathArg);
  bool memory = base::sqlite::IsMemoryDBPath(path);
  fs::path file = FileOf(path);
  // SQLite creates a missing file but not its directory, so the directory has to exist first. A
  // bare file name has no parent and needs none.
  if (!memory) {
    fs::path dir = file.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return Fail(base::Errorf("create session metadata directory {}: {}", Quote(dir.string()), ec.message()));
      }
    }
  }
  // The busy time-out and foreign keys are applied below on the one
  // connection, so nothing is appended to the name.
  auto opened = Database::Open(path);
  if (!opened) {
    return Fail(Wrapf(opened.error(), "open sqlite metadata db {}: {}", Quote(path)));
  }
  Database db = std::move(*opened);
  db.SetBusyTimeout(kBusyTimeoutMs);
  if (auto st = db.Exec("SELECT 1;"); !st) {
    return Fail(Wrapf(st.error(), "ping sqlite metadata db {}: {}", Quote(path)));
  }
  // SQLite applies this setting per connection and ignores it inside a transaction, so it comes
  // before any work. Deleting a session relies on it to remove the metadata pairs.
  if (auto st = db.Exec("PRAGMA foreign_keys = ON;"); !st) {
    return Fail(Wrapf(st.error(), "enable sqlite foreign_keys: {}"));
  }
  if (auto st = db.Exec("PRAGMA busy_timeout = 5000;"); !st) {
    return Fail(Wrapf(st.error(), "set sqlite busy_timeout: {}"));
  }
  // A search that returns many sessions sorts them: in memory (the result
  // is as large), not through temporary files; and the file is read where
  // it is mapped, not copied in page by page.
  if (auto st = db.Exec("PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 268435456;"); !st) {
    return Fail(Wrapf(st.error(), "set sqlite temp_store and mmap_size: {}"));
  }
  // An in-memory database cannot use WAL. For a file, the switch needs a lock that another process
  // may hold, hence the retries.
  if (!memory) {
    auto st = enableWAL([&] { return db.Exec("PRAGMA journal_mode = WAL;"); },
                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    if (!st) {
      return Fail(Wrapf(st.error(), "enable sqlite WAL mode: {}"));
    }
  }
  if (auto st = initSchema(db); !st) {
    return Fail(st.error());
  }
  std::unique_ptr<Store> store(new Store());
  store->dbPath_ = path;
  // Bundles live beside the database: "/x/session_metadata.db" gives "/x/bundles". An in-memory
  // store starts with no bundles directory.
  store->bundlesDir_ = memory ? std::string() : (file.parent_path() / "bundles").string();
  store->db_.emplace(std::move(db));
  // An ingestion that a crash interrupted leaves its work directory behind.
  removeStaleIngestDirs(store->bundlesDir_);
  return store;
}

// A destructor cannot return the status, so call Close first if a failure matters.
Store::~Store() { (void)Close(); }

// May be called again: the second call finds no connection and no temporary directory and
// succeeds. The two mutexes are taken one after the other, not nested, so this adds no lock order
// for other methods to respect.
Status Store::Close() {
  Status closed;
  {
    std::lock_guard lock(dbMu_);
    if (db_) {
      closed = db_->Close();
      db_.reset();
    }
  }
  std::unique_lock lock(bundlesMu_);
  // Only a temporary bundles directory is removed; one beside a database file stays. The members
  // are cleared before the removal, so a failed removal is not tried again.
  if (tempBundlesDir_ && !bundlesDir_.empty()) {
    std::string dir = bundlesDir_;
    bundlesDir_.clear();
    tempBundlesDir_ = false;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) {
      return closed;
    }
    // A failure to close the database takes precedence; the directory error is reported only when
    // the close went well.
    if (closed) {
      return Fail(base::Errorf("remove temp bundles dir {}: {}", Quote(dir), ec.message()));
    }
  }
  return closed;
}

std::string Store::bundlesDirForTest() const {
  std::shared_lock lock(bundlesMu_);
  return bundlesDir_;
}

void Store::SetTraceForTest(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(dbMu_);
  if (db_) {
    db_->SetTrace(std::move(fn));
  }
}

namespace {

// The same row but for the access time.
bool sameButAccess(SessionRecord a, const SessionRecord& b) {
  // The first record is taken by value so that its access time can be overwritten, and the type's
  // own equality then compares everything else.
  a.LastAccessedAt = b.LastAccessedAt;
  return a == b;
}

}  // namespace

Status Store::UpsertSession(const Ctx& ctx, const SessionRecord& record) {
  return withDB(ctx, [&](Database& db) -> Status { return upsertSessionLocked(db, record); });
}

// Drops an access that would only repeat the last one. The skip needs all of these: a remembered
// access younger than kAccessCoalesce, an unchanged write stamp, and a record equal but for its
// access time. A skipped call leaves last_accessed_at as the earlier call set it. When no stamp
// can be read, the access is written.
Status Store::RecordSessionAccess(const Ctx& ctx, const SessionRecord& record) {
  return withDB(ctx, [&](Database& db) -> Status {
    const auto now = std::chrono::steady_clock::now();
    auto before = db.CurrentWriteStamp();
    if (before && lastAccess_ && now - lastAccess_->at < kAccessCoalesce && lastAccess_->stamp == *before &&
        sameButAccess(lastAccess_->record, record)) {
      return {};
    }
    // Forgotten before the write, so that a failed upsert cannot make the next access look already
    // recorded.
    lastAccess_.reset();
    if (auto st = upsertSessionLocked(db, record, /*keepStoredFileID=*/true); !st) {
      return st;
    }
    // The stamp is read after the upsert, since that write may itself change it. Keeping the one
    // from before could make the next access look as if someone else had written.
    if (auto after = db.CurrentWriteStamp()) {
      lastAccess_ = LastAccess{.record = record, .stamp = *after, .at = now};
    }
    return {};
  });
}

// Merges the record with the stored row and writes the result, by one of two routes: a
// single-column update when only the access time differs, or the full upsert with search text and
// metadata. It takes the connection from a caller that is already inside withDB.
Status Store::upsertSessionLocked(Database& db, const SessionRecord& record, bool keepStoredFileID) {
  std::string pid(base::TrimSpace(record.ProcessID));
  if (pid.empty()) {
    return Fail("process_id is required");
  }
  // Immediate: the read below is followed by a write, and a deferred
  // transaction could not wait for another writer at its lock upgrade.
  auto tx = Transaction::Begin(db, TxMode::kImmediate);
  if (!tx) {
    return Fail(Wrapf(tx.error(), "begin upsert session tx: {}"));
  }
  std::optional<StoredSessionFields> stored;
  {
    auto q = db.Prepare(
        "SELECT file_id, file_sha256, original_filename, primary_profile, solid_count, is_2d_vector, created_on, "
        "created_at, metadata_json FROM sessions WHERE process_id = ?");
    Result<bool> row = q ? (q->BindAll(pid) ? q->Step() : Result<bool>(Fail(base::Error("bind"))))
                         : Result<bool>(Fail(q.error()));
    if (!row) {
      return Fail(Wrapf(row.error(), "query existing session {}: {}", Quote(pid)));
    }
    if (*row) {
      // Filled by position, so the order must match the struct: the text fields first, then the
      // two integers. Hence columns 6, 7 and 8 come before 4 and 5.
      stored = StoredSessionFields{q->Text(0), q->Text(1), q->Text(2), q->Text(3), q->Text(6), q->Text(7), q->Text(8),
                                   q->Int64(4), q->Int64(5)};
    }
  }
  MergedSessionFields m = mergeSessionFields(record, stored ? &*stored : nullptr, std::chrono::system_clock::now());
  // A recorded access does not move a session to another file; the merged id is used only where
  // the stored one is blank.
  if (keepStoredFileID && stored && !base::TrimSpace(stored->fileID).empty()) {
    m.fileID = stored->fileID;
  }
  // A row that stays as it was but for its access time (a session opened
  // again) gets that one column: its search row and metadata are as they were.
  if (stored && m.given.empty() && m.fileID == stored->fileID && m.sha == stored->sha && m.name == stored->name &&
      m.profile == stored->profile && m.solids == stored->solids && m.is2D == stored->is2D &&
      m.createdOn == stored->createdOn && m.createdAt == stored->createdAt && m.metadataJSON == stored->metadataJSON) {
    auto touch = db.Prepare("UPDATE sessions SET last_accessed_at = ? WHERE process_id = ?");
    Status st = touch ? touch->BindAll(m.lastAccessed, pid) : Status(Fail(touch.error()));
    if (st) {
      st = touch->Exec();
    }
    if (!st) {
      return Fail(Wrapf(st.error(), "upsert session {}: {}", Quote(pid)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit upsert session {}: {}", Quote(pid)));
    }
    return {};
  }

  // Paths, snapshot, status and sample flag are left out on purpose of the column list: an
  // existing row keeps its values, and a new row takes the table's defaults, such as "completed"
  // for the status. Only SaveSessionSnapshot writes those columns.
  auto up = db.Prepare(
      "INSERT INTO sessions (process_id, file_id, file_sha256, original_filename, primary_profile, solid_count, "
      "is_2d_vector, created_on, created_at, last_accessed_at, metadata_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(process_id) DO UPDATE SET file_id = excluded.file_id, file_sha256 = excluded.file_sha256, "
      "original_filename = excluded.original_filename, primary_profile = excluded.primary_profile, "
      "solid_count = excluded.solid_count, is_2d_vector = excluded.is_2d_vector, "
      "created_on = excluded.created_on, created_at = excluded.created_at, "
      "last_accessed_at = excluded.last_accessed_at, metadata_json = excluded.metadata_json");
  Status st = up ? up->BindAll(pid, m.fileID, m.sha, m.name, m.profile, m.solids, m.is2D, m.createdOn, m.createdAt,
                               m.lastAccessed, m.metadataJSON)
                 : Status(Fail(up.error()));
  if (st) {
    st = up->Exec();
  }
  if (!st) {
    return Fail(Wrapf(st.error(), "upsert session {}: {}", Quote(pid)));
  }
  if (auto text = writeSessionTextTx(*tx, pid, m); !text) {
    return text;
  }
  if (auto c = tx->Commit(); !c) {
    return Fail(Wrapf(c.error(), "commit upsert session {}: {}", Quote(pid)));
  }
  return {};
}

// Replaces the session's metadata as a whole; keys missing from the new map are gone afterwards.
// The JSON column, the key/value rows and the search row all hold this data, so they are written
// in one transaction. For an unknown session, ifMissing decides between failing and creating a
// minimal row.
Status Store::SetMetadata(const Ctx& ctx, std::string_view processID, const Metadata& metadata,
                          IfMissing ifMissing) {
  std::string pid(base::TrimSpace(processID));
  Metadata norm = normalizeMetadataMap(metadata);
  std::string metadataJSON = norm.empty() ? "{}" : base::DumpJSON(nlohmann::json(norm));
  return withDB(ctx, [&](Database& db) -> Status {
    if (pid.empty()) {
      return Fail("process_id is required");
    }
    auto tx = Transaction::Begin(db, TxMode::kImmediate);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin set metadata tx: {}"));
    }
    std::string name, profile, createdOn;
    bool exists = false;
    {
      auto q = db.Prepare("SELECT original_filename, primary_profile, created_on FROM sessions WHERE process_id = ?");
      Result<bool> row = q ? (q->BindAll(pid) ? q->Step() : Result<bool>(Fail(base::Error("bind"))))
                           : Result<bool>(Fail(q.error()));
      if (!row) {
        return Fail(Wrapf(row.error(), "lookup session {} for metadata update: {}", Quote(pid)));
      }
      if (*row) {
        exists = true;
        name = q->Text(0);
        profile = q->Text(1);
        createdOn = q->Text(2);
      }
    }
    // Built on ErrNoRows, and returned before anything is written.
    if (!exists && ifMissing == IfMissing::kRefuse) {
      return Fail(base::Error(ErrNoRows, fmt::format("session {} not found", Quote(pid))));
    }
    if (!exists) {
      // One clock reading serves all three fields. created_on is the local day while the time
      // stamps are in UTC, so they can name different days: 23:30 at UTC-5 is 04:30 on the next
      // day in UTC.
      const SysTime now = std::chrono::system_clock::now();
      createdOn = localDate(now);
      std::string ts = nowUTC(now);
      auto ins = db.Prepare(
          "INSERT INTO sessions (process_id, created_on, created_at, last_accessed_at, metadata_json) "
          "VALUES (?, ?, ?, ?, ?)");
      Status st = ins ? ins->BindAll(pid, createdOn, ts, ts, metadataJSON) : Status(Fail(ins.error()));
      if (st) {
        st = ins->Exec();
      }
      if (!st) {
        return Fail(Wrapf(st.error(), "insert minimal session {}: {}", Quote(pid)));
      }
    } else {
      auto upd = db.Prepare("UPDATE sessions SET metadata_json = ? WHERE process_id = ?");
      Status st = upd ? upd->BindAll(metadataJSON, pid) : Status(Fail(upd.error()));
      if (st) {
        st = upd->Exec();
      }
      if (!st) {
        return Fail(Wrapf(st.error(), "update metadata_json for {}: {}", Quote(pid)));
      }
    }
    // Must follow the insert above: the pairs refer to the session by foreign key, so the row has
    // to exist first.
    if (auto kv = replaceMetadataKVTx(*tx, pid, norm); !kv) {
      return kv;
    }
    // The search row also holds the name, profile and date, which is why they were read above and
    // are passed on unchanged. For a new minimal session the name and profile are empty.
    if (auto fts = syncSessionFTSTx(*tx, pid, name, profile, createdOn, buildMetadataText(norm)); !fts) {
      return fts;
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit set metadata {}: {}", Quote(pid)));
    }
    return {};
  });
}

// An unknown session gives empty metadata, not an error, so a caller cannot tell it from a session
// that has none.
Result<Metadata> Store::GetMetadata(const Ctx& ctx, std::string_view processID) {
  std::string pid(base::TrimSpace(processID));
  return withDB(ctx, [&](Database& db) -> Result<Metadata> {
    if (pid.empty()) {
      return Fail("process_id is required");
    }
    auto q = db.Prepare("SELECT metadata_json FROM sessions WHERE process_id = ?");
    Result<bool> row = q ? (q->BindAll(pid) ? q->Step() : Result<bool>(Fail(base::Error("bind"))))
                         : Result<bool>(Fail(q.error()));
    if (!row) {
      return Fail(Wrapf(row.error(), "query metadata for {}: {}", Quote(pid)));
    }
    if (!*row) {
      return Metadata{};
    }
    return parseMetadataJSON(q->Text(0));
  });
}

// Looks up many ids at once. Ids that are unknown or have no metadata are simply absent from the
// map, so callers must use find rather than expect an entry for each id.
Result<std::map<std::string, Metadata>> Store::GetMetadataBatch(const Ctx& ctx, const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    std::string t(base::TrimSpace(id));
    // insert reports false for an id already seen, so "a", " a ", "" and "b" leave just "a" and
    // "b", in that order. The set takes a copy, which leaves t free to be moved.
    if (!t.empty() && seen.insert(t).second) {
      unique.push_back(std::move(t));
    }
  }
  std::map<std::string, Metadata> out;
  if (unique.empty()) {
    return out;
  }
  auto r = withDB(ctx, [&](Database& db) -> Status {
    // 900 ids make three queries, of 400, 400 and 100. All of them run inside one withDB call.
    for (size_t start = 0; start < unique.size(); start += kBatchChunk) {
      size_t n = std::min(kBatchChunk, unique.size() - start);
      std::string marks;
      for (size_t i = 0; i < n; ++i) {
        marks += i == 0 ? "?" : ",?";
      }
      auto q = db.Prepare(fmt::format("SELECT process_id, metadata_json FROM sessions WHERE process_id IN ({})", marks));
      if (!q) {
        return Fail(Wrapf(q.error(), "batch query session metadata: {}"));
      }
      // SQLite numbers its parameters from 1, and they start again with each chunk: in the second
      // chunk, parameter 1 is unique[400].
      for (size_t i = 0; i < n; ++i) {
        if (auto b = q->BindText(static_cast<int>(i + 1), unique[start + i]); !b) {
          return Fail(Wrapf(b.error(), "batch query session metadata: {}"));
        }
      }
      for (;;) {
        auto row = q->Step();
        if (!row) {
          return Fail(Wrapf(row.error(), "iterate batch session metadata: {}"));
        }
        if (!*row) {
          break;
        }
        Metadata m = parseMetadataJSON(q->Text(1));
        if (!m.empty()) {
          out[q->Text(0)] = std::move(m);
        }
      }
    }
    return {};
  });
  if (!r) {
    // A store that is not open gives an empty result, as an empty list does.
    if (r.error().message() == kErrNotInitialized) {
      return std::map<std::string, Metadata>{};
    }
    return Fail(r.error());
  }
  return out;
}

// Fills in metadata in place. A session for which the store has none keeps what it already
// carried.
Status Store::EnrichRecentSessions(const Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) {
    if (!s.ProcessID.empty()) {
      ids.push_back(s.ProcessID);
    }
  }
  if (ids.empty()) {
    return {};
  }
  auto batch = GetMetadataBatch(ctx, ids);
  if (!batch) {
    return Fail(batch.error());
  }
  // The batch is keyed by the stored id, which was matched against the trimmed one, so the look-up
  // has to trim as well.
  for (auto& s : sessions) {
    auto it = batch->find(std::string(base::TrimSpace(s.ProcessID)));
    if (it != batch->end() && !it->second.empty()) {
      s.Metadata = it->second;
    }
  }
  return {};
}

}  // namespace spindrake::sessionmeta
