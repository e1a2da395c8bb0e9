#pragma once

// The session workflows: what one request asks of the engine and the stores
// together. Each is one operation for a caller (its context and identity:
// the engine client is chosen here); a handler parses the request, calls one
// of them and renders what comes back. Failures that the page shows degrade to absent
// values and are reported under their tags; those that decide the answer
// come back as errors, tested by the classes below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller.h"
#include "app/kept_answers.h"
#include "app/program_cache.h"
#include "app/settling_jobs.h"
#include "app/session_facts.h"
#include "app/session_store.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "sessionmeta/bundles.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::vexoapi {
class VexoClient;
}
namespace spindrake::sessionmeta {
struct UploadedBundle;
}

namespace spindrake::app {

class Services;

// What the upload holds is refused by the store (the uploader's error).
inline const base::ErrorClass ErrUploadRefused{"upload refused"};
// The store could not keep the upload (ours).
inline const base::ErrorClass ErrUploadNotStored{"upload not stored"};
// The session's custom post-processor could not be looked up; with
// ErrPostProcessorMissing when the shop store has no such post-processor.
inline const base::ErrorClass ErrCustomPostLookup{"custom post-processor lookup failed"};
inline const base::ErrorClass ErrPostProcessorMissing{"post-processor not found"};
// A program archive could not be built.
// Neither the facts, the stored upload nor the engine had the viewer bytes.
inline const base::ErrorClass ErrNoViewerModel{"CAD model bytes not found"};

// A program id no engine hands out: longer than its ids may be. Asked for
// anyway, the engine's answer (the id quoted back) outgrows what the gRPC
// road takes, and the user would read a transport error.
inline const base::ErrorClass ErrProgramIDTooLong{"G-code id is too long"};
inline constexpr std::size_t kMaxProgramIDLength = 256;

inline constexpr double kSecondsPerProgramLine = 0.05;
// How long a session's program runs may follow one another and still share
// one snapshot check after them.
inline constexpr std::chrono::milliseconds kProgramRunsSettle{1000};

// The number of lines of a program as the estimate counts them: the pieces
// it splits into at each newline (newlines plus one). An empty program has
// none.
std::int64_t countProgramLines(std::string_view program);
// Seconds a program of that many lines is estimated to take.
double estimatedProgramSeconds(std::int64_t lineCount);
// Whether the session's settings map asks for part labels to be scribed:
// the first of its three spellings that holds a boolean says.
bool settingsAskForPartLabels(const base::Json& settings);

// ---- Starting an upload session.

// An upload already in a file of its own (one STEP, DXF or SVG file): the
// bundle takes the file over, and nothing reads it whole into memory.
using UploadFile = sessionmeta::UploadFileSource;

struct UploadSessionSpec {
  std::string uploadName;   // given to the store
  std::string uploadBytes;  // given to the store
  // Given to the store instead of uploadBytes when set.
  std::optional<UploadFile> uploadFile;
  bool isSample = false;
  bool is2D = false;
  bool oneShot = false;
  std::string tagPrefix;  // of reported failures: "upload" or "upload_sample"
  bool recordEngineFailure = true;
  std::string factsName;  // the upload name kept in the session's facts
  // What the viewer gets: the upload as it is, or its first STEP entry.
  bool viewerTakesWholeUpload = false;
  std::optional<SheetSize> sheetSize;
  vexoapi::SettingsMap extraSettings;
};

struct UploadStarted {
  std::string processID;
  std::string status;  // the engine's word
  std::string gcodeID;
};

// ---- The session page.

struct SessionPageQuery {
  bool oneShot = false;
  std::string gcodeID;
  std::optional<std::string> solidID;
};

// The G-code result panel: a program the page was asked to show, or the
// one-shot program made at once.
struct ProgramPanel {
  std::string gcodeID;
  std::int64_t lineCount = 0;
  double estimatedTimeSeconds = 0;
  std::string gcodeRaw;
  std::vector<vexoapi::GCodeFileDetail> files;
};

struct UserPreferencesView {
  vexoapi::PreferencesResponse prefs;  // empty when they cannot be had
  base::Json json;                     // the same in JSON form (null when it has none)
  std::string scriptJSON = "{}";       // the same, safe inside a <script>
};

// Each shared part is the same object while what it holds is unchanged, so
// that a page made from the same objects is the same page.
struct SessionPage {
  std::optional<ProgramPanel> panel;
  // The pack of stick 0 as the engine answered; null when it did not.
  std::shared_ptr<const vexoapi::PackResponse> pack;
  // The session's settings ask for part labels: the pack shows them so.
  bool packPartLabels = false;
  // Shared: the same object while the shop database is unchanged.
  std::shared_ptr<const UserPreferencesView> preferences;
  // The shop's machine list, shared: the same object while it is unchanged.
  std::shared_ptr<const vexoapi::MachineListResponse> machines;
  // The engine's cut-preset catalogue (null JSON when it sent none); never null.
  std::shared_ptr<const base::Json> availableSettings;
  // The session's metadata pairs (an object); never null.
  std::shared_ptr<const base::Json> metadata;
};

// What a session's page request gets: the session page of a session the
// engine has finished with, else the status view of one still at work (or
// failed). Status words are read in every spelling, so that a finished
// session never shows a status that reloads it for ever.
struct SessionPageLoad {
  enum class Kind { kStatus, kPage };
  Kind kind = Kind::kStatus;
  // The engine's detail, shared with the client's detail cache: the same
  // object while the engine's answer is unchanged. Never null.
  std::shared_ptr<const vexoapi::SessionDetailResponse> detail;
  SessionPage page;  // kPage
  // kStatus: the engine's current status, when it gave one.
  std::optional<vexoapi::ProcessStatusResponse> status;
};

// ---- Programs and their downloads.

struct ProgramRequest {
  bool packMode = false;
  std::string solidID;
  bool overrideChuckJawBlock = false;
  bool overrideSteadyRestPause = false;
};

struct GeneratedProgram {
  // A newer run or an edit took over; that one answers the page.
  bool superseded = false;
  vexoapi::GenerateGCodeResponse generated;
  std::vector<vexoapi::GCodeFileDetail> files;  // the stored record's, else the reply's
  std::string raw;
};

// A file to hand out, as it is sent: a kept program's bytes are shared, not
// copied. `etag` (quoted) changes whenever the bytes do.
struct Download {
  std::string name;
  std::string contentType;
  std::shared_ptr<const std::string> body;
  std::string etag;
};

struct ProgramDownloadRequest {
  std::string gcodeID;
  std::string file;  // one program file by name; empty for the record
  bool zip = false;
};

struct PackArchiveRequest {
  std::string sessionID;
  bool overrideChuckJawBlock = false;
  bool overrideSteadyRestPause = false;
};

// ---- The 3D viewer's model.

// Stored models up to this size are read whole and kept in memory for the
// next view; larger ones are sent from their file a piece at a time, so a
// model of hundreds of megabytes costs the server no more than that.
inline constexpr std::uint64_t kMostViewerBytesHeld = std::uint64_t{8} << 20;

struct ViewerModel {
  bool is2DVector = false;                  // a drawing: nothing to show
  std::shared_ptr<const std::string> step;  // set otherwise, or `file`
  // A large stored model: its open file and the size it had when opened.
  std::shared_ptr<const base::UniqueFd> file;
  std::uint64_t fileSize = 0;
};

class SessionWorkflows {
 public:
  explicit SessionWorkflows(std::shared_ptr<Services> services);
  SessionWorkflows(const SessionWorkflows&) = delete;
  SessionWorkflows& operator=(const SessionWorkflows&) = delete;

  SessionFactsCache& facts() { return facts_; }
  ProgramCache& programs() { return *programs_; }
  // What follows a session's program runs once they settle: the snapshot
  // check after them and the record of the latest kept for its download.
  // The server finishes it before its stores and the engine close.
  SettlingJobs& afterProgramRuns() { return afterPrograms_; }

  // Stores the upload as a bundle, asks the engine for an asynchronous
  // session with the default settings, machine and preferences, keeps the
  // session's facts and stores its first row (and its snapshot when the
  // engine is already done). A refused or unstored upload fails with
  // ErrUploadRefused or ErrUploadNotStored; else the engine's error.
  // Where an upload's large parts are spilled, so that the bundle can take
  // them over; empty for the system's temporary folder.
  std::string UploadSpillDir();
  base::Result<UploadStarted> StartUploadSession(const Caller& caller, UploadSessionSpec spec);
  // The settings every new session starts with.
  vexoapi::SettingsMap UploadDefaultSettings();

  // The session's page: the one place that asks the engine what a
  // session's page shows. Fetches the detail (its failure is the answer);
  // for a finished session, what its page shows besides the detail (see
  // below), else the engine's current status. A request writes the session
  // store at most once (the session recorded as opened, coalesced as
  // RecordSessionOpened says).
  base::Result<SessionPageLoad> LoadSessionPage(const Caller& caller, const std::string& sessionID,
                                                const SessionPageQuery& query);
  // What the session page of a session the engine has finished with shows
  // besides the detail the caller has (an edit's answer). Records the
  // session as opened first; every lookup degrades to an absent or empty
  // value (all of them without an engine client).
  SessionPage LoadSessionPage(const Caller& caller, const vexoapi::SessionDetailResponse& detail,
                              const SessionPageQuery& query);
  // Upserts the opened session's row: its upload name (from the facts),
  // first solid's profile, solid count, 2D flag, today's date and the time of
  // this access (a page shown again at once writes nothing: see
  // sessionmeta::Store::RecordSessionAccess). Does nothing without a
  // detail, a process id or a store.
  void RecordSessionOpened(const base::Ctx& ctx, const vexoapi::SessionDetailResponse* detail);
  // The preferences a page shows, made again only once the shop database
  // has changed; never null.
  std::shared_ptr<const UserPreferencesView> UserPreferencesForPage();
  // The most recent sessions (count 0 or less: 10), labelled and with their
  // metadata; an empty list when the store cannot answer.
  std::vector<vexoapi::RecentSessionSummary> RecentSessionsForPage(const base::Ctx& ctx, int count);
  // The most recent sessions (at most `limit`), labelled and with their
  // metadata; an enrichment failure is only reported under `enrichTag`.
  base::Result<std::vector<vexoapi::RecentSessionSummary>> RecentSessions(const base::Ctx& ctx, int limit,
                                                                          std::string_view enrichTag);
  // The sessions the search text finds, as summaries (status "completed"
  // when none is stored); ErrSessionStoreUnavailable without a store.
  base::Result<std::vector<vexoapi::RecentSessionSummary>> SearchRecentSessions(const base::Ctx& ctx,
                                                                                std::string_view query, int limit);
  // Labels every summary without one, then adds the stored metadata; a
  // failure of the latter is reported under `tag`.
  void FinalizeRecentSessions(const base::Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& list,
                              std::string_view tag);

  // The session's program with its custom post-processor. The run is the
  // session's pending one until it ends; a newer run or an edit cancels it.
  base::Result<GeneratedProgram> GenerateProgram(const Caller& caller, const std::string& sessionID,
                                                 const ProgramRequest& request);
  // Cancels the session's pending program generation, if any.
  void CancelPendingProgram(std::string_view sessionID);
  // A stored program as one program, one of its files or a ZIP of them all;
  // the engine's error when it has no such program. Kept once fetched (and
  // once generated here) until its session changes (see ProgramCache).
  base::Result<Download> FetchProgramDownload(const Caller& caller, const ProgramDownloadRequest& request);
  // The same when the program (and, for an archive, its bytes) is kept:
  // found without asking the engine or making anything; none otherwise.
  std::optional<Download> KeptProgramDownload(const ProgramDownloadRequest& request);
  // The pack archive when it is kept and the shop database can say at once
  // that it is still good; none otherwise.
  std::optional<Download> KeptPackArchive(const PackArchiveRequest& request);
  // The whole nesting pack generated in one step as a ZIP of its programs.
  // Not a pending run of the session: edits do not cancel a download. The
  // archive is kept and sent again until the session or the shop
  // configuration changes.
  base::Result<Download> FetchPackArchive(const Caller& caller, const PackArchiveRequest& request);

  // What the 3D viewer loads for a session or an upload: the facts, else
  // the stored upload, else the engine. Whatever is served is STEP; a drawing
  // found on the way is remembered.
  base::Result<ViewerModel> LoadViewerModel(const Caller& caller, const std::string& id);

  // After a change of the session succeeded: stores the engine's fresh
  // snapshot, even when the request that made the change has gone (see
  // Services::PersistSnapshotAfterChange); a failure is only reported.
  // `onlyIfChanged` writes nothing when the snapshot is the one stored last.
  void SaveSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client, std::string_view sessionID,
                    bool onlyIfChanged = false);
  // A status poll's save of a finished session (see
  // Services::PersistFinishedSessionSnapshot); a failure is only reported.
  void SaveFinishedSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client, std::string_view sessionID);

  // The session's rows and bundle from the store, then the engine's copy
  // (without an engine client, only the store's), then its facts.
  base::Status DeleteSession(const Caller& caller, std::string_view sessionID);

  // Once the engine accepted a new session: its row with status
  // "processing", the bundle's files and the engine's solid count and time.
  void SaveUploadedSession(const base::Ctx& ctx, std::string_view sessionID,
                           const sessionmeta::UploadedBundle* bundle, int solidCount, std::string_view createdAt);


 private:
  SessionPage loadPage(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                       const vexoapi::SessionDetailResponse& detail, const SessionPageQuery& query);
  std::optional<ProgramPanel> oneShotPanel(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                           const vexoapi::SessionDetailResponse& detail);
  // A kept program's download; an archive not kept yet is made (`make`)
  // or not answered.
  std::optional<Download> programDownloadOf(const std::shared_ptr<const KeptProgram>& program,
                                            const ProgramDownloadRequest& request, bool make);
  std::shared_ptr<const vexoapi::PackResponse> sessionPack(const base::Ctx& ctx, const vexoapi::VexoClient& client,
                                                           const vexoapi::SessionDetailResponse& detail);
  std::shared_ptr<const base::Json> cutPresetCatalogue(const base::Ctx& ctx, const vexoapi::VexoClient& client);
  std::shared_ptr<const base::Json> pageMetadata(const base::Ctx& ctx, const std::string& processID);
  // The stored record of a program, kept for its downloads; none when the
  // engine does not give it.
  std::shared_ptr<const KeptProgram> keepRecord(const vexoapi::VexoClient& client, const base::Ctx& ctx,
                                                const std::string& sessionID, const std::string& gcodeID);

  std::shared_ptr<Services> services_;
  SessionFactsCache facts_;
  // Shared with the listener that Services calls when a session changes.
  std::shared_ptr<ProgramCache> programs_;
  std::mutex prefsMu_;
  base::sqlite::KeptUntilWrite<UserPreferencesView> prefs_;  // guarded by prefsMu_
  // The engine's catalogue carries no version: asked again after a second.
  KeptAWhile<base::Json> catalogue_{std::chrono::seconds(1)};
  // Only this application writes a session's metadata: the session store
  // tells the listener, which drops what is kept here. Shared with it.
  std::shared_ptr<KeptUntilDropped<base::Json>> metadata_ = std::make_shared<KeptUntilDropped<base::Json>>();
  // The row each session was last recorded as opened with (its access time
  // left out), and when; dropped with the session's row.
  struct OpenedRecord;
  std::shared_ptr<KeptUntilDropped<OpenedRecord>> opened_ = std::make_shared<KeptUntilDropped<OpenedRecord>>();
  // What follows a session's program runs once they settle. Last: jobs
  // still waiting run before the members above go.
  SettlingJobs afterPrograms_{kProgramRunsSettle};
};

}  // namespace spindrake::app
