// The post-processor operations of Store (declared in store.h): the table,
// the one-time legacy import, and custom sources kept in step with rows.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/text_space.h"
#include "shopconfig/lua_header.h"
#include "shopconfig/post_processors.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Json;
using base::Quote;
using base::Result;
using base::Status;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using vexoapi::LuaPostMetadata;
using vexoapi::PostProcessorRecord;

namespace {

// The column order is a contract with recordFromRow, which reads by position from 0 (id) to 8
// (updated_at); a column added or moved here must move there too. Callers append their own ORDER
// BY or WHERE clause.
constexpr const char* kSelectColumns =
    "SELECT id, name, description, api_version, file_extension, base_dialect, metadata_json, sha256, updated_at "
    "FROM post_processors";

Error newPostNotFoundError(std::string msg) { return sentinelMessageError(ErrNotFound, std::move(msg)); }
Error newPostValidationError(std::string msg) { return sentinelMessageError(ErrValidation, std::move(msg)); }

Error storeErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An absent map becomes an empty object rather than null, so the save path can set its keys on the
// result without a special case.
Json toObject(const std::optional<std::map<std::string, Json>>& m) {
  Json out = Json::object();
  if (m) {
    for (const auto& [k, v] : *m) {
      out[k] = v;
    }
  }
  return out;
}

// Keeps three outcomes apart: blank text succeeds with no map, "{}" succeeds with an empty map,
// and unparsable or non-object text fails with the row's id in the message.
Result<std::optional<std::map<std::string, Json>>> decodeMetadataJSON(const std::string& id, const std::string& text) {
  if (base::TrimSpace(text).empty()) {
    return std::optional<std::map<std::string, Json>>();
  }
  auto doc = vexoapi::codec::ParseDocument(text, false);
  if (!doc) {
    return Fail(Wrapf(doc.error(), "decode metadata_json for post-processor {}: {}", Quote(id)));
  }
  // jsonObjectToMap turns a non-object into an empty map, so without this check a row holding
  // [1,2] would read as valid metadata with no entries.
  if (!doc->is_object()) {
    return Fail(base::Errorf("decode metadata_json for post-processor {}: not a JSON object", Quote(id)));
  }
  return std::optional<std::map<std::string, Json>>(jsonObjectToMap(*doc));
}

// Reads the current row of a query of the nine columns.
Result<PostProcessorRecord> recordFromRow(const Statement& q) {
  // Source stays unset here, because it is not a column; GetPostProcessor fills it in afterwards.
  // The id is read first so that a metadata error can name its row.
  PostProcessorRecord r;
  r.ID = q.Text(0);
  r.Name = q.Text(1);
  r.Description = q.Text(2);
  r.APIVersion = q.Int64(3);
  r.FileExtension = q.Text(4);
  r.BaseDialect = q.Text(5);
  auto meta = decodeMetadataJSON(r.ID, q.Text(6));
  if (!meta) {
    return Fail(meta.error());
  }
  r.Metadata = std::move(*meta);
  r.SHA256 = q.Text(7);
  r.UpdatedAt = q.Text(8);
  return r;
}

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

// `err`, and what went wrong putting the previous source back, if anything.
Error undoOnFailure(PostSourceChange& change, Error err) {
  // The first failure stays the main error: if the undo fails as well, its message is added in
  // brackets and the first error is passed on as the cause.
  if (auto st = change.Undo(); !st) {
    return Error::WithCause(fmt::format("{} (restoring the previous source failed: {})", err.message(),
                                        st.error().message()),
                            err);
  }
  return err;
}

}  // namespace

// Puts the source in place and hands the caller a pending change. The caller must call Keep after
// its commit, otherwise the change is undone when it is destroyed. The id becomes a file name, so
// it must have passed isValidPostSlug beforehand; both callers check it. A non-empty `from` is the
// path the source was read from.
Result<PostSourceChange> Store::storeCustomLuaSource(const std::string& id, std::string_view source,
                                                     const std::string& from) {
  if (memory_ || customPostsDir_.empty()) {
    return PostSourceChange::SetMemory(mu_, memCustomLua_, id, std::string(source));
  }
  fs::path target = fs::path(customPostsDir_) / (id + ".lua");
  // Compares the paths as text, so /a/./x.lua equals /a/x.lua, but links are not resolved. The
  // empty change matters: undoing a real one after a failed insert would act on the user's own
  // file, while undoing this one does nothing.
  if (!from.empty() && fs::path(from).lexically_normal() == target.lexically_normal()) {
    return PostSourceChange();  // the legacy file already is the custom file
  }
  return PostSourceChange::WriteFile(target.string(), source);
}

Result<std::string> Store::loadCustomLuaSource(const std::string& id) const {
  // The id comes from a row; check it again before it names a file.
  if (!isValidPostSlug(id)) {
    return Fail(base::Errorf("invalid post-processor id {}", Quote(id)));
  }
  if (memory_ || customPostsDir_.empty()) {
    std::lock_guard lock(mu_);
    auto it = memCustomLua_.find(id);
    if (it == memCustomLua_.end()) {
      return Fail(base::Errorf("in-memory Lua source missing for custom post-processor {}", Quote(id)));
    }
    // The returned copy is made before the lock guard is destroyed, so a later save of the same id
    // cannot alter the text the caller holds.
    return it->second;
  }
  std::string path = (fs::path(customPostsDir_) / (id + ".lua")).string();
  auto text = base::ReadFile(path);
  if (!text) {
    return Fail(Wrapf(text.error(), "read custom post-processor source {}: {}", Quote(path)));
  }
  return text;
}

// The order matters. The catalogue must load first, because IsBuiltInPostProcessor answers false
// when it is broken and the import would then accept ids that belong to built-ins. The table must
// exist before the import inserts into it.
Status Store::initPostProcessors() {
  const auto& catalog = loadBuiltInPostProcessors();
  if (!catalog) {
    return Fail(catalog.error());
  }
  auto created = retryOnBusy(
      kBusyRetry,
      [&] {
        return withDB([&](Database& db) {
          return execImmediateDDL(db,
                                  "CREATE TABLE IF NOT EXISTS post_processors ("
                                  "id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL, "
                                  "api_version INT NOT NULL, file_extension TEXT NOT NULL, "
                                  "base_dialect TEXT NOT NULL, metadata_json TEXT NOT NULL, "
                                  "sha256 TEXT NOT NULL, updated_at TEXT NOT NULL);");
        });
      },
      clock_);
  if (!created) {
    return Fail(Wrapf(created.error(), "create post_processors table: {}"));
  }
  // Sources written by the import stay only if its transaction commits.
  std::vector<PostSourceChange> changes;
  auto st = RunMigrationOnce("import_custom_posts_v1", [&](Transaction& tx) {
    // Should the callback run more than once, this drops the changes of the earlier attempt, and
    // destroying them puts the previous sources back before the import starts again.
    changes.clear();
    return migrateLegacyCustomPostsTx(tx, changes);
  });
  // Leaving here destroys the changes that were not kept, which undoes the sources written for
  // rows that did not commit.
  if (!st) {
    return st;
  }
  for (auto& c : changes) {
    c.Keep();
  }
  return {};
}

// Problems with a single file are passed to recordImportError and the loop goes on; a failure is
// returned only when a savepoint cannot be opened or released, or when SQLite has ended the
// transaction. Each imported file leaves one pending change in `changes`, which initPostProcessors
// keeps once the migration has succeeded.
Status Store::migrateLegacyCustomPostsTx(Transaction& tx, std::vector<PostSourceChange>& changes) {
  if (base::TrimSpace(legacyDesktopDir_).empty()) {
    return {};
  }
  fs::path dir = fs::path(legacyDesktopDir_) / "post_processors";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Having no legacy directory is the normal case for a new installation, so it is not reported;
    // other scan errors are.
    if (ec == std::errc::no_such_file_or_directory) {
      return {};
    }
    recordImportError(base::Errorf("scan legacy post_processors dir {}: {}", Quote(dir.string()), ec.message()));
    return {};
  }
  // The listing is completed before anything is written. The legacy directory can be the custom
  // directory itself, and files created during a directory scan may or may not turn up in it.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  // On an error increment() moves the iterator to the end, so the loop stops as if it were done
  // and only `ec` tells the difference. A partial listing is dropped as a whole.
  if (ec) {
    recordImportError(base::Errorf("scan legacy post_processors dir {}: {}", Quote(dir.string()), ec.message()));
    return {};
  }
  // Directory order is unspecified, so sorting makes the outcome repeatable when two files share a
  // slug. For a.LUA and a.lua the slug is "a" both times; "L" sorts before "l", so a.LUA gets the
  // row and the insert for a.lua is ignored.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  Database& db = tx.db();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    // symlink_status describes the link itself, not its target, which is what lets the
    // regular-file test below turn links away. If the status cannot be read, the type is not
    // regular either and the entry is reported there.
    auto status = entry.symlink_status(sec);
    // Directories, dotfiles and other extensions are passed over without a report. The extension
    // is matched in any case but the slug is not: Mill.LUA gets past this line and is then
    // reported, because "Mill" has a capital letter.
    if (fs::is_directory(status) || name.starts_with(".") || lowerASCII(entry.path().extension().string()) != ".lua") {
      continue;
    }
    const std::string slug = entry.path().stem().string();
    if (!isValidPostSlug(slug)) {
      recordImportError(base::Errorf("skip legacy post-processor {}: invalid slug {}", Quote(name), Quote(slug)));
      continue;
    }
    // GetPostProcessor looks in the catalogue first, so a custom row under a built-in id could not
    // be fetched through it.
    if (IsBuiltInPostProcessor(slug)) {
      recordImportError(base::Errorf("skip legacy post-processor {}: shadows built-in id {}", Quote(name), Quote(slug)));
      continue;
    }
    const std::string path = entry.path().string();
    if (!fs::is_regular_file(status)) {
      // A link could make the import read any file on the machine.
      recordImportError(base::Errorf("skip legacy post-processor {}: not a regular file", Quote(name)));
      continue;
    }
    auto source = base::ReadFile(path);
    if (!source) {
      recordImportError(Wrapf(source.error(), "read legacy post-processor {}: {}", Quote(path)));
      continue;
    }
    auto header = parseLuaPostHeader(*source);
    if (!header) {
      recordImportError(Wrapf(header.error(), "parse legacy post-processor {} metadata: {}", Quote(path)));
      continue;
    }
    LuaPostMetadata meta = vexoapi::LuaPostMetadataFromMap(*header);
    std::string postName = meta.Name.empty() ? slug : meta.Name;
    int64_t api = meta.APIVersion >= 1 ? meta.APIVersion : 1;
    std::string ext = meta.FileExtension.empty() ? std::string(kDefaultPostExtension) : meta.FileExtension;
    std::string dialect = meta.BaseDialect.empty() ? std::string(kDefaultPostDialect) : meta.BaseDialect;
    // Starting from the whole header keeps keys that have no column. The six known keys are then
    // overwritten with the values in effect, so the JSON agrees with the row. A header without
    // those fields in mill.lua gives name "mill", api_version 1, extension "nc" and dialect
    // "generic_g94".
    Json map = *header;
    map["id"] = slug;
    map["name"] = postName;
    map["description"] = meta.Description;
    map["api_version"] = api;
    map["file_extension"] = ext;
    map["base_dialect"] = dialect;
    auto metaJSON = vexoapi::MarshalJSON(map);
    if (!metaJSON) {
      recordImportError(Wrapf(metaJSON.error(), "marshal legacy post-processor {} metadata: {}", Quote(path)));
      continue;
    }
    std::string digest = base::SHA256Hex(*source);
    std::string updatedAt = nowRFC3339();
    // The file's modification time becomes updated_at, so an imported script keeps its age; the
    // current time stands in when it cannot be read.
    std::error_code mec;
    auto mtime = fs::last_write_time(path, mec);
    if (!mec) {
      updatedAt = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(mtime)));
    }

    // A legacy file that cannot be stored or inserted is skipped and
    // reported; it must not keep the store from opening at every start.
    auto change = storeCustomLuaSource(slug, *source, path);
    if (!change) {
      recordImportError(Wrapf(change.error(), "persist migrated custom post {}: {}", Quote(slug)));
      continue;
    }
    // The savepoint confines a failed insert to this one file: rolling back to it leaves the rows
    // of earlier files in the transaction.
    if (auto st = db.Exec("SAVEPOINT legacy_post"); !st) {
      return Fail(undoOnFailure(*change, Wrapf(st.error(), "insert migrated post-processor {}: {}", Quote(slug))));
    }
    Status st;
    bool inserted = false;
    {
      auto ins = db.Prepare(
          "INSERT OR IGNORE INTO post_processors (id, name, description, api_version, file_extension, "
          "base_dialect, metadata_json, sha256, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      st = ins ? ins->BindAll(slug, postName, meta.Description, api, ext, dialect, *metaJSON, digest, updatedAt)
               : Status(Fail(ins.error()));
      if (st) {
        st = ins->Exec();
      }
      // INSERT OR IGNORE succeeds even when the id is taken, so the change count is what tells a
      // new row (1) from an ignored one (0). It must be read before another statement changes it.
      inserted = st && db.Changes() > 0;
    }
    if (!st) {
      // The source goes back first, then the row. ROLLBACK TO leaves the savepoint open, hence the
      // RELEASE after it; otherwise the next file would nest its savepoint inside this one.
      Error err = undoOnFailure(*change, Wrapf(st.error(), "insert migrated post-processor {}: {}", Quote(slug)));
      (void)db.Exec("ROLLBACK TO legacy_post; RELEASE legacy_post");
      // A non-zero autocommit flag means no transaction is open any more. The rows of earlier
      // files are then gone too, and returning a failure lets their pending changes be undone with
      // them.
      if (sqlite3_get_autocommit(db.raw()) != 0) {
        return Fail(err);  // SQLite ended the whole transaction: nothing to go on with
      }
      recordImportError(err);
      continue;
    }
    if (auto rel = db.Exec("RELEASE legacy_post"); !rel) {
      return Fail(undoOnFailure(*change, Wrapf(rel.error(), "insert migrated post-processor {}: {}", Quote(slug))));
    }
    if (!inserted) {
      // A row of that id already exists: its own source stays.
      (void)change->Undo();
      continue;
    }
    // Still pending: the row is inserted but not committed, so keeping the source is left to
    // initPostProcessors.
    changes.push_back(std::move(*change));
  }
  return {};
}

// Trims the id before the lookup. A catalogue that failed to load gives false, the same answer as
// an unknown id.
bool Store::IsBuiltInPostProcessor(std::string_view id) const {
  const auto& catalog = loadBuiltInPostProcessors();
  return catalog && catalog->find(base::TrimSpace(id)) != nullptr;
}

// The answer is held in anyCustomPost_, so the query runs only when that has no value to give. A
// database failure also comes out as false, so false does not prove that the table is empty.
bool Store::HasCustomPostProcessors() {
  bool any = false;
  auto st = retryOnBusy(
      kBusyRetry,
      [&] {
        return withDB([&](Database& db) -> Status {
          auto kept = anyCustomPost_.GetOrMake(db, [&]() -> Result<bool> {
            auto q = db.Prepare("SELECT EXISTS(SELECT 1 FROM post_processors LIMIT 1)");
            if (!q) {
              return Fail(q.error());
            }
            auto row = q->Step();
            if (!row) {
              return Fail(row.error());
            }
            // EXISTS yields one row holding 0 or 1, even for an empty table, so the value has to
            // be read; the presence of a row says nothing.
            return *row && q->Int64(0) != 0;
          });
          if (!kept) {
            return Fail(kept.error());
          }
          any = **kept;
          return {};
        });
      },
      clock_);
  return st && any;
}

// Returns built-ins first and then custom rows, each group in id order but not merged into one
// order. Source is left empty throughout; GetPostProcessor supplies it.
Result<std::vector<PostProcessorRecord>> Store::ListPostProcessors() {
  if (auto open = withDB([](Database&) -> Status { return {}; }); !open) {
    return Fail(open.error());
  }
  const auto& catalog = loadBuiltInPostProcessors();
  if (!catalog) {
    return Fail(catalog.error());
  }
  std::vector<PostProcessorRecord> out;
  for (const auto& e : catalog->entries) {
    out.push_back(e.record);
  }
  std::vector<PostProcessorRecord> custom;
  // A bad row is kept apart from the database status. The callback returns success for it, so it
  // is not handed to retryOnBusy as a failure and does not get the "list custom post-processors"
  // prefix.
  Status decodeErr;
  auto st = retryOnBusy(
      kBusyRetry,
      [&] {
        // A retry runs the whole callback again, so rows and errors from the earlier attempt must
        // go first or entries would appear twice.
        custom.clear();
        decodeErr = {};
        return withDB([&](Database& db) -> Status {
          auto q = db.Prepare(std::string(kSelectColumns) + " ORDER BY id ASC");
          if (!q) {
            return Fail(q.error());
          }
          for (;;) {
            auto row = q->Step();
            if (!row) {
              return Fail(row.error());
            }
            if (!*row) {
              return {};
            }
            auto rec = recordFromRow(*q);
            if (!rec) {
              decodeErr = Fail(rec.error());
              return {};
            }
            custom.push_back(std::move(*rec));
          }
        });
      },
      clock_);
  if (!st) {
    return Fail(Wrapf(st.error(), "list custom post-processors: {}"));
  }
  // One row with undecodable metadata fails the whole listing; the rows read before it are not
  // returned.
  if (!decodeErr) {
    return Fail(decodeErr.error());
  }
  for (auto& r : custom) {
    out.push_back(std::move(r));
  }
  return out;
}

// Looks in the built-in catalogue first, then in the table. A broken catalogue does not fail the
// call: the lookup simply goes on to the custom rows.
Result<PostProcessorRecord> Store::GetPostProcessor(std::string_view idArg) {
  if (auto open = withDB([](Database&) -> Status { return {}; }); !open) {
    return Fail(open.error());
  }
  std::string id(base::TrimSpace(idArg));
  if (id.empty()) {
    return Fail(newPostValidationError("post-processor id is required"));
  }
  const auto& catalog = loadBuiltInPostProcessors();
  if (catalog) {
    if (const builtInPostEntry* e = catalog->find(id)) {
      // The catalogue is shared by the whole process and constant, so the source is added to a
      // copy of its record.
      PostProcessorRecord r = e->record;
      r.Source = std::string(e->source);
      return r;
    }
  }
  std::optional<PostProcessorRecord> found;
  auto st = retryOnBusy(
      kBusyRetry,
      [&] {
        found.reset();
        return withDB([&](Database& db) -> Status {
          auto q = db.Prepare(std::string(kSelectColumns) + " WHERE id = ?");
          if (!q) {
            return Fail(Wrapf(q.error(), "query post-processor {}: {}", Quote(id)));
          }
          if (auto b = q->BindAll(id); !b) {
            return Fail(Wrapf(b.error(), "query post-processor {}: {}", Quote(id)));
          }
          auto row = q->Step();
          if (!row) {
            return Fail(Wrapf(row.error(), "query post-processor {}: {}", Quote(id)));
          }
          if (!*row) {
            return {};
          }
          auto rec = recordFromRow(*q);
          if (!rec) {
            return Fail(rec.error());
          }
          found = std::move(*rec);
          return {};
        });
      },
      clock_);
  if (!st) {
    return Fail(st.error());
  }
  // A missing row leaves the callback as success with `found` empty and becomes a not-found error
  // only here, apart from real query failures.
  if (!found) {
    return Fail(newPostNotFoundError(fmt::format("post-processor {} not found", Quote(id))));
  }
  auto source = loadCustomLuaSource(found->ID);
  if (!source) {
    return Fail(source.error());
  }
  found->Source = std::move(*source);
  return *found;
}

// Creates or updates one custom script and returns the full record, source included. Input is
// checked before the transaction begins. The record, its JSON, hash and timestamp are also built
// beforehand, so each retry writes the same values.
Result<PostProcessorRecord> Store::SaveCustomPostProcessor(std::string_view idArg, std::string_view source,
                                                           bool create, const LuaPostMetadata& metadata) {
  if (auto open = withDB([](Database&) -> Status { return {}; }); !open) {
    return Fail(open.error());
  }
  std::string id(base::TrimSpace(idArg));
  if (!isValidPostSlug(id)) {
    return Fail(newPostValidationError(fmt::format(
        "post-processor id {} must match [a-z0-9_-]{{1,48}} and cannot be 'validate'", Quote(idArg))));
  }
  if (base::TrimSpace(source).empty()) {
    return Fail(newPostValidationError("Lua source must not be empty"));
  }
  if (IsBuiltInPostProcessor(id)) {
    return Fail(Error(ErrBuiltInPostProcessor, fmt::format("{}: {}", ErrBuiltInPostProcessor.text, Quote(id))));
  }

  PostProcessorRecord rec;
  rec.ID = id;
  rec.Name = std::string(base::TrimSpace(metadata.Name));
  if (rec.Name.empty()) {
    rec.Name = id;
  }
  rec.Description = std::string(base::TrimSpace(metadata.Description));
  // Brings the extension to one form: ".NC" becomes "nc", and both "" and "." end up as the
  // default "nc". Only one leading dot is removed, so "..tap" becomes ".tap".
  std::string ext = lowerASCII(base::TrimSpace(metadata.FileExtension));
  if (ext.starts_with('.')) {
    ext.erase(0, 1);
  }
  rec.FileExtension = ext.empty() ? std::string(kDefaultPostExtension) : ext;
  rec.BaseDialect = std::string(base::TrimSpace(metadata.BaseDialect));
  if (rec.BaseDialect.empty()) {
    rec.BaseDialect = kDefaultPostDialect;
  }
  rec.APIVersion = metadata.APIVersion >= 1 ? metadata.APIVersion : 1;

  // The caller's extra metadata keys survive, but the six known keys are set last, so a stale "id"
  // or "name" in the map cannot contradict the columns.
  Json map = toObject(metadata.Metadata);
  map["id"] = rec.ID;
  map["name"] = rec.Name;
  map["description"] = rec.Description;
  map["api_version"] = rec.APIVersion;
  map["file_extension"] = rec.FileExtension;
  map["base_dialect"] = rec.BaseDialect;
  auto metaJSON = vexoapi::MarshalJSON(map);
  if (!metaJSON) {
    return Fail(Wrapf(metaJSON.error(), "marshal post-processor metadata {}: {}", Quote(id)));
  }
  rec.Metadata = jsonObjectToMap(map);
  rec.Source = std::string(source);
  rec.SHA256 = base::SHA256Hex(source);
  rec.UpdatedAt = nowRFC3339();

  // The retry covers the whole transaction, so each attempt checks again whether the row exists. A
  // failed attempt has already put the previous source back by the time the next one starts.
  auto st = retryOnBusy(
      kBusyRetry,
      [&] {
        return withDB([&](Database& db) -> Status {
          auto tx = Transaction::Begin(db, txMode_);
          if (!tx) {
            return Fail(tx.error());
          }
          bool exists = false;
          {
            auto probe = db.Prepare("SELECT 1 FROM post_processors WHERE id = ?");
            if (!probe) {
              return Fail(probe.error());
            }
            if (auto b = probe->BindAll(id); !b) {
              return b;
            }
            auto row = probe->Step();
            if (!row) {
              return Fail(row.error());
            }
            exists = *row;
          }
          // Create demands that the id is free and update demands that it exists. Both are settled
          // before the source is touched, so a refused save leaves the stored script as it was.
          if (create && exists) {
            return Fail(Error(ErrPostProcessorExists,
                              fmt::format("{}: post-processor {} already exists", ErrPostProcessorExists.text, Quote(id))));
          }
          if (!create && !exists) {
            return Fail(newPostNotFoundError(fmt::format("post-processor {} not found", Quote(id))));
          }
          auto change = storeCustomLuaSource(id, source, "");
          if (!change) {
            return Fail(change.error());
          }
          // Prepare, bind and execute errors are gathered in one status, so a single undo below
          // covers all three.
          Status written;
          {
            auto q = create ? db.Prepare(
                                  "INSERT INTO post_processors (id, name, description, api_version, file_extension, "
                                  "base_dialect, metadata_json, sha256, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                            : db.Prepare(
                                  "UPDATE post_processors SET name = ?, description = ?, api_version = ?, "
                                  "file_extension = ?, base_dialect = ?, metadata_json = ?, sha256 = ?, "
                                  "updated_at = ? WHERE id = ?");
            if (!q) {
              written = Fail(q.error());
            } else if (create) {
              written = q->BindAll(rec.ID, rec.Name, rec.Description, rec.APIVersion, rec.FileExtension,
                                   rec.BaseDialect, *metaJSON, rec.SHA256, rec.UpdatedAt);
            } else {
              // The id is bound last here because it belongs to the WHERE clause; in the INSERT
              // above it comes first.
              written = q->BindAll(rec.Name, rec.Description, rec.APIVersion, rec.FileExtension, rec.BaseDialect,
                                   *metaJSON, rec.SHA256, rec.UpdatedAt, rec.ID);
            }
            if (written) {
              written = q->Exec();
            }
          }
          if (!written) {
            return Fail(undoOnFailure(*change, written.error()));
          }
          if (auto c = tx->Commit(); !c) {
            // The commit error is copied before the rollback, whose own result is ignored, so the
            // caller learns why the save failed.
            Error err = c.error();
            (void)tx->Rollback();
            return Fail(undoOnFailure(*change, err));
          }
          // Must follow the commit: Keep removes the kept-aside previous file, and after that
          // there is nothing to go back to.
          change->Keep();
          return {};
        });
      },
      clock_);
  if (!st) {
    return Fail(st.error());
  }
  return rec;
}

// Removes the row first and the source only after the commit. If the transaction fails, the script
// is still whole; if removing the file fails, the error is returned but the row is already gone,
// so List and Get no longer show the script.
Status Store::DeleteCustomPostProcessor(std::string_view idArg) {
  if (auto open = withDB([](Database&) -> Status { return {}; }); !open) {
    return open;
  }
  std::string id(base::TrimSpace(idArg));
  if (!isValidPostSlug(id)) {
    return Fail(newPostValidationError(fmt::format("invalid post-processor id {}", Quote(idArg))));
  }
  if (IsBuiltInPostProcessor(id)) {
    return Fail(Error(ErrBuiltInPostProcessor, fmt::format("{}: {}", ErrBuiltInPostProcessor.text, Quote(id))));
  }
  auto st = retryOnBusy(
      kBusyRetry,
      [&] {
        return withDB([&](Database& db) -> Status {
          auto tx = Transaction::Begin(db, txMode_);
          if (!tx) {
            return Fail(tx.error());
          }
          {
            auto q = db.Prepare("DELETE FROM post_processors WHERE id = ?");
            if (!q) {
              return Fail(q.error());
            }
            if (auto b = q->BindAll(id); !b) {
              return b;
            }
            if (auto e = q->Exec(); !e) {
              return e;
            }
          }
          // A DELETE that matches nothing still succeeds, so the change count is what reveals an
          // unknown id. Returning here also means the source is not touched.
          if (db.Changes() == 0) {
            return Fail(newPostNotFoundError(fmt::format("post-processor {} not found", Quote(id))));
          }
          return tx->Commit();
        });
      },
      clock_);
  if (!st) {
    return st;
  }
  if (memory_ || customPostsDir_.empty()) {
    std::lock_guard lock(mu_);
    memCustomLua_.erase(id);
    return {};
  }
  std::string path = (fs::path(customPostsDir_) / (id + ".lua")).string();
  // A file that is already missing counts as success, since the wanted end state is reached.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(storeErrnoError(fmt::format("remove custom post-processor file {}", Quote(path)), errno));
  }
  return {};
}

}  // namespace spindrake::shopconfig
