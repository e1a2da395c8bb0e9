#pragma once

// The application-services facade: the one object through which handlers
// reach the engine client and every store. Each lazily built member has its
// own mutex, held while it is built; no two facade locks are ever held
// together. After Close nothing reopens, so a request still running during
// shutdown cannot leave an unclosed database behind.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller.h"
#include "app/engine_clients.h"
#include "app/error_report.h"
#include "app/keyed_mutex.h"
#include "app/lazy_shared.h"
#include "app/shop_suite_services.h"
#include "app/shop_suite_stores.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::vexoapi {
class VexoClient;
struct CutPreset;
struct MachineConfig;
struct RecentSessionSummary;
struct UserPreferences;
struct PreferencesResponse;
// Shop configuration and engine records of the services below.
struct RawEngineReply;
struct BenderDieListResponse;
struct BenderDieSingleResponse;
struct BenderDieDeleteResponse;
struct BenderDieUpsertRequest;
struct BendModeUpdateRequest;
struct SessionDetailResponse;
struct PostProcessorListResponse;
struct PostProcessorRecord;
struct PostProcessorValidateResponse;
}  // namespace spindrake::vexoapi
namespace spindrake::sessionmeta {
class Store;
struct StoredSessionSnapshot;
struct UploadedBundle;
struct UploadFileSource;
}  // namespace spindrake::sessionmeta
namespace spindrake::shopconfig {
class Store;
}

namespace spindrake::app {

inline const base::ErrorClass ErrShopConfigNotConfigured{"shopconfig store is not configured"};
// What the metadata database answers once the facade has been closed.
inline const base::ErrorClass ErrServicesClosed{"session metadata store is not initialized"};

// How long saving a session's snapshot after a change may take: the engine
// client's own bound, so a hung engine cannot hold the request.
inline constexpr std::chrono::seconds kSnapshotPersistTimeout{60};

struct ServicesOptions {
  std::shared_ptr<vexoapi::VexoClient> client{};  // may be absent
  std::string buildDate{};                        // told to the engine when the client has none
  std::string shopRateDataDir{};                  // blank: the store's default folder
  std::string metaDataDir{};                      // blank: the metadata store's default path
  std::shared_ptr<ShopRateStore> shopRates{};     // prebuilt stores, each may be absent
  std::shared_ptr<ManualBOMStore> manualBOM{};
  std::shared_ptr<BatchExportManager> batchExports{};
  std::shared_ptr<sessionmeta::Store> metaStore{};
  std::shared_ptr<shopconfig::Store> shopConfig{};
  ErrorFunc onError{};  // may be absent
};

struct ShopRatesResult {
  std::shared_ptr<ShopRateStore> store;  // never absent
  std::optional<base::Error> err;        // the store's last load failure
};

class Services : public std::enable_shared_from_this<Services> {
 public:
  // Never fails.
  static std::shared_ptr<Services> NewServices(ServicesOptions options);

  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  // Attaches or replaces (an absent store detaches) the shop configuration
  // store; an earlier store is dropped without being closed.
  void SetShopConfig(std::shared_ptr<shopconfig::Store> store);
  std::shared_ptr<shopconfig::Store> ShopConfig() const;

  ShopRatesResult ShopRates();
  std::shared_ptr<ManualBOMStore> ManualBOM();
  std::shared_ptr<BatchExportManager> BatchExports();
  // Serialises the changes of one session's nesting pack: pack edits hold
  // it for their engine call, a batch export across each switch of the
  // active profile group and the generation that follows it, so neither
  // lands between the other's steps. Held until the holder goes.
  std::shared_ptr<void> LockSessionPack(const std::string& processID);
  // Called with a session's id whenever what the engine makes of it may have
  // changed: a snapshot stored after a change, its pack taken for a change
  // and let go after one, the session deleted. What is kept of the
  // session's programs goes then.
  using SessionChangeListener = std::function<void(std::string_view processID)>;
  void AddSessionChangeListener(SessionChangeListener listener);

  // The metadata database, for tests that look at what was stored.
  base::Result<std::shared_ptr<sessionmeta::Store>> MetaStoreForTest() { return metaStore(); }
  // How many snapshot persistences of a session hold or wait for its turn.
  int SnapshotPersistsForTest(const std::string& processID) { return persistMu_.UsersForTest(processID); }

  // Closes the metadata database, then the shop configuration database;
  // both failures are joined (metadata first). Later calls do nothing.
  base::Status Close();

  // ---- User preferences (preference_services.cpp): the stored preferences
  // of the installation with the factory and active-machine defaults.
  // Fails with ErrShopConfigNotConfigured when no store is attached.
  base::Result<vexoapi::PreferencesResponse> GetUserPreferences();
  // What has been written to the shop database so far: the preferences and
  // the machines they name are unchanged while it is.
  base::Result<base::sqlite::Database::WriteStamp> ShopConfigStamp();

  // Reports err under `tag` through the error callback, when both are set.
  void recordError(std::string_view tag, const base::Error& err) const;
  ErrorFunc boundRecordError() const;

  // The given client, else the shared one, else ErrEngineClientNotConfigured.
  base::Result<const vexoapi::VexoClient*> resolveClient(const vexoapi::VexoClient* client) const;
  const std::shared_ptr<vexoapi::VexoClient>& client() const { return engine_.shared(); }
  // The shared client and the copy made for each caller.
  const EngineClients& engine() const { return engine_; }

  // Replaces how the two databases are closed, so tests can make them fail.
  using MetaCloser = std::function<base::Status(sessionmeta::Store&)>;
  using ShopConfigCloser = std::function<base::Status(shopconfig::Store&)>;
  void SetClosersForTest(MetaCloser meta, ShopConfigCloser shop);

  // ---- Session persistence and hydration (hydration.cpp) ----
  // Installs on `client` the hydrator that re-sends a session's stored
  // snapshot through that same client. The hook holds no ownership of either.
  void ConfigureClientHydrator(const std::shared_ptr<vexoapi::VexoClient>& client);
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

  // ---- Legacy desktop session import (legacy_import.cpp) ----
  struct LegacyImportResult {
    int imported = 0;
    base::Status status{};
  };
  LegacyImportResult MigrateLegacyDesktopStorage(const base::Ctx& ctx, std::string_view legacyDir);

  // ---- Machine, cut-preset and preference lookups ----
  // The machine a session uses: the named one, or the default for a blank id.
  base::Result<vexoapi::MachineConfig> ResolveMachineSnapshot(std::string_view machineID);
  // Presets of the machine's torch family; never fails (failures reported).
  std::vector<vexoapi::CutPreset> ResolveCandidateCutPresets(const vexoapi::MachineConfig* machine);
  // The stored preferences, or empty ones when they cannot be read.
  vexoapi::UserPreferences ResolveUserPreferencesSnapshot();

  // ---- Machines and cut charts (machine_services.cpp, cut_chart_services.cpp) ----
  // Store-backed; without a store they fail with ErrShopConfigNotConfigured.
  base::Result<vexoapi::MachineListResponse> ListMachines();
  // The same list shared, the same object while the shop database is unchanged.
  base::Result<std::shared_ptr<const vexoapi::MachineListResponse>> ListMachinesShared();
  base::Result<vexoapi::MachineConfig> GetMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> CreateMachine(const vexoapi::MachineCreateRequest& req);
  base::Result<vexoapi::MachineConfig> UpdateMachine(std::string_view id,
                                                     const vexoapi::MachineUpdateRequest& req);
  base::Status DeleteMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> DuplicateMachine(std::string_view id,
                                                        std::string_view newName);
  base::Status SetDefaultMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> SetMachineUnits(std::string_view id,
                                                       std::string_view units);
  base::Result<vexoapi::MachineVerificationSubmission> SubmitMachineVerification(std::string_view machineID,
      const vexoapi::MachineVerificationSubmissionRequest& req);
  base::Result<vexoapi::MachineVerificationListResponse> ListMachineVerifications(std::string_view machineID);
  // Forwards to the engine; reply bytes, status and error come back as the
  // engine client gave them.
  vexoapi::RawEngineReply ImportMachineProfile(const Caller& caller, const std::string& rawQuery,
                                               const std::string& contentType, const std::string& file);

  // Filter keys: "source", "material", "consumable_type" (or
  // "consumableType"), "amperage" (used when it is a number above 0).
  base::Result<vexoapi::CutChartsResponse> ListCutCharts(const std::map<std::string, std::string>* filter);
  base::Result<vexoapi::CutPreset> GetCutPreset(std::string_view id);
  // The payload is read as the typed request (unknown keys ignored).
  base::Result<vexoapi::CutPreset> CreateCutPreset(const std::map<std::string, base::Json>* payload);
  base::Result<vexoapi::CutPreset> UpdateCutPreset(std::string_view id,
                                                   const std::map<std::string, base::Json>* payload);
  base::Status DeleteCutPreset(std::string_view id);
  base::Result<vexoapi::CutChartsResponse> ResetCutCharts();
  // A JSON array of presets, or an object holding one under "presets".
  base::Result<vexoapi::CutChartsImportResponse> ImportCutPresets(std::string_view body);
  // The best preset for a cut, metric unless the default machine shows
  // inches; a blank torch family takes the default machine's.
  base::Result<vexoapi::CutPreset> MatchCutPreset(std::string_view material,
                                                  std::string_view consumableType, std::optional<double> amperage,
                                                  std::string_view source, double thicknessMm,
                                                  std::string_view torchFamily);
  base::Result<vexoapi::CutPreset> ResolveCutPresetByID(std::string_view presetID);
  // Completes session settings in place with "preset_id"/"cut_preset" and
  // "machine_id"/"cut_presets"; never fails (failures reported).
  void EnrichSettingsCutPresets(vexoapi::SettingsMap* settings);

  // ---- Bender dies and bend modes (bend_services.cpp) ----
  base::Result<vexoapi::BenderDieListResponse> ListBenderDies();
  base::Result<vexoapi::BenderDieSingleResponse> CreateBenderDie(const vexoapi::BenderDieUpsertRequest& fields);
  base::Result<vexoapi::BenderDieSingleResponse> UpdateBenderDie(std::string_view id,
                                                                 const vexoapi::BenderDieUpsertRequest& fields);
  base::Result<vexoapi::BenderDieDeleteResponse> DeleteBenderDie(std::string_view id);
  // A switch to "mandrel_bender" without a die takes the best stored die for
  // the solid's stock along to the engine.
  base::Result<vexoapi::SessionDetailResponse> UpdateBendMode(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                              const std::string& sessionID,
                                                              vexoapi::BendModeUpdateRequest req);

  // ---- User preferences (preference_services.cpp): the stored values with
  // the factory defaults and those of the active machine. ----
  base::Result<vexoapi::PreferencesResponse> UpdateUserPreferences(const base::Json& patch);
  base::Result<vexoapi::PreferencesResponse> ResetUserPreferences();

  // ---- Post-processors (post_processor_services.cpp) ----
  base::Result<vexoapi::PostProcessorListResponse> ListPostProcessors();
  base::Result<vexoapi::PostProcessorRecord> GetPostProcessor(std::string_view id);
  base::Result<vexoapi::PostProcessorValidateResponse> ValidatePostProcessor(const Caller& caller,
                                                                             const std::string& source,
                                                                             const std::string& units);
  // The engine checks the script before anything is stored; built-in ids
  // are refused before the engine is asked.
  base::Result<vexoapi::PostProcessorRecord> CreatePostProcessor(const Caller& caller, std::string_view source,
                                                                 std::string_view bodyID);
  base::Result<vexoapi::PostProcessorRecord> UpdatePostProcessor(const Caller& caller, std::string_view pathID,
                                                                 std::string_view source,
                                                                 std::string_view bodyID);
  // Refused while a machine names it, unless forced. Answers
  // {"deleted": true, "id": id}.
  base::Result<std::map<std::string, base::Json>> DeletePostProcessor(std::string_view id, bool force);
  struct CustomPost {
    std::string ID;      // empty when no custom post-processor applies
    std::string Source;
  };
  base::Result<CustomPost> ResolveCustomPostForGCode(std::string_view id);
  // Asks the engine nothing when the store holds no custom post-processor.
  base::Result<CustomPost> ResolveCustomPostForSession(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                       std::string_view sessionID,
                                                       const vexoapi::SessionDetailResponse* detail);

  // ---- Smart CAM (smartcam_services.cpp): the change, then the session's
  // snapshot saved under a bounded deadline (its outcome only reported). ----
  base::Result<vexoapi::SmartCAMPlan> PatchSmartCAMSettings(const Caller& caller, const std::string& sessionID,
                                                            const vexoapi::NullableMap<base::Json>& patch);
  base::Result<vexoapi::SmartCAMPlan> ApplySmartCAMOverride(const Caller& caller, const std::string& sessionID,
                                                            const vexoapi::NullableMap<base::Json>& overrideMap);

  // ---- Shop suite (shop_suite_services.cpp, bom_csv_services.cpp,
  // shop_document_services.cpp). Engine operations are made for the caller
  // (its context and identity). Every manual-item list,
  // plan, quote, traveler and export first fills in the stock metrics that
  // stored manual items still lack, in at most one engine call. ----
  ShopRatesView GetShopRates();
  base::Result<shopsuite::ShopRatesStorePayload> ReplaceShopRates(const shopsuite::ShopRatesStorePayload& payload);
  base::Result<shopsuite::ShopRateStore::Logo> LoadShopLogo();
  base::Result<shopsuite::ShopLetterhead> SaveShopLogo(std::string_view bytes);
  base::Result<shopsuite::ShopLetterhead> DeleteShopLogo();
  // Absent without a store, without a logo, or when it cannot be read (then
  // reported under `tag`), so that a document goes out without it.
  std::optional<shopsuite::ShopRateStore::Logo> LoadShopLogoIfPresent(const shopsuite::ShopRateStore* store,
                                                                       std::string_view tag);
  std::vector<shopsuite::ManualBOMLineItem> ListManualBOMItems(const Caller& caller, std::string_view processID);
  // Empty `manualItems`: the stored ones. An absent sink: the error callback.
  base::Result<shopsuite::BOMJobPlan> BuildBOMJobPlan(const Caller& caller, std::string_view processID,
                                                      const std::vector<shopsuite::ManualBOMLineItem>& manualItems,
                                                      std::string_view materialOverride, std::string_view jobName,
                                                      ErrorFunc sink = {});
  base::Result<JobQuote> CalculateJobQuote(const Caller& caller, const JobQuoteRequest& req);
  QuotePDF RenderQuotePDF(const Caller& caller, std::string_view logoTag, const JobQuoteRequest& req);
  base::Result<BOMCSVPreviewResult> PreviewBOMCSV(const Caller& caller, const std::string& processID,
                                                  std::string_view csvText);
  // Strict: the first bad row refuses the whole apply before anything changes.
  base::Result<BOMCSVApplyResult> ApplyBOMCSV(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                              const std::string& processID, const std::vector<BOMCSVApplyRow>& rows,
                                              bool strict);
  // Switches the session's pack through the plan's profile groups to read
  // each group's nesting, and back to the group it started with.
  ShopTravelerPDF RenderShopTravelerPDF(const Caller& caller, std::string_view processID,
                                        const std::optional<std::string>& jobNameOverride,
                                        const std::optional<std::string>& operatorNotes);
  // The job keeps its own copy of the client and runs after the call returns.
  base::Result<BatchExportStarted> StartBatchExport(const Caller& caller, const BatchExportParams& params);

 private:
  void forgetSavedSnapshot(std::string_view processID);
  // The session workflows reach the metadata database directly; no one
  // outside the application layer does.
  friend class SessionWorkflows;

  explicit Services(ServicesOptions options);

  // Fills what stored manual items still lack; failures are reported,
  // never returned.
  void backfillManualBOMMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client);
  // Fills the metrics of the items (all of them when forced, else those
  // still lacking them) in one engine call; a failure is reported under
  // `tag` and changes nothing.
  void populateManualItemsStockMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                       std::vector<shopsuite::ManualBOMLineItem>& items, bool force,
                                       std::string_view tag);

  // Opens the metadata database on first use; a failed opening is retried by
  // the next call. Fails with ErrServicesClosed after Close.
  base::Result<std::shared_ptr<sessionmeta::Store>> metaStore();

  const EngineClients engine_;
  const std::string shopRateDataDir_;
  const std::string metaDataDir_;
  const ErrorFunc onError_;

  LazyShared<ShopRateStore> shopRates_;  // loads shop_rates.json outside its lock

  std::mutex manualBOMMu_;
  std::shared_ptr<ManualBOMStore> manualBOM_;  // guarded by manualBOMMu_

  std::mutex batchExportsMu_;
  std::shared_ptr<BatchExportManager> batchExports_;  // guarded by batchExportsMu_

  LazyShared<sessionmeta::Store> metaStore_;  // opens the database outside its lock

  mutable std::shared_mutex shopConfigMu_;
  std::shared_ptr<shopconfig::Store> shopConfig_;  // guarded by shopConfigMu_

  MetaCloser closeMeta_;
  ShopConfigCloser closeShopConfig_;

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
  bool finishedSnapshotCheckedRecently(std::string_view processID);
  // One change of a session's pack at a time (LockSessionPack), held across
  // the engine calls of that change. It is per session: only changes of
  // that session's pack wait.
  KeyedMutex packMu_;

  void sessionChanged(std::string_view processID);
  std::mutex changeListenersMu_;
  std::vector<SessionChangeListener> changeListeners_;  // guarded by changeListenersMu_
};

}  // namespace spindrake::app
