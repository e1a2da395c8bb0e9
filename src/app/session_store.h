#pragma once

// The sessions kept in the metadata database: uploads taken in as bundles,
// the engine's snapshot of a session stored after each change, a session
// the engine has forgotten sent back to it from the store, the recent list,
// deletion and the import of the legacy desktop sessions. Also the lock that
// serialises the changes of one session's nesting pack.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/keyed_mutex.h"
#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::vexoapi {
class VexoClient;
struct RecentSessionSummary;
}  // namespace spindrake::vexoapi
namespace spindrake::sessionmeta {
struct StoredSessionSnapshot;
struct UploadedBundle;
struct UploadFileSource;
}  // namespace spindrake::sessionmeta

namespace spindrake::app {

class AppStores;
class CutChartServices;
class MachineServices;
class PreferenceServices;

// The session store could not be opened, or could not keep the metadata.
inline const base::ErrorClass ErrSessionStoreUnavailable{"session metadata store unavailable"};
inline const base::ErrorClass ErrMetadataNotSaved{"session metadata not saved"};
// No session of that id is stored.
inline const base::ErrorClass ErrUnknownSession{"session not found"};

// How long saving a session's snapshot after a change may take: the engine
// client's own bound, so a hung engine cannot hold the request.
inline constexpr std::chrono::seconds kSnapshotPersistTimeout{60};

class SessionStore {
 public:
  struct Deps {
    AppStores& stores;
    MachineServices& machines;
    CutChartServices& cutCharts;
    PreferenceServices& preferences;
  };
  explicit SessionStore(const Deps& deps);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Installs on `client` the hydrator that re-sends a session's stored
  // snapshot through that same client. The hook holds no ownership of
  // either, and does nothing once `alive` has expired.
  void ConfigureClientHydrator(const std::shared_ptr<vexoapi::VexoClient>& client, std::weak_ptr<const void> alive);
  base::Status HydrateSessionFromStore(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                       std::string_view processID);
  // A session listed in the store but never snapshotted (the application
  // stopped before its page was shown) is made again, under its own id, from
  // the upload kept in its bundle.
  base::Status RecreateSessionFromBundle(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                         const sessionmeta::StoredSessionSnapshot& stored);
  // The stored snapshot with what the engine needs to rebuild the session;
  // the stored bytes when nothing is missing or the text is no JSON object.
  std::string enrichSnapshotForHydration(const sessionmeta::StoredSessionSnapshot* stored);
  // Fetches the engine's snapshot of the session and stores it. Runs for one
  // session at a time, so an older snapshot never replaces a newer one.
  // `onlyIfChanged` skips the write when the snapshot is the one this
  // process stored last for the session (a status poll of a finished one).
  base::Status PersistSessionSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                      std::string_view processID, bool onlyIfChanged = false);
  // The same after a change the engine has already made: the snapshot is
  // kept even when the request that made the change has gone, so this runs
  // on `ctx`'s values without its cancellation, under
  // kSnapshotPersistTimeout.
  base::Status PersistSnapshotAfterChange(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                          std::string_view processID, bool onlyIfChanged = false);
  // A finished session's snapshot as its status poll stores it: written
  // when it differs from the one stored last. The engine's status carries
  // no version of the session, and every change made here stores its own
  // snapshot, so the engine is asked for it at most once per
  // kFinishedSnapshotRecheck (changes made past this application, such as
  // by another client of the engine, are seen that late).
  static constexpr std::chrono::milliseconds kFinishedSnapshotRecheck{1000};
  base::Status PersistFinishedSessionSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                              std::string_view processID);
  void SetFinishedSnapshotRecheckForTest(std::chrono::steady_clock::duration every);
  // How many snapshot persistences of a session hold or wait for its turn.
  int SnapshotPersistsForTest(const std::string& processID) { return persistMu_.UsersForTest(processID); }

  base::Result<sessionmeta::UploadedBundle> IngestUpload(std::string_view data, std::string_view originalFilename,
                                                          bool isSample);
  base::Result<sessionmeta::UploadedBundle> IngestUploadFile(const sessionmeta::UploadFileSource& source,
                                                              std::string_view originalFilename, bool isSample);
  // Where an upload's spilled parts go, so that its bundle can take them
  // over without a copy; empty when the store cannot say.
  std::string UploadSpillDir();
  base::Result<std::vector<vexoapi::RecentSessionSummary>> ListRecentSessions(const base::Ctx& ctx, int limit);
  // Store first; the engine eviction that follows is only reported.
  base::Status DeleteSession(const base::Ctx& ctx, const vexoapi::VexoClient* client, std::string_view processID);

  // The session's metadata pairs; ErrSessionStoreUnavailable when the store
  // cannot be opened.
  base::Result<std::map<std::string, std::string>> SessionMetadata(const base::Ctx& ctx, std::string_view id);
  // Stores the pairs (failing with ErrMetadataNotSaved), then reads back
  // what the store holds.
  base::Result<std::map<std::string, std::string>> UpdateSessionMetadata(
      const base::Ctx& ctx, std::string_view id, const std::map<std::string, std::string>& metadata);
  // Whether the session store can be opened now.
  bool SessionStoreReady();

  // The sessions of the legacy desktop application (legacy_import.cpp).
  struct LegacyImportResult {
    int imported = 0;
    base::Status status{};
  };
  LegacyImportResult MigrateLegacyDesktopStorage(const base::Ctx& ctx, std::string_view legacyDir);

  // Serialises the changes of one session's nesting pack: pack edits hold
  // it for their engine call, a batch export across each switch of the
  // active profile group and the generation that follows it, so neither
  // lands between the other's steps. Held until the holder goes.
  std::shared_ptr<void> LockSessionPack(const std::string& processID);
  // Called with a session's id whenever what the engine makes of it may have
  // changed: a snapshot stored after a change, its pack taken for a change
  // and let go after one, its metadata written, the session deleted. What is kept of the
  // session's programs goes then.
  using SessionChangeListener = std::function<void(std::string_view processID)>;
  void AddSessionChangeListener(SessionChangeListener listener);

 private:
  void forgetSavedSnapshot(std::string_view processID);
  bool finishedSnapshotCheckedRecently(std::string_view processID);
  void sessionChanged(std::string_view processID);

  AppStores& stores_;
  MachineServices& machines_;
  CutChartServices& cutCharts_;
  PreferenceServices& preferences_;

  // One fetch-and-save of a session's snapshot at a time, held across the
  // engine's snapshot call and the SQLite write so that a save that fetched
  // before a later change never lands after that change's own. It is per
  // session: only that session's saves wait.
  KeyedMutex persistMu_;
  // The digest of the snapshot last stored per session, dropped with the
  // session and bounded: a missing entry only costs one more write.
  static constexpr std::size_t kMaxSavedSnapshotDigests = 4096;
  std::mutex savedSnapshotsMu_;
  std::map<std::string, std::string, std::less<>> savedSnapshots_;  // guarded by savedSnapshotsMu_
  // When a finished session's snapshot was last checked by a poll.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>
      finishedChecks_;                                                            // guarded by savedSnapshotsMu_
  std::chrono::steady_clock::duration finishedRecheck_ = kFinishedSnapshotRecheck;  // guarded by savedSnapshotsMu_
  // One change of a session's pack at a time (LockSessionPack), held across
  // the engine calls of that change. It is per session: only changes of
  // that session's pack wait.
  KeyedMutex packMu_;

  std::mutex changeListenersMu_;
  std::vector<SessionChangeListener> changeListeners_;  // guarded by changeListenersMu_
};

}  // namespace spindrake::app
