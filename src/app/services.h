#pragma once

// The application-services facade: the one object through which handlers
// reach the engine client and every store. Each lazily built member has its
// own mutex, held while it is built; no two facade locks are ever held
// together. After Close nothing reopens, so a request still running during
// shutdown cannot leave an unclosed database behind.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/keyed_mutex.h"
#include "app/shop_suite_stores.h"
#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::vexoapi {
class VexoClient;
struct CutPreset;
struct MachineConfig;
struct RecentSessionSummary;
struct UserPreferences;
}  // namespace spindrake::vexoapi
namespace spindrake::sessionmeta {
class Store;
struct StoredSessionSnapshot;
struct UploadedBundle;
}  // namespace spindrake::sessionmeta
namespace spindrake::shopconfig {
class Store;
}

namespace spindrake::app {

inline const base::ErrorClass ErrEngineClientNotConfigured{"vexoapi client is not configured"};
inline const base::ErrorClass ErrShopConfigNotConfigured{"shopconfig store is not configured"};
// What MetaStore answers once the facade has been closed.
inline const base::ErrorClass ErrServicesClosed{"session metadata store is not initialized"};

// The application's error sink: a context tag ("area:step") and the error.
using ErrorFunc = std::function<void(std::string_view tag, const base::Error& err)>;

struct ServicesOptions {
  std::shared_ptr<vexoapi::VexoClient> client{};  // may be absent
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
  // Opens the metadata database on first use; a failed opening is retried by
  // the next call. Fails with ErrServicesClosed after Close.
  base::Result<std::shared_ptr<sessionmeta::Store>> MetaStore();

  // Closes the metadata database, then the shop configuration database;
  // both failures are joined (metadata first). Later calls do nothing.
  base::Status Close();

  // Reports err under `tag` through the error callback, when both are set.
  void recordError(std::string_view tag, const base::Error& err) const;
  ErrorFunc boundRecordError() const;

  // The given client, else the shared one, else ErrEngineClientNotConfigured.
  base::Result<const vexoapi::VexoClient*> resolveClient(const vexoapi::VexoClient* client) const;
  const std::shared_ptr<vexoapi::VexoClient>& client() const { return client_; }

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
  // The stored snapshot with what the engine needs to rebuild the session;
  // the stored bytes when nothing is missing or the text is no JSON object.
  std::string enrichSnapshotForHydration(const sessionmeta::StoredSessionSnapshot* stored);
  // Fetches the engine's snapshot of the session and stores it. Runs for one
  // session at a time, so an older snapshot never replaces a newer one.
  base::Status PersistSessionSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                      std::string_view processID);
  base::Result<sessionmeta::UploadedBundle> IngestUpload(std::string_view data, std::string_view originalFilename,
                                                          bool isSample);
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

 private:
  explicit Services(ServicesOptions options);

  const std::shared_ptr<vexoapi::VexoClient> client_;
  const std::string shopRateDataDir_;
  const std::string metaDataDir_;
  const ErrorFunc onError_;

  std::mutex shopRatesMu_;
  std::shared_ptr<ShopRateStore> shopRates_;  // guarded by shopRatesMu_

  std::mutex manualBOMMu_;
  std::shared_ptr<ManualBOMStore> manualBOM_;  // guarded by manualBOMMu_

  std::mutex batchExportsMu_;
  std::shared_ptr<BatchExportManager> batchExports_;  // guarded by batchExportsMu_

  std::mutex metaStoreMu_;
  std::shared_ptr<sessionmeta::Store> metaStore_;  // guarded by metaStoreMu_
  bool closed_ = false;                            // guarded by metaStoreMu_

  mutable std::shared_mutex shopConfigMu_;
  std::shared_ptr<shopconfig::Store> shopConfig_;  // guarded by shopConfigMu_

  MetaCloser closeMeta_;
  ShopConfigCloser closeShopConfig_;

  // One fetch-and-save of a session's snapshot at a time.
  KeyedMutex persistMu_;
};

}  // namespace spindrake::app
