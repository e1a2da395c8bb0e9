#pragma once
// The shop configuration store: one SQLite database (shop_config.db) used
// through one connection, with immediate write transactions, a busy retry,
// and a ledger of one-time migrations. Each area adds its tables to it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace spindrake::vexoapi {
struct BenderDie;
struct BenderDieUpsertRequest;
struct LuaPostMetadata;
struct PostProcessorRecord;
struct MachineConfig;
struct MachineCreateRequest;
struct MachineUpdateRequest;
struct MachineListResponse;
struct MachineVerificationSubmissionRequest;
struct MachineVerificationSubmission;
struct UserPreferences;
struct CutPreset;
struct CutPresetCreateRequest;
struct CutPresetUpdateRequest;
struct CutChartsResponse;
struct CutChartsImportResponse;
}  // namespace spindrake::vexoapi

namespace spindrake::shopconfig {

class PostSourceChange;

using base::Error;
using base::Result;
using base::Status;

// Error classes shared by every area of the store. The texts are fixed.
inline const base::ErrorClass ErrNotFound{"bender die not found"};
inline const base::ErrorClass ErrValidation{"bender die validation error"};
inline const base::ErrorClass ErrBuiltInMachineProfile{"built-in machine profile cannot be modified or deleted"};
inline const base::ErrorClass ErrBuiltInPostProcessor{"built-in post-processor cannot be modified or deleted"};
inline const base::ErrorClass ErrPostProcessorExists{"post-processor already exists"};

// A refusal of the validation class whose text names what was refused:
// "<subject> validation error: <detail>" ("cut preset", "preference", ...).
// ErrValidation's own text is that of the bender dies, whose refusals were
// the first.
inline Error validationErrorOf(std::string_view subject, std::string_view detail) {
  return Error(ErrValidation, std::string(subject) + " validation error: " + std::string(detail));
}

// An error whose text is `msg` alone and whose class is `sentinel`.
inline Error sentinelMessageError(const base::ErrorClass& sentinel, std::string msg) {
  return Error(sentinel, std::move(msg));
}

inline constexpr std::string_view kErrNotInitialized = "shopconfig store is not initialized";

// Sleeping and reading the time, replaceable in tests.
struct BusyClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static BusyClock Real();
};

// Repeats `operation` while it fails with a busy error, sleeping 2, 4, 8,
// 16, 32 and then 64 ms between attempts, until `timeout` has passed.
Status retryOnBusy(std::chrono::milliseconds timeout, const std::function<Status()>& operation,
                   const BusyClock& clock = BusyClock::Real());
bool isSQLiteBusyErr(const Error& err);

// Runs a DDL text (one or more statements) in one immediate transaction.
Status execImmediateDDL(base::sqlite::Database& db, std::string_view ddl);

bool isMemoryDBPath(std::string_view path);
// Appends _txlock=immediate and _busy_timeout=5000 unless already present.
std::string withSQLiteParams(std::string_view path);

inline constexpr std::chrono::milliseconds kBusyRetry{5000};

class Store;

// Opens the store; a blank path means $VEXO_SHOP_CONFIG_DB, else
// <user config dir>/vexo-macos/shop_config.db. A blank legacy folder means
// the database's folder (none for a memory database).
Result<std::unique_ptr<Store>> NewStore(std::string_view path, std::string_view legacyDesktopDir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database; later calls answer "shopconfig store is not
  // initialized".
  Status Close();

  // Every error recorded by the legacy imports, one per line, or none.
  std::optional<Error> LastImportError() const;
  // The recorded errors one by one, each testable by class.
  std::vector<Error> ImportErrors() const;
  void recordImportError(const Error& err);

  // Runs `body` at most once per database for `key`, inside one immediate
  // transaction that also records the key. A failing body records nothing.
  Status RunMigrationOnce(std::string_view key, const std::function<Status(base::sqlite::Transaction&)>& body);

  const std::string& dbPath() const { return dbPath_; }
  const std::string& legacyDesktopDir() const { return legacyDesktopDir_; }
  const std::string& customPostsDir() const { return customPostsDir_; }
  bool isMemory() const { return memory_; }

  void SetBusyClockForTest(BusyClock clock) { clock_ = std::move(clock); }

  // Bender dies (bender_dies.cpp). Listed by sort order, then insertion.
  Result<std::vector<vexoapi::BenderDie>> ListBenderDies();
  Result<vexoapi::BenderDie> GetBenderDie(std::string_view id);
  Result<vexoapi::BenderDie> CreateBenderDie(const vexoapi::BenderDieUpsertRequest& fields);
  Result<vexoapi::BenderDie> UpdateBenderDie(std::string_view id, const vexoapi::BenderDieUpsertRequest& fields);
  Status DeleteBenderDie(std::string_view id);
  // The die that best fits a stock profile and its tube sizes (mm), closest
  // to the desired centre-line radius when one is given; none when no die fits.
  Result<std::optional<vexoapi::BenderDie>> BestMatchingDie(std::string_view stockProfile,
                                                            const std::vector<double>& tubeSizesMm,
                                                            std::optional<double> desiredCLRMm);


  // Post-processors (post_processors_store.cpp). Built-ins are listed first.
  bool IsBuiltInPostProcessor(std::string_view id) const;
  bool HasCustomPostProcessors();
  Result<std::vector<vexoapi::PostProcessorRecord>> ListPostProcessors();
  Result<vexoapi::PostProcessorRecord> GetPostProcessor(std::string_view id);
  Result<vexoapi::PostProcessorRecord> SaveCustomPostProcessor(std::string_view id, std::string_view source,
                                                               bool create, const vexoapi::LuaPostMetadata& metadata);
  Status DeleteCustomPostProcessor(std::string_view id);

  // Machine profiles (machines.cpp, machines_catalog.cpp). Listed by sort
  // order, then id.
  Result<vexoapi::MachineListResponse> ListMachines();
  // The same list, shared: the very object stays the answer until the
  // database changes, so that callers may key what they make of it on it.
  Result<std::shared_ptr<const vexoapi::MachineListResponse>> ListMachinesShared();
  // What has been written to the database so far: equal stamps mean that
  // nothing was written between them.
  Result<base::sqlite::Database::WriteStamp> ChangeStamp();
  // The same without waiting: none while another call holds the database.
  std::optional<base::sqlite::Database::WriteStamp> TryChangeStamp();
  Result<vexoapi::MachineConfig> GetMachine(std::string_view id);
  Result<vexoapi::MachineConfig> DefaultMachine();
  Result<vexoapi::MachineConfig> CreateMachine(const vexoapi::MachineCreateRequest& req);
  Result<vexoapi::MachineConfig> UpdateMachine(std::string_view id, const vexoapi::MachineUpdateRequest& req);
  Result<vexoapi::MachineConfig> DuplicateMachine(std::string_view id, std::string_view newName);
  Status DeleteMachine(std::string_view id);
  Status SetDefaultMachine(std::string_view id);
  Result<vexoapi::MachineConfig> SetMachineUnits(std::string_view id, std::string_view units);
  // Verification reports, listed oldest first (then in insertion order).
  Result<vexoapi::MachineVerificationSubmission> SubmitMachineVerification(
      std::string_view machineID, const vexoapi::MachineVerificationSubmissionRequest& req);
  Result<std::vector<vexoapi::MachineVerificationSubmission>> ListMachineVerifications(std::string_view machineID);

  // User preferences (preferences.cpp); a blank user key means "local".
  Result<vexoapi::UserPreferences> GetUserPreferences(std::string_view userKey);
  Result<vexoapi::UserPreferences> UpdateUserPreferences(std::string_view userKey, const nlohmann::json& patch);
  Result<vexoapi::UserPreferences> ResetUserPreferences(std::string_view userKey);

  // Cut presets (cut_presets.cpp, cut_preset_match.cpp, cut_preset_import.cpp).
  // Lists in chart order; blank filters and an amperage of 0 keep every row.
  Result<vexoapi::CutChartsResponse> ListCutPresets(std::string_view source, std::string_view material,
                                                    double amperage);
  Result<vexoapi::CutPreset> GetCutPreset(std::string_view id);
  Result<vexoapi::CutPreset> CreateCutPreset(const vexoapi::CutPresetCreateRequest& req);
  Result<vexoapi::CutPreset> UpdateCutPreset(std::string_view id, const vexoapi::CutPresetUpdateRequest& req);
  Status DeleteCutPreset(std::string_view id);
  Result<std::vector<vexoapi::CutPreset>> CandidatePresetsForTorchFamily(std::string_view family);
  // The preset for a cut: a chart row, or one interpolated or extrapolated
  // from the rows (never stored).
  Result<vexoapi::CutPreset> MatchBestCutPresetWithSource(std::string_view material, std::optional<double> amperage,
                                                          std::string_view torchFamily,
                                                          std::string_view consumableType, bool preferMetric,
                                                          double thicknessMm, std::string_view source);
  Result<vexoapi::CutChartsImportResponse> ImportCutPresets(const std::vector<vexoapi::CutPresetCreateRequest>& rows);
  Result<vexoapi::CutChartsResponse> ResetCutPresets();

 private:
  // Cut presets.
  Status initCutPresets();
  Status migrateLegacyCutPresetsTx(base::sqlite::Transaction& tx);

  // Machine profiles (machines.cpp, machines_catalog.cpp).
  Status initMachines();
  Status migrateLegacyMachinesTx(base::sqlite::Transaction& tx);
  // Runs `fn` with the connection under the busy retry.
  template <class T, class F>
  Result<T> machineOp(F&& fn);
  // What the machine list and the default machine are read from, when not kept.
  Result<vexoapi::MachineListResponse> listMachinesTx(base::sqlite::Database& db);
  Result<vexoapi::MachineConfig> defaultMachineTx(base::sqlite::Database& db);

  // User preferences (preferences.cpp).
  Status initUserPreferences();
  Status migrateLegacyUserPreferencesTx(base::sqlite::Transaction& tx);

  // Bender dies (bender_dies.cpp).
  Status initBenderDies();
  Status importBenderDiesTx(base::sqlite::Transaction& tx);

  // Post-processors (post_processors_store.cpp).
  Status initPostProcessors();
  Status migrateLegacyCustomPostsTx(base::sqlite::Transaction& tx, std::vector<PostSourceChange>& changes);
  Result<PostSourceChange> storeCustomLuaSource(const std::string& id, std::string_view source,
                                                const std::string& from);
  Result<std::string> loadCustomLuaSource(const std::string& id) const;

  friend Result<std::unique_ptr<Store>> NewStore(std::string_view, std::string_view);
  Store() = default;

  // Runs `fn` with the one connection held; fails when the store is closed.
  template <class F>
  auto withDB(F&& fn) -> decltype(fn(std::declval<base::sqlite::Database&>()));

  std::mutex dbMu_;
  std::optional<base::sqlite::Database> db_;  // guarded by dbMu_
  // The last machine list and default machine, valid while the database
  // reports no write since (this connection's change count and SQLite's data
  // version for others).
  base::sqlite::KeptUntilWrite<vexoapi::MachineListResponse> machineList_;  // guarded by dbMu_
  base::sqlite::KeptUntilWrite<vexoapi::MachineConfig> defaultMachine_;     // guarded by dbMu_
  // Every cut preset, decoded, for matching (a batch export matches at each profile).
  base::sqlite::KeptUntilWrite<std::vector<vexoapi::CutPreset>> cutPresetPool_;  // guarded by dbMu_
  // Whether any custom post-processor is stored: asked by every program run.
  base::sqlite::KeptUntilWrite<bool> anyCustomPost_;  // guarded by dbMu_
  base::sqlite::TxMode txMode_ = base::sqlite::TxMode::kImmediate;
  std::string dbPath_;
  std::string legacyDesktopDir_;
  std::string customPostsDir_;
  bool memory_ = false;
  BusyClock clock_ = BusyClock::Real();

  mutable std::mutex mu_;
  std::map<std::string, std::string> memCustomLua_;  // guarded by mu_
  std::vector<Error> importErrors_;                  // guarded by mu_
};

template <class F>
auto Store::withDB(F&& fn) -> decltype(fn(std::declval<base::sqlite::Database&>())) {
  std::lock_guard lock(dbMu_);
  if (!db_ || !db_->is_open()) {
    return base::Fail(std::string(kErrNotInitialized));
  }
  return fn(*db_);
}

}  // namespace spindrake::shopconfig
