#pragma once
// Routines shared by the writers and readers of the session database. Each
// *Tx routine runs inside the caller's transaction; the caller's context is
// already attached to the connection.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/sqlite.h"
#include "sessionmeta/bundles.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

using base::SysTime;

// Trimmed keys and values; entries with a blank key dropped.
Metadata normalizeMetadataMap(const Metadata& m);
// The map stored in metadata_json; anything but an object of strings is empty.
Metadata parseMetadataJSON(std::string_view text);
// The same into `out`, reusing its entries where the keys stay the same.
void parseMetadataJSONInto(std::string_view text, Metadata& out);
// "key value key value ..." in key order; blank values left out.
std::string buildMetadataText(const Metadata& m);

// YYYY-MM-DD taken out of a date or time stamp (the local date of a time
// stamp), or empty.
std::string extractISODate(std::string_view text);
std::string normalizeCreatedOn(std::string_view createdOn, std::string_view createdAt, SysTime now);
std::string localDate(SysTime t);
std::string nowUTC(SysTime now);

Status replaceMetadataKVTx(base::sqlite::Transaction& tx, std::string_view processID, const Metadata& m);

// What a session row already holds of the fields both session writers merge.
struct StoredSessionFields {
  std::string fileID, sha, name, profile, createdOn, createdAt, metadataJSON;
  int64_t solids = 0, is2D = 0;
};
// Those fields as a write stores them: the record's own where it gives them,
// else the stored ones; the creation time and date never change once set.
struct MergedSessionFields {
  std::string fileID, sha, name, profile, createdAt, createdOn, lastAccessed, metadataJSON;
  int64_t solids = 0, is2D = 0;
  Metadata given;      // the record's metadata, normalized
  Metadata effective;  // what the session's text row shows
};
MergedSessionFields mergeSessionFields(const SessionRecord& record, const StoredSessionFields* stored, SysTime now);
// After the row is written: the given metadata's key/value rows and the session's text row.
Status writeSessionTextTx(base::sqlite::Transaction& tx, std::string_view processID, const MergedSessionFields& m);
Status syncSessionFTSTx(base::sqlite::Transaction& tx, std::string_view processID, std::string_view originalFilename,
                        std::string_view primaryProfile, std::string_view createdOn, std::string_view metadataText);
// Points the session row at the search row inserted last on this connection.
Status linkSessionFTSRowTx(base::sqlite::Transaction& tx, std::string_view processID);

Status initSchema(base::sqlite::Database& db);
Status ensureColumn(base::sqlite::Database& db, std::string_view table, std::string_view column,
                    std::string_view definition);

// The switch to the write-ahead log: busy failures are retried up to 10
// times, 25 ms apart.
Status enableWAL(const std::function<Status()>& exec,
                 const std::function<void(std::chrono::milliseconds)>& sleep);

// ---- search ----

struct kvFilter {
  std::string Key;
  std::string Value;
};

struct ParsedQuery {
  std::string createdOn;
  std::vector<kvFilter> filters;
  std::vector<std::string> terms;  // each already a quoted FTS5 term
};

ParsedQuery parseSearchQuery(std::string_view query);
// "\"text\"*" with inner quotes doubled, or empty when nothing is searchable.
std::string formatFTSTerm(std::string_view word);

// ---- paths and upload bundles ----

// Lexical path cleaning and relative paths with the engine runtime's rules
// ("a//b/../c/" -> "a/c", "" -> "."); '/' is the only separator.
std::string cleanPath(std::string_view path);
// The path of `target` relative to `base`, or an error when there is none
// (one absolute and the other not, or `base` has ".." left over).
Result<std::string> relPath(std::string_view base, std::string_view target);
// Whether `path`, cleaned, is `dir` or lies below it (`dir` already cleaned).
bool isWithinDir(std::string_view dir, std::string_view path);

Result<std::string> validateFileID(std::string_view fileID);
std::string sanitizeUploadFilename(std::string_view name);
bool isIgnoredArchiveEntry(std::string_view name);
Status validateZipEntryPath(std::string_view name);
// An error of what the upload holds (ErrUploadRefused), its text unchanged.
inline base::Error refused(const base::Error& err) { return base::Error::Classed(ErrUploadRefused, err); }
inline base::Error refused(std::string message) { return refused(base::Error(std::move(message))); }

struct ExtractedZip {
  std::string StepPath;
  std::string MarkingsPath;
  std::vector<std::string> VectorPaths;
  bool Is2DVector = false;
};

// Unpacks the archive held in `data` into `writeDir`; the returned paths
// name the files under `bundleDir`, where `writeDir` is renamed afterwards.
Result<ExtractedZip> extractZipBundle(std::string_view data, const std::string& bundleDir,
                                      const std::string& writeDir);
// Adds `path` to the STEP or vector list, or makes it the markings file when
// it sorts before the current one; other files are not recorded.
void classifyInto(const std::string& path, std::vector<std::string>& steps, std::vector<std::string>& vectors,
                  std::string& markings);
Result<UploadedBundle> scanBundleDir(std::string_view fileID, const std::string& dir);

// Prefix of the directory an ingestion writes before it is renamed into
// place; what a crash leaves under it is removed when a store opens.
inline constexpr std::string_view kIngestDirPrefix = ".ingest-";
void removeStaleIngestDirs(const std::string& bundlesDir);

// Creates `dir` and its missing parents with `mode`.
Status mkdirAll(const std::string& dir, unsigned mode);
// Writes `data` to a new file (mode 0644) and flushes it to disk.
Status writeFileSynced(const std::string& path, std::string_view data);
Status syncDir(const std::string& dir);

}  // namespace spindrake::sessionmeta
