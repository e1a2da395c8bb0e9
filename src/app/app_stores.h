#pragma once

// What every application service is built over: the engine clients, the
// error sink and the stores of the process (the session metadata and shop
// configuration databases, shop rates, manual BOM items), each opened on
// first use under its own lock. No two of these locks are ever held
// together. After Close nothing reopens, so a request still running during
// shutdown cannot leave an unclosed database behind.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/engine_clients.h"
#include "app/error_report.h"
#include "app/lazy_shared.h"
#include "app/shop_suite_stores.h"
#include "base/error.h"

namespace spindrake::vexoapi {
class VexoClient;
}
namespace spindrake::sessionmeta {
class Store;
}
namespace spindrake::shopconfig {
class Store;
}

namespace spindrake::app {

inline const base::ErrorClass ErrShopConfigNotConfigured{"shopconfig store is not configured"};
// What the metadata database answers once the stores have been closed.
inline const base::ErrorClass ErrServicesClosed{"session metadata store is not initialized"};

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

class AppStores {
 public:
  // Takes the client, folders, prebuilt stores and error sink of `options`.
  explicit AppStores(ServicesOptions& options);
  AppStores(const AppStores&) = delete;
  AppStores& operator=(const AppStores&) = delete;

  // Attaches or replaces (an absent store detaches) the shop configuration
  // store; an earlier store is dropped without being closed.
  void SetShopConfig(std::shared_ptr<shopconfig::Store> store);
  std::shared_ptr<shopconfig::Store> ShopConfig() const;

  ShopRatesResult ShopRates();
  std::shared_ptr<ManualBOMStore> ManualBOM();

  // Opens the metadata database on first use; a failed opening is retried
  // by the next call. Fails with ErrServicesClosed after Close. For the
  // application's own workflows: handlers reach it through them.
  base::Result<std::shared_ptr<sessionmeta::Store>> MetaStore();
  // The metadata database, for tests that look at what was stored.
  base::Result<std::shared_ptr<sessionmeta::Store>> MetaStoreForTest() { return MetaStore(); }

  // Closes the metadata database, then the shop configuration database;
  // both failures are joined (metadata first). Later calls do nothing.
  base::Status Close();

  // Replaces how the two databases are closed, so tests can make them fail.
  using MetaCloser = std::function<base::Status(sessionmeta::Store&)>;
  using ShopConfigCloser = std::function<base::Status(shopconfig::Store&)>;
  void SetClosersForTest(MetaCloser meta, ShopConfigCloser shop);

  // Reports err under `tag` through the error callback, when both are set.
  void recordError(std::string_view tag, const base::Error& err) const;
  ErrorFunc boundRecordError() const;
  bool hasErrorSink() const { return static_cast<bool>(onError_); }

  // The given client, else the shared one, else ErrEngineClientNotConfigured.
  base::Result<const vexoapi::VexoClient*> resolveClient(const vexoapi::VexoClient* client) const;
  const std::shared_ptr<vexoapi::VexoClient>& client() const { return engine_.shared(); }
  // The shared client and the copy made for each caller.
  const EngineClients& engine() const { return engine_; }

 private:
  const EngineClients engine_;
  const std::string shopRateDataDir_;
  const std::string metaDataDir_;
  const ErrorFunc onError_;

  LazyShared<ShopRateStore> shopRates_;  // loads shop_rates.json outside its lock

  std::mutex manualBOMMu_;
  std::shared_ptr<ManualBOMStore> manualBOM_;  // guarded by manualBOMMu_

  LazyShared<sessionmeta::Store> metaStore_;  // opens the database outside its lock

  mutable std::shared_mutex shopConfigMu_;
  std::shared_ptr<shopconfig::Store> shopConfig_;  // guarded by shopConfigMu_

  MetaCloser closeMeta_;
  ShopConfigCloser closeShopConfig_;
};

}  // namespace spindrake::app
