#pragma once
// The session metadata store: one summary row per engine session, the user's
// key/value metadata, a full-text index over each session's text, and a few
// one-time markers, in one SQLite database used through a single connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/sqlite.h"
#include "sessionmeta/bundles.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::sessionmeta {

using base::Ctx;
using base::Result;
using base::Status;
using Metadata = std::map<std::string, std::string>;

// One session's summary as written by UpsertSession and returned by Search.
struct SessionRecord {
  std::string ProcessID{};         // "process_id"
  std::string FileID{};            // "file_id"
  std::string FileSHA256{};        // "file_sha256", left out when empty
  std::string OriginalFilename{};  // "original_filename"
  std::string PrimaryProfile{};    // "primary_profile"
  int64_t SolidCount = 0;        // "solid_count"
  bool Is2DVector = false;       // "is_2d_vector"
  std::string CreatedOn{};         // "created_on", YYYY-MM-DD
  std::string CreatedAt{};         // "created_at"
  std::string LastAccessedAt{};    // "last_accessed_at"
  std::string Status{};            // "status", left out when empty
  bool IsSample = false;         // "is_sample", left out when false
  std::map<std::string, std::string> Metadata{};  // "metadata", left out when empty
  bool operator==(const SessionRecord&) const = default;
};

void to_json(nlohmann::json& j, const SessionRecord& r);

class Store;

// Opens (creating when missing) the database at `path`; a blank path means
// $VEXO_METADATA_DB, else <user config dir>/vexo-macos/session_metadata.db.
Result<std::unique_ptr<Store>> NewStore(std::string_view path);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database and removes a temporary bundles directory. Every
  // later call answers "session metadata store is not initialized".
  Status Close();

  Status UpsertSession(const Ctx& ctx, const SessionRecord& record);
  // UpsertSession for a session shown again. A write that would change no
  // more than the access time of the row this call wrote last, less than a
  // second after that write and with nothing written to the database since,
  // is left out: a page shown over and over writes once a second, and the
  // order of the recent sessions stays exact. A file id the row already has
  // stays: it names the stored upload, which the engine's own id for the
  // model need not (and a delete would then not find the upload).
  Status RecordSessionAccess(const Ctx& ctx, const SessionRecord& record);
  static constexpr std::chrono::seconds kAccessCoalesce{1};
  // For an id without a row, kCreateRow adds a minimal one; kRefuse fails
  // with ErrNoRows and writes nothing (the endpoints: a mistyped id must not
  // become a nameless session in the recent list).
  enum class IfMissing { kCreateRow, kRefuse };
  Status SetMetadata(const Ctx& ctx, std::string_view processID, const Metadata& metadata,
                     IfMissing ifMissing = IfMissing::kCreateRow);
  Result<Metadata> GetMetadata(const Ctx& ctx, std::string_view processID);
  // Only sessions with non-empty metadata appear in the result.
  Result<std::map<std::string, Metadata>> GetMetadataBatch(const Ctx& ctx, const std::vector<std::string>& ids);
  Status EnrichRecentSessions(const Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& sessions);

  // Session search: words, quoted phrases, key=value metadata filters,
  // created_on=<date> and a 64-digit SHA-256. A limit below 1 means 20.
  Result<std::vector<SessionRecord>> Search(const Ctx& ctx, std::string_view query, int limit);
  // Search row by row: `each` gets every found session in order and stops
  // the search by answering false. The record is reused from one call to the
  // next (copy what is kept), and `each` runs under the store's lock, so it
  // must not call the store.
  using SearchVisitor = std::function<bool(const SessionRecord&)>;
  Status SearchEach(const Ctx& ctx, std::string_view query, int limit, const SearchVisitor& each);

  // ---- upload bundles (no database work) ----

  // The bundles directory; an in-memory store makes a temporary one on
  // first use, removed by Close.
  Result<std::string> BundlesDir();
  // Stores the upload (a STEP, DXF or SVG file, or a ZIP archive of them) as
  // a new bundle directory. The bytes are read in place, never copied.
  Result<UploadedBundle> IngestUpload(std::string_view data, std::string_view uploadFilename, bool isSample);
  // The same for an upload that is already a file; an archive by name or by
  // its first bytes is refused (those take IngestUpload).
  Result<UploadedBundle> IngestUploadFile(const UploadFileSource& source, std::string_view uploadFilename,
                                          bool isSample);
  // From bundle_meta.json, or rebuilt from the directory's files.
  Result<UploadedBundle> GetBundle(std::string_view fileID);
  struct PrimaryFile {
    std::string Data;
    std::string OriginalFilename;
  };
  Result<PrimaryFile> ReadPrimaryFileBytes(std::string_view fileID);
  // The same file opened for reading, for a caller that reads it a piece at
  // a time (a model of hundreds of megabytes); the size is the one it had
  // when opened.
  struct OpenedPrimaryFile {
    base::UniqueFd File;
    std::uint64_t Size = 0;
    std::string OriginalFilename;
  };
  Result<OpenedPrimaryFile> OpenPrimaryFile(std::string_view fileID);
  // A missing directory is no error.
  Status DeleteBundleDir(std::string_view fileID);

  // ---- engine snapshots and the recent list ----

  // Writes or merges the session's whole row; empty values keep stored ones.
  Status SaveSessionSnapshot(const Ctx& ctx, const SessionRecord& record, const FilePaths& paths,
                             std::string_view snapshot);
  // An unknown session fails with class ErrNoRows.
  Result<StoredSessionSnapshot> GetSessionSnapshot(const Ctx& ctx, std::string_view processID);
  // Newest first, without sessions whose files have vanished; a limit of 0
  // or less means 20, above 10000 means 10000.
  Result<std::vector<vexoapi::RecentSessionSummary>> ListRecentSessions(const Ctx& ctx, int limit);
  // Removes the session's rows, and its bundle once no session uses it.
  Status DeleteSession(const Ctx& ctx, std::string_view processID);

  // ---- one-time import of the earlier desktop application ----

  // Imports the sessions and bundles of `legacyDir` once per database, in
  // one transaction: all or nothing. The count is of the sessions added
  // (also when the import then fails and nothing is kept).
  struct LegacyImport {
    int imported = 0;
    Status status{};
  };
  LegacyImport MigrateLegacyDesktopStorage(const Ctx& ctx, std::string_view legacyDir);

  const std::string& dbPath() const { return dbPath_; }
  std::string bundlesDirForTest() const;
  // Calls `fn` with each statement the connection starts.
  void SetTraceForTest(std::function<void(std::string_view)> fn);

 private:
  struct ingestInput;
  Result<UploadedBundle> ingest(const ingestInput& in, std::string_view uploadFilename, bool isSample);
  friend Result<std::unique_ptr<Store>> NewStore(std::string_view path);
  Store() = default;

  // Runs `fn` with the connection held and the caller's context attached;
  // fails when the store is closed.
  template <class F>
  auto withDB(const Ctx& ctx, F&& fn) -> decltype(fn(std::declval<base::sqlite::Database&>()));

  // keepStoredFileID: a row's file id names its stored upload and stays.
  Status upsertSessionLocked(base::sqlite::Database& db, const SessionRecord& record, bool keepStoredFileID = false);

  std::mutex dbMu_;
  std::optional<base::sqlite::Database> db_;  // guarded by dbMu_
  struct LastAccess {
    SessionRecord record;
    base::sqlite::Database::WriteStamp stamp;  // after the write
    std::chrono::steady_clock::time_point at;
  };
  std::optional<LastAccess> lastAccess_;  // guarded by dbMu_
  std::string dbPath_{};

  mutable std::shared_mutex bundlesMu_;
  std::string bundlesDir_{};       // guarded by bundlesMu_
  bool tempBundlesDir_ = false;  // guarded by bundlesMu_
};

inline constexpr std::string_view kErrNotInitialized = "session metadata store is not initialized";

template <class F>
auto Store::withDB(const Ctx& ctx, F&& fn) -> decltype(fn(std::declval<base::sqlite::Database&>())) {
  std::lock_guard lock(dbMu_);
  if (!db_ || !db_->is_open()) {
    return base::Fail(std::string(kErrNotInitialized));
  }
  base::sqlite::Database::CtxScope scope(*db_, ctx);
  return fn(*db_);
}

}  // namespace spindrake::sessionmeta
