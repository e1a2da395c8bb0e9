// The one-time import of the earlier desktop application's sessions: each
// session file becomes a row with its search entry and its text as the
// stored snapshot, and each session's bundle folder is copied into ours.

#include "sessionmeta/legacy_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "sessionmeta/internal.h"
#include "sessionmeta/path_guard.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

namespace fs = std::filesystem;
using base::Fail;
using base::Json;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Transaction;
using base::sqlite::TxMode;

namespace {

// Reads the session files of the old folder and records completion under a marker key, so a later
// run finds the marker and does nothing. MigrateLegacyDesktopStorage drives the work: it lists the
// files, parses each one, has copyBundleAtomically bring over the bundle, and then writes the
// session row, its search row and the link between them. The database writes share one
// transaction, while copied bundles are on disk at once and outlive a rollback; a rerun finds such
// a folder and leaves it alone. The copy hook is process-wide state behind its own mutex.
std::mutex hookMu;
std::function<base::Status(std::string_view)> copyHook;  // guarded by hookMu

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An absent key and a null both pass; only a present value of another type fails. The check is
// passed as a pointer to a Json member, so one loop serves strings, booleans and integers.
bool typedOrNull(const Json& doc, std::initializer_list<const char*> keys, bool (Json::*is)() const noexcept) {
  for (const char* k : keys) {
    if (auto it = doc.find(k); it != doc.end() && !it->is_null() && !((*it).*is)()) {
      return false;
    }
  }
  return true;
}

// Keys are tried in the order given, and blank text counts as missing: with file_id "  " and
// fileId "abc" the result is "abc".
std::string firstText(const Json& doc, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_string()) {
      if (std::string v = trimmed(it->get_ref<const std::string&>()); !v.empty()) {
        return v;
      }
    }
  }
  return {};
}

// One true is enough, so a false under one spelling does not cancel a true under the other.
bool anyTrue(const Json& doc, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_boolean() && it->get<bool>()) {
      return true;
    }
  }
  return false;
}

// Takes the error number as an argument because cleanup may overwrite errno before the message is
// built.
base::Error errnoError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// A failure can leave a partly written dst behind; copyBundleAtomically deals with that by
// discarding its whole temporary folder.
base::Status copyFile(const std::string& src, const std::string& dst) {
  {
    // The lock is held while the hook runs, so a hook must not call SetLegacyBundleCopyHookForTest
    // itself: std::mutex is not recursive. The block ends before the source is opened, so the
    // copying is done without the lock.
    std::lock_guard lock(hookMu);
    if (copyHook) {
      if (auto st = copyHook(src); !st) {
        return st;
      }
    }
  }
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, even one put
  // there after the caller looked at the entry.
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) {
    return Fail(errnoError("open", src, errno));
  }
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    return Fail(errnoError("create", dst, errno));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(errnoError("read", src, errno));
    }
    if (n == 0) {
      break;
    }
    // write may take fewer bytes than asked, so off advances by what was taken: if 40000 of 65536
    // bytes go out, the next call sends the remaining 25536 from buf + 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail(errnoError("write", dst, errno));
      }
      off += w;
    }
  }
  // Write errors can surface only when cached data reaches the disk, so they are collected here,
  // before the folder gets its final name.
  if (::fsync(out.get()) != 0) {
    return Fail(errnoError("sync", dst, errno));
  }
  // release gives up ownership so that the UniqueFd destructor does not close the descriptor
  // again, and the explicit close lets its error be reported.
  if (::close(out.release()) != 0) {
    return Fail(errnoError("close", dst, errno));
  }
  return {};
}

// Copies `src` to `dst` through a fresh sibling folder renamed into place,
// so a failed copy never leaves a partial bundle that a later run would
// take as complete. The sibling carries the ingestion prefix, so whatever a
// crash leaves of it is removed when a store opens.
base::Status copyBundleAtomically(const std::string& src, const std::string& dst,
                                  const std::string& bundlesDir) {
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  // The folder is made next to dst because rename cannot move a folder across file systems.
  std::string pattern = bundlesDir + "/" + std::string(kIngestDirPrefix) + "legacy-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(errnoError("create", pattern, errno));
  }
  const std::string tmp = pattern;
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };
  // mkdtemp creates the folder with mode 0700; this brings it to the 0755 that copyDirRecursive
  // uses for the folders below it.
  if (::chmod(tmp.c_str(), 0755) != 0) {
    // Saved first, since the removal in discard may change errno.
    int err = errno;
    discard();
    return Fail(errnoError("chmod", tmp, err));
  }
  if (auto st = copyDirRecursive(src, tmp); !st) {
    discard();
    return st;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    discard();
    return Fail(errnoError("rename", dst, err));
  }
  // The rename has already happened, so an error from here is reported with dst complete and in
  // place; a later run does not copy it again.
  return syncDir(bundlesDir);
}

// The arguments fill the placeholders from left to right, so their order must match the question
// marks in the statement.
template <class... Args>
base::Status execSQL(Database& db, std::string_view sql, const Args&... args) {
  auto q = db.Prepare(sql);
  if (!q) {
    return Fail(q.error());
  }
  if (auto b = q->BindAll(args...); !b) {
    return Fail(b.error());
  }
  return q->Exec();
}

}  // namespace

void SetLegacyBundleCopyHookForTest(std::function<base::Status(std::string_view fileID)> hook) {
  std::lock_guard lock(hookMu);
  copyHook = std::move(hook);
}

// The known keys are type-checked before any value is read, so one wrongly typed field rejects the
// whole file rather than being read as empty or zero.
std::optional<legacyDesktopSession> parseLegacyDesktopSessionJSON(std::string_view content) {
  auto parsed = base::ParseJSON(content);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Json& doc = *parsed;
  if (!typedOrNull(doc,
                   {"process_id", "processId", "id", "file_id", "fileId", "original_filename", "originalFilename",
                    "primary_profile", "primaryProfile", "status", "created_at", "createdAt", "last_accessed_at",
                    "lastAccessedAt"},
                   &Json::is_string) ||
      !typedOrNull(doc, {"is_2d_vector", "is2DVector", "is_sample", "isSample"}, &Json::is_boolean) ||
      !typedOrNull(doc, {"solid_count", "solidCount"}, &Json::is_number_integer)) {
    return std::nullopt;
  }
  // is_number_integer also accepts unsigned values, and reading 9223372036854775808 as int64_t
  // would give a negative count, so anything above INT64_MAX rejects the file.
  for (const char* k : {"solid_count", "solidCount"}) {
    if (auto it = doc.find(k);
        it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
  }
  legacyDesktopSession s;
  // Both spellings are decoded although one is used, so a malformed second object still rejects
  // the file. A null that decodes without error leaves its slot unset.
  std::optional<FilePaths> snake, camel;
  for (const char* k : {"file_paths", "filePaths"}) {
    auto it = doc.find(k);
    if (it == doc.end()) {
      continue;
    }
    auto p = UnmarshalFilePaths(base::DumpJSON(*it));
    if (!p) {
      return std::nullopt;
    }
    if (!it->is_null()) {
      (std::string_view(k) == "file_paths" ? snake : camel) = *p;
    }
  }
  // The snake_case object wins as a whole; the two are not merged field by field.
  if (snake) {
    s.Paths = snake->Normalize();
  } else if (camel) {
    s.Paths = camel->Normalize();
  }
  s.ProcessID = firstText(doc, {"process_id", "processId", "id"});
  if (s.ProcessID.empty()) {
    return std::nullopt;
  }
  s.FileID = firstText(doc, {"file_id", "fileId"});
  s.OriginalFilename = firstText(doc, {"original_filename", "originalFilename"});
  if (s.OriginalFilename.empty()) {
    s.OriginalFilename = s.Paths.OriginalFilename;
  }
  s.PrimaryProfile = firstText(doc, {"primary_profile", "primaryProfile"});
  auto intOf = [&](const char* k) -> int64_t {
    auto it = doc.find(k);
    return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  // Zero is treated like an absent count: solid_count 0 beside solidCount 5 gives 5.
  s.SolidCount = intOf("solid_count");
  if (s.SolidCount == 0) {
    s.SolidCount = intOf("solidCount");
  }
  s.Is2DVector = anyTrue(doc, {"is_2d_vector", "is2DVector"});
  s.IsSample = anyTrue(doc, {"is_sample", "isSample"});
  s.Status = firstText(doc, {"status"});
  s.CreatedAt = firstText(doc, {"created_at", "createdAt"});
  s.LastAccessedAt = firstText(doc, {"last_accessed_at", "lastAccessedAt"});
  return s;
}

// Linked folders are not entered, because the iterator is opened without the option to follow
// them. Files copied before a failure stay in dst, so removing them is up to the caller.
base::Status copyDirRecursive(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) {
    return Fail(base::Errorf("walk {}: {}", src, ec.message()));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    // With src /old/b1 and the entry /old/b1/img/a.png, rel is img/a.png and the target is that
    // path below dst.
    const fs::path rel = it->path().lexically_relative(src);
    const std::string target = (fs::path(dst) / rel).string();
    std::error_code sec;
    // symlink_status describes the link itself, not what it points to, so a link is neither a
    // folder nor a regular file here and is skipped below.
    auto status = it->symlink_status(sec);
    if (sec) {
      return Fail(base::Errorf("stat {}: {}", it->path().string(), sec.message()));
    }
    if (fs::is_directory(status)) {
      if (auto st = mkdirAll(target, 0755); !st) {
        return st;
      }
      continue;
    }
    if (!fs::is_regular_file(status)) {
      continue;
    }
    if (auto st = mkdirAll(fs::path(target).parent_path().string(), 0755); !st) {
      return st;
    }
    if (auto st = copyFile(it->path().string(), target); !st) {
      return st;
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop as if the
  // walk were complete; ec tells the two apart.
  if (ec) {
    return Fail(base::Errorf("walk {}: {}", src, ec.message()));
  }
  return {};
}

Store::LegacyImport Store::MigrateLegacyDesktopStorage(const Ctx& ctx, std::string_view legacyDirArg) {
  {
    std::lock_guard lock(dbMu_);
    if (!db_ || !db_->is_open()) {
      return {0, Fail(std::string(kErrNotInitialized))};
    }
  }
  const std::string trimmedDir = trimmed(legacyDirArg);
  // A blank folder name is a success with nothing imported and no marker written, so a later call
  // with a real folder can still import.
  if (trimmedDir.empty()) {
    return {};
  }
  const std::string legacyDir = cleanPath(trimmedDir);
  auto bundlesDir = BundlesDir();
  if (!bundlesDir) {
    return {0, Fail(bundlesDir.error())};
  }
  int imported = 0;
  auto st = withDB(ctx, [&](Database& db) -> Status {
    // An immediate transaction takes the write lock at the start, so no other connection can write
    // between the marker check below and the marker's own write.
    auto tx = Transaction::Begin(db, TxMode::kImmediate);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin immediate legacy migration tx: {}"));
    }
    std::optional<std::string> marker;
    {
      auto q = db.Prepare("SELECT state_val FROM sync_state WHERE state_key = ?");
      if (!q) {
        return Fail(Wrapf(q.error(), "query legacy migration state: {}"));
      }
      if (auto b = q->BindAll(kLegacyMigrationStateKey); !b) {
        return Fail(Wrapf(b.error(), "query legacy migration state: {}"));
      }
      auto row = q->Step();
      if (!row) {
        return Fail(Wrapf(row.error(), "query legacy migration state: {}"));
      }
      if (*row) {
        marker = q->Text(0);
      }
    }
    if (marker == "1") {
      if (auto c = tx->Commit(); !c) {
        return Fail(Wrapf(c.error(), "commit noop legacy migration: {}"));
      }
      return {};
    }

    const std::string sessionsDir = legacyDir + "/sessions";
    std::vector<std::string> files;
    bool haveSessions = true;
    {
      std::error_code ec;
      fs::directory_iterator it(sessionsDir, ec);
      // A missing sessions folder is no error. The marker is still written at the end, so sessions
      // that appear there later are not picked up.
      if (ec == std::errc::no_such_file_or_directory) {
        haveSessions = false;
      } else if (ec) {
        return Fail(Wrapf(base::Error(ec.message()), "read legacy desktop sessions dir {}: {}", Quote(sessionsDir)));
      }
      for (; haveSessions && it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
          return Fail(
              Wrapf(base::Error(ec.message()), "read legacy desktop sessions dir {}: {}", Quote(sessionsDir)));
        }
        std::string name = it->path().filename().string();
        // The lowered copy serves only the extension test, so "A.JSON" is accepted; the name as
        // spelled on disk is kept for opening the file.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::error_code sec;
        // Only plain files are read: a link could lead anywhere, and a
        // device or pipe could block start-up.
        if (!lower.ends_with(".json") || !fs::is_regular_file(it->symlink_status(sec)) || sec) {
          continue;
        }
        files.push_back(name);
      }
    }

    if (haveSessions) {
      if (auto mk = mkdirAll(*bundlesDir, 0755); !mk) {
        return Fail(Wrapf(mk.error(), "create bundles dir for legacy migration: {}"));
      }
      // Directory order is unspecified. Sorting makes the result repeatable when two files carry
      // the same process id: the first by name is inserted and the other is ignored.
      std::sort(files.begin(), files.end());
      // One instant for the whole run, so all rows that lack a creation time get the same one.
      const SysTime now = std::chrono::system_clock::now();
      const std::string legacyBundles = legacyDir + "/bundles";
      for (const auto& name : files) {
        auto content = base::ReadFile(sessionsDir + "/" + name);
        // An unreadable or unparsable file is passed over without stopping the import or holding
        // back the marker.
        if (!content) {
          continue;
        }
        auto sess = parseLegacyDesktopSessionJSON(*content);
        if (!sess) {
          continue;
        }
        // The file's own paths are data on disk: only those inside one of
        // the two bundles folders are kept.
        FilePaths paths = KeepPathsWithin(sess->Paths, *bundlesDir);
        if (paths.IsEmpty()) {
          paths = KeepPathsWithin(sess->Paths, legacyBundles);
        }
        // The id becomes a component of both the source and the target path, so it has to pass
        // validateFileID before it is joined to either.
        if (!sess->FileID.empty() && validateFileID(sess->FileID)) {
          const std::string src = legacyBundles + "/" + sess->FileID;
          const std::string dst = *bundlesDir + "/" + sess->FileID;
          std::error_code ec;
          if (fs::is_directory(fs::symlink_status(src, ec))) {
            std::error_code dec;
            // An entry already at the target is never overwritten. Not following links means that
            // even a dangling link counts as present.
            if (!fs::exists(fs::symlink_status(dst, dec))) {
              if (auto cp = copyBundleAtomically(src, dst, *bundlesDir); !cp) {
                return Fail(Wrapf(cp.error(), "copy legacy bundle {}: {}", Quote(sess->FileID)));
              }
            }
            // The scan covers a folder copied just now as well as one found in place. Its paths
            // replace those from the session file, which may still point into the old folder, but
            // the session's own file name wins over the scanned one.
            if (auto scanned = scanBundleDir(sess->FileID, dst)) {
              paths = scanned->Paths;
              if (!sess->OriginalFilename.empty()) {
                paths.OriginalFilename = sess->OriginalFilename;
              }
            }
          }
        }
        paths = paths.Normalize();
        const std::string pathsJSON = MarshalFilePaths(paths);
        // Missing times fall back in a chain: an empty creation time becomes now, and an empty
        // access time becomes the creation time, so a session created at 2023-04-05T10:00:00Z with
        // no access time gets that value in both columns.
        const std::string createdAt = sess->CreatedAt.empty() ? nowUTC(now) : sess->CreatedAt;
        const std::string lastAccessed = sess->LastAccessedAt.empty() ? createdAt : sess->LastAccessedAt;
        const std::string createdOn = normalizeCreatedOn("", createdAt, now);
        const std::string status = sess->Status.empty() ? std::string("completed") : sess->Status;
        auto ins = execSQL(db,
                           "INSERT OR IGNORE INTO sessions (process_id, file_id, file_sha256, original_filename, "
                           "primary_profile, solid_count, is_2d_vector, created_on, created_at, last_accessed_at, "
                           "metadata_json, file_paths_json, snapshot_json, status, is_sample) "
                           "VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, ?, '{}', ?, ?, ?, ?)",
                           sess->ProcessID, sess->FileID, sess->OriginalFilename, sess->PrimaryProfile,
                           sess->SolidCount, sess->Is2DVector, createdOn, createdAt, lastAccessed, pathsJSON,
                           *content, status, sess->IsSample);
        if (!ins) {
          return Fail(Wrapf(ins.error(), "insert legacy session {}: {}", Quote(sess->ProcessID)));
        }
        if (db.Changes() == 0) {
          continue;  // already stored: its row and search entry stay as they are
        }
        // Clears any search row left under this process id, so that the insert below does not make
        // a second one.
        if (auto d = execSQL(db, "DELETE FROM sessions_fts WHERE process_id = ?", sess->ProcessID); !d) {
          return Fail(Wrapf(d.error(), "sync legacy FTS delete {}: {}", Quote(sess->ProcessID)));
        }
        if (auto f = execSQL(db,
                             "INSERT INTO sessions_fts (process_id, original_filename, primary_profile, created_on, "
                             "metadata_text) VALUES (?, ?, ?, ?, '')",
                             sess->ProcessID, sess->OriginalFilename, sess->PrimaryProfile, createdOn);
            !f) {
          return Fail(Wrapf(f.error(), "sync legacy FTS insert {}: {}", Quote(sess->ProcessID)));
        }
        // last_insert_rowid still names the search row inserted just above; another insert on this
        // connection in between would link the wrong row.
        if (auto l = execSQL(db, "UPDATE sessions SET fts_rowid = last_insert_rowid() WHERE process_id = ?",
                             sess->ProcessID);
            !l) {
          return Fail(Wrapf(l.error(), "sync legacy FTS link {}: {}", Quote(sess->ProcessID)));
        }
        ++imported;
      }
    }

    // Written in the same transaction as the rows, so the marker and the imported sessions are
    // committed together or not at all. The upsert also turns a marker holding another value into
    // '1'.
    if (auto m = execSQL(db,
                         "INSERT INTO sync_state (state_key, state_val) VALUES (?, '1') "
                         "ON CONFLICT(state_key) DO UPDATE SET state_val = '1'",
                         kLegacyMigrationStateKey);
        !m) {
      return Fail(Wrapf(m.error(), "mark legacy desktop migration complete: {}"));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit legacy desktop migration: {}"));
    }
    return {};
  });
  return {imported, st};
}

}  // namespace spindrake::sessionmeta
