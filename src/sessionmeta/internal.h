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
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

using base::SysTime;

// Trimmed keys and values; entries with a blank key dropped.
Metadata normalizeMetadataMap(const Metadata& m);
// The map stored in metadata_json; anything but an object of strings is empty.
Metadata parseMetadataJSON(std::string_view text);
// "key value key value ..." in key order; blank values left out.
std::string buildMetadataText(const Metadata& m);

// YYYY-MM-DD taken out of a date or time stamp (the local date of a time
// stamp), or empty.
std::string extractISODate(std::string_view text);
std::string normalizeCreatedOn(std::string_view createdOn, std::string_view createdAt, SysTime now);
std::string localDate(SysTime t);
std::string nowUTC(SysTime now);

Status replaceMetadataKVTx(base::sqlite::Transaction& tx, std::string_view processID, const Metadata& m);
Status syncSessionFTSTx(base::sqlite::Transaction& tx, std::string_view processID, std::string_view originalFilename,
                        std::string_view primaryProfile, std::string_view createdOn, std::string_view metadataText);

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
Result<std::vector<SessionRecord>> scanSearchRows(base::sqlite::Statement& rows);

}  // namespace spindrake::sessionmeta
