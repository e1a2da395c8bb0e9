/*
 * Hands out the shared stores and closes the two that are databases. ShopRates and MetaStore pass
 * an opening function to a LazyShared, while the manual BOM and shop configuration stores sit
 * behind mutexes here. Failures met on the way go to recordError under a tag naming the store and
 * the step. Close goes through the metadata store first and the shop configuration store second,
 * and a failure of the first does not stop the second.
 */
#include "app/app_stores.h"

#include <utility>
#include <vector>

#include "base/error_join.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {

// Moves most fields out of the caller's options, so those should not be read there afterwards.
// batchExports is not touched and stays for the caller.
AppStores::AppStores(ServicesOptions& options)
    : engine_(std::move(options.client), options.buildDate),
      shopRateDataDir_(std::move(options.shopRateDataDir)),
      metaDataDir_(std::move(options.metaDataDir)),
      onError_(std::move(options.onError)),
      shopRates_(std::move(options.shopRates)),
      manualBOM_(std::move(options.manualBOM)),
      metaStore_(std::move(options.metaStore)),
      shopConfig_(std::move(options.shopConfig)),
      closeMeta_([](sessionmeta::Store& s) { return s.Close(); }),
      closeShopConfig_([](shopconfig::Store& s) { return s.Close(); }) {}

void AppStores::SetShopConfig(std::shared_ptr<shopconfig::Store> store) {
  {
    std::unique_lock lock(shopConfigMu_);
    shopConfig_ = store;
  }
  // The import error is reported after the lock is released, so an error callback may call
  // ShopConfig() without deadlocking.
  if (store) {
    if (auto err = store->LastImportError()) {
      recordError("shopconfig:legacy_import", *err);
    }
  }
}

std::shared_ptr<shopconfig::Store> AppStores::ShopConfig() const {
  std::shared_lock lock(shopConfigMu_);
  // The returned copy keeps the store object alive for its caller even when it is replaced or
  // detached meanwhile, but Close may still close the database under it.
  return shopConfig_;
}

ShopRatesResult AppStores::ShopRates() {
  auto got = shopRates_.Get(
      [this]() -> LazyShared<ShopRateStore>::Opened {
        auto [store, err] = NewShopRateStore(shopRateDataDir_);
        // A load error is reported but the store is still returned, so a bad file does not count
        // as a failed opening, unlike in MetaStore.
        if (err) {
          recordError("shop_rates:lazy_init", *err);
        }
        return store;
      },
      base::Error("shop rates store is closed"));
  // Never closed, and a store always comes (empty when its file is bad).
  std::shared_ptr<ShopRateStore> store = *got;
  // The load error is read again on each call, so a prebuilt store's failure reaches the caller as
  // well.
  return {store, store->LastLoadError()};
}

std::shared_ptr<ManualBOMStore> AppStores::ManualBOM() {
  // Held across the creation, so two first callers cannot end up with different stores.
  std::lock_guard lock(manualBOMMu_);
  if (!manualBOM_) {
    manualBOM_ = NewManualBOMStore();
  }
  return manualBOM_;
}

base::Result<std::shared_ptr<sessionmeta::Store>> AppStores::MetaStore() {
  return metaStore_.Get(
      [this]() -> LazyShared<sessionmeta::Store>::Opened {
        auto opened = sessionmeta::NewStore(metaDataDir_);
        if (!opened) {
          recordError("session_meta:lazy_init", opened.error());
          return base::Fail(opened.error());
        }
        return std::shared_ptr<sessionmeta::Store>(std::move(*opened));
      },
      base::Error(ErrServicesClosed),
      // Opened while the stores closed: nobody else will close it.
      [](sessionmeta::Store& late) { (void)late.Close(); });
}

base::Status AppStores::Close() {
  std::vector<base::Error> errs;
  std::shared_ptr<sessionmeta::Store> meta = metaStore_.Close();
  if (meta) {
    if (auto st = closeMeta_(*meta); !st) {
      recordError("session_meta:close", st.error());
      errs.push_back(st.error());
    }
  }
  std::shared_ptr<shopconfig::Store> shop;
  {
    std::unique_lock lock(shopConfigMu_);
    // Moving the pointer out under the lock means a second Close finds nothing to close. The
    // closing itself runs without the lock, so readers are not held up by it.
    shop = std::move(shopConfig_);
    shopConfig_.reset();
  }
  if (shop) {
    if (auto st = closeShopConfig_(*shop); !st) {
      recordError("shop_config:close", st.error());
      errs.push_back(st.error());
    }
  }
  if (auto joined = base::JoinErrors(std::move(errs))) {
    return base::Fail(*joined);
  }
  return {};
}

void AppStores::recordError(std::string_view tag, const base::Error& err) const {
  if (err.empty() || !onError_) {
    return;
  }
  onError_(tag, err);
}

ErrorFunc AppStores::boundRecordError() const {
  // Captures this without owning it, so the returned function must not be called after the
  // AppStores is gone.
  return [this](std::string_view tag, const base::Error& err) { recordError(tag, err); };
}

// The result is a borrowed pointer: it lasts as long as the caller's own client or, for the shared
// one, as long as this object.
base::Result<const vexoapi::VexoClient*> AppStores::resolveClient(const vexoapi::VexoClient* client) const {
  if (client != nullptr) {
    return client;
  }
  if (engine_.configured()) {
    return engine_.shared().get();
  }
  return base::Fail(ErrEngineClientNotConfigured);
}

// An empty argument keeps the current closer. No lock is taken, so call it before Close can run on
// another thread.
void AppStores::SetClosersForTest(MetaCloser meta, ShopConfigCloser shop) {
  if (meta) {
    closeMeta_ = std::move(meta);
  }
  if (shop) {
    closeShopConfig_ = std::move(shop);
  }
}

}  // namespace spindrake::app
