// Engine snapshots kept in the sessions rows, and deletion of a session with
// its bundle once no other session refers to it.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/ascii.h"
#include "base/text_space.h"
#include "sessionmeta/internal.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

using base::Fail;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using base::sqlite::TxMode;

namespace {


std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Prepares, binds and steps once: true when a row came back.
template <class... Args>
Result<bool> queryRow(Database& db, Result<Statement>& q, std::string_view sql, const Args&... args) {
  // The statement is put in the caller's q, not in a local, because the caller reads the columns
  // after this returns. The row stays readable only while q lives and is not stepped again. After
  // a failure q may hold an error instead of a statement, so check the result before using q.
  q = db.Prepare(sql);
  if (!q) {
    return Fail(q.error());
  }
  if (auto b = q->BindAll(args...); !b) {
    return Fail(b.error());
  }
  return q->Step();
}

// For statements whose rows nobody reads. Errors come back bare; the callers wrap them with the
// action and the id concerned.
template <class... Args>
Status execSnapshotSQL(Database& db, std::string_view sql, const Args&... args) {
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

// Reads the stored row, merges the record over it and writes the whole row back, with its search
// text, in one transaction. Blank input does not erase what is stored: empty paths, a blank
// snapshot and a blank status each keep the earlier value.
Status Store::SaveSessionSnapshot(const Ctx& ctx, const SessionRecord& record, const FilePaths& paths,
                                  std::string_view snapshot) {
  const std::string pid = trimmedText(record.ProcessID);
  return withDB(ctx, [&](Database& db) -> Status {
    if (pid.empty()) {
      return Fail("process_id is required");
    }
    // Immediate: the row is read and then written, and a deferred
    // transaction could not wait for another writer at its lock upgrade.
    auto tx = Transaction::Begin(db, TxMode::kImmediate);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin save session snapshot tx: {}"));
    }
    struct Stored {
      StoredSessionFields fields;
      std::string pathsJSON, snapshot, status;
      int64_t isSample = 0;
    };
    // Stays empty for a new session, which the fallbacks below test for. The inner block ends the
    // SELECT before the row is written.
    std::optional<Stored> stored;
    {
      Result<Statement> q;
      auto row = queryRow(db, q,
                          "SELECT file_id, file_sha256, original_filename, primary_profile, solid_count, "
                          "is_2d_vector, created_on, created_at, metadata_json, file_paths_json, snapshot_json, "
                          "status, is_sample FROM sessions WHERE process_id = ?",
                          pid);
      if (!row) {
        return Fail(Wrapf(row.error(), "query existing session {}: {}", Quote(pid)));
      }
      if (*row) {
        // Designated initialisers must follow the order in which the struct declares its fields,
        // not that of the SELECT. That is why the indexes jump from 3 to 6 and columns 4 and 5
        // come after 8.
        stored = Stored{.fields = {.fileID = q->Text(0),
                                   .sha = q->Text(1),
                                   .name = q->Text(2),
                                   .profile = q->Text(3),
                                   .createdOn = q->Text(6),
                                   .createdAt = q->Text(7),
                                   .metadataJSON = q->Text(8),
                                   .solids = q->Int64(4),
                                   .is2D = q->Int64(5)},
                        .pathsJSON = q->Text(9),
                        .snapshot = q->Text(10),
                        .status = q->Text(11),
                        .isSample = q->Int64(12)};
      }
    }
    // The upload's own name stands in for a record without one.
    SessionRecord named = record;
    if (base::TrimSpace(named.OriginalFilename).empty() && !paths.IsEmpty()) {
      named.OriginalFilename = paths.OriginalFilename;
    }
    const MergedSessionFields m =
        mergeSessionFields(named, stored ? &stored->fields : nullptr, std::chrono::system_clock::now());
    // The sample flag sticks: a save can set it, but a record without it does not clear a stored
    // 1.
    const int64_t isSample = (record.IsSample || (stored && stored->isSample != 0)) ? 1 : 0;
    std::string pathsJSON;
    // Without new paths the stored text is written back as it is, not decoded and encoded again. A
    // new session, or one whose stored text is blank, gets "{}".
    if (paths.IsEmpty()) {
      pathsJSON = (stored && !base::TrimSpace(stored->pathsJSON).empty()) ? stored->pathsJSON : "{}";
    } else {
      FilePaths p = paths.Normalize();
      // The merged name fills the gap, so the paths JSON and the original_filename column agree
      // when the upload brought no name.
      if (p.OriginalFilename.empty()) {
        p.OriginalFilename = m.name;
      }
      pathsJSON = MarshalFilePaths(p);
    }
    std::string snap = trimmedText(snapshot);
    if (snap.empty() && stored) {
      snap = stored->snapshot;
    }
    std::string status = trimmedText(record.Status);
    if (status.empty()) {
      status = (stored && !base::TrimSpace(stored->status).empty()) ? stored->status : "completed";
    }

    // DO UPDATE changes the row in place, so its rowid and its fts_rowid link survive. INSERT OR
    // REPLACE would delete the row first, losing the link and, through the cascade, its metadata
    // pairs.
    auto st = execSnapshotSQL(db,
                      "INSERT INTO sessions (process_id, file_id, file_sha256, original_filename, primary_profile, "
                      "solid_count, is_2d_vector, created_on, created_at, last_accessed_at, metadata_json, "
                      "file_paths_json, snapshot_json, status, is_sample) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(process_id) DO UPDATE SET file_id = excluded.file_id, "
                      "file_sha256 = excluded.file_sha256, original_filename = excluded.original_filename, "
                      "primary_profile = excluded.primary_profile, solid_count = excluded.solid_count, "
                      "is_2d_vector = excluded.is_2d_vector, created_on = excluded.created_on, "
                      "created_at = excluded.created_at, last_accessed_at = excluded.last_accessed_at, "
                      "metadata_json = excluded.metadata_json, file_paths_json = excluded.file_paths_json, "
                      "snapshot_json = excluded.snapshot_json, status = excluded.status, "
                      "is_sample = excluded.is_sample",
                      pid, m.fileID, m.sha, m.name, m.profile, m.solids, m.is2D, m.createdOn, m.createdAt,
                      m.lastAccessed, m.metadataJSON, pathsJSON, snap, status, isSample);
    if (!st) {
      return Fail(Wrapf(st.error(), "save session snapshot {}: {}", Quote(pid)));
    }
    // Search text and metadata belong to the same transaction as the row. A failure here returns
    // before the commit, so the row is not committed without them.
    if (auto text = writeSessionTextTx(*tx, pid, m); !text) {
      return text;
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit save session snapshot {}: {}", Quote(pid)));
    }
    return {};
  });
}

// An unknown id fails with ErrNoRows, not with an empty snapshot. Reading does not move
// last_accessed_at.
Result<StoredSessionSnapshot> Store::GetSessionSnapshot(const Ctx& ctx, std::string_view processID) {
  const std::string pid = trimmedText(processID);
  return withDB(ctx, [&](Database& db) -> Result<StoredSessionSnapshot> {
    if (pid.empty()) {
      return Fail("process_id is required");
    }
    Result<Statement> q;
    auto row = queryRow(db, q,
                        "SELECT process_id, file_id, file_paths_json, snapshot_json, original_filename, status, "
                        "is_sample, created_at, last_accessed_at FROM sessions WHERE process_id = ?",
                        pid);
    if (!row) {
      return Fail(row.error());
    }
    if (!*row) {
      return Fail(ErrNoRows);
    }
    StoredSessionSnapshot s;
    s.ProcessID = q->Text(0);
    s.FileID = q->Text(1);
    s.OriginalFilename = q->Text(4);
    s.Status = q->Text(5);
    s.IsSample = q->Int64(6) != 0;
    s.CreatedAt = q->Text(7);
    s.LastAccessedAt = q->Text(8);
    const std::string pathsJSON = q->Text(2);
    // Unlike the recent list, which keeps a session with undecodable paths, this fails, since the
    // caller would otherwise get a snapshot that seems to have no files.
    if (auto t = base::TrimSpace(pathsJSON); !t.empty() && t != "{}") {
      auto p = UnmarshalFilePaths(pathsJSON);
      if (!p) {
        return Fail(Wrapf(p.error(), "decode file_paths_json for {}: {}", Quote(pid)));
      }
      s.Paths = p->Normalize();
    }
    std::string snap = q->Text(3);
    if (!base::TrimSpace(snap).empty()) {
      s.SnapshotJSON = std::move(snap);
    }
    return s;
  });
}

// Works in two stages: the rows go in one transaction, then the bundle directory is removed
// outside it. The variables declared before the lambda carry the file id and the count from the
// first stage to the second.
Status Store::DeleteSession(const Ctx& ctx, std::string_view processID) {
  const std::string pid = trimmedText(processID);
  std::string fileID;
  // -1 means that no count was taken, so only a real count of 0 lets the bundle go.
  int64_t remaining = -1;
  auto st = withDB(ctx, [&](Database& db) -> Status {
    if (pid.empty()) {
      return Fail("process_id is required");
    }
    auto tx = Transaction::Begin(db, TxMode::kImmediate);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin delete session tx: {}"));
    }
    {
      Result<Statement> q;
      auto row = queryRow(db, q, "SELECT file_id FROM sessions WHERE process_id = ?", pid);
      if (!row) {
        return Fail(Wrapf(row.error(), "lookup session {} before delete: {}", Quote(pid)));
      }
      if (!*row) {
        // fileID is still empty here, so the code after the transaction leaves the bundles alone
        // and the call succeeds.
        return {};  // unknown session: nothing to delete
      }
      fileID = trimmedText(q->Text(0));
    }
    // The session's rows in session_metadata_kv go with it through ON DELETE CASCADE, which works
    // only because NewStore turns foreign_keys on. The FTS5 table can have no foreign key, so its
    // row is deleted by its own statement below.
    if (auto d = execSnapshotSQL(db, "DELETE FROM sessions WHERE process_id = ?", pid); !d) {
      return Fail(Wrapf(d.error(), "delete session {}: {}", Quote(pid)));
    }
    if (auto d = execSnapshotSQL(db, "DELETE FROM sessions_fts WHERE process_id = ?", pid); !d) {
      return Fail(Wrapf(d.error(), "delete session FTS {}: {}", Quote(pid)));
    }
    if (!fileID.empty()) {
      Result<Statement> q;
      // Counted after the delete and inside the same transaction, so this session is no longer
      // included and no other writer can add a reference in between. With two sessions on one
      // file, deleting the first counts 1 and keeps the bundle; deleting the second counts 0.
      auto row = queryRow(db, q, "SELECT COUNT(*) FROM sessions WHERE file_id = ?", fileID);
      if (!row || !*row) {
        base::Error cause = row ? base::Error("no count") : row.error();
        return Fail(Wrapf(cause, "count remaining references for file_id {}: {}", Quote(fileID)));
      }
      remaining = q->Int64(0);
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit delete session {}: {}", Quote(pid)));
    }
    return {};
  });
  if (!st) {
    return st;
  }
  // The files go only after the commit: a transaction that failed must not leave a session without
  // its bundle. If the removal itself fails, the error is reported although the rows are already
  // gone.
  if (!fileID.empty() && remaining == 0) {
    if (auto d = DeleteBundleDir(fileID); !d) {
      return Fail(Wrapf(d.error(), "gc bundle for deleted session {} (file_id={}): {}", Quote(pid), Quote(fileID)));
    }
  }
  return {};
}

}  // namespace spindrake::sessionmeta
