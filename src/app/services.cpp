#include "app/services.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_join.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {

std::shared_ptr<Services> Services::NewServices(ServicesOptions options) {
  auto shopConfig = options.shopConfig;
  auto services = std::shared_ptr<Services>(new Services(std::move(options)));
  if (shopConfig) {
    if (auto err = shopConfig->LastImportError()) {
      services->recordError("shopconfig:legacy_import", *err);
    }
  }
  services->ConfigureClientHydrator(services->engine_.shared());
  return services;
}

Services::Services(ServicesOptions options)
    : engine_(std::move(options.client), options.buildDate),
      shopRateDataDir_(std::move(options.shopRateDataDir)),
      metaDataDir_(std::move(options.metaDataDir)),
      onError_(std::move(options.onError)),
      shopRates_(std::move(options.shopRates)),
      manualBOM_(std::move(options.manualBOM)),
      batchExports_(std::move(options.batchExports)),
      metaStore_(std::move(options.metaStore)),
      shopConfig_(std::move(options.shopConfig)),
      closeMeta_([](sessionmeta::Store& s) { return s.Close(); }),
      closeShopConfig_([](shopconfig::Store& s) { return s.Close(); }) {}

Services::~Services() {
  // Export jobs still running end first, while what they reach (the session
  // pack locks above all) is still there; they find these services gone.
  std::shared_ptr<BatchExportManager> exports;
  {
    std::lock_guard lock(batchExportsMu_);
    exports = std::move(batchExports_);
  }
}

void Services::SetShopConfig(std::shared_ptr<shopconfig::Store> store) {
  {
    std::unique_lock lock(shopConfigMu_);
    shopConfig_ = store;
  }
  if (store) {
    if (auto err = store->LastImportError()) {
      recordError("shopconfig:legacy_import", *err);
    }
  }
}

std::shared_ptr<shopconfig::Store> Services::ShopConfig() const {
  std::shared_lock lock(shopConfigMu_);
  return shopConfig_;
}

ShopRatesResult Services::ShopRates() {
  auto got = shopRates_.Get(
      [this]() -> LazyShared<ShopRateStore>::Opened {
        auto [store, err] = NewShopRateStore(shopRateDataDir_);
        if (err) {
          recordError("shop_rates:lazy_init", *err);
        }
        return store;
      },
      base::Error("shop rates store is closed"));
  // Never closed, and a store always comes (empty when its file is bad).
  std::shared_ptr<ShopRateStore> store = *got;
  return {store, store->LastLoadError()};
}

std::shared_ptr<ManualBOMStore> Services::ManualBOM() {
  std::lock_guard lock(manualBOMMu_);
  if (!manualBOM_) {
    manualBOM_ = NewManualBOMStore();
  }
  return manualBOM_;
}

std::shared_ptr<BatchExportManager> Services::BatchExports() {
  std::lock_guard lock(batchExportsMu_);
  if (!batchExports_) {
    batchExports_ = NewBatchExportManager();
  }
  return batchExports_;
}

std::shared_ptr<void> Services::LockSessionPack(const std::string& processID) {
  // Whatever was made of the pack before or while it is held (a batch
  // export switches it and back) is told to go on both sides. The guard
  // cannot move, so it is built in place.
  struct Held {
    Services* owner;
    std::string id;
    std::unique_ptr<KeyedMutex::Guard> guard;
    ~Held() {
      guard.reset();
      owner->sessionChanged(id);
    }
  };
  std::shared_ptr<Held> held(
      new Held{this, processID, std::unique_ptr<KeyedMutex::Guard>(new KeyedMutex::Guard(packMu_.Lock(processID)))});
  sessionChanged(processID);
  return held;
}

void Services::AddSessionChangeListener(SessionChangeListener listener) {
  std::lock_guard lock(changeListenersMu_);
  changeListeners_.push_back(std::move(listener));
}

void Services::sessionChanged(std::string_view processID) {
  std::vector<SessionChangeListener> listeners;
  {
    std::lock_guard lock(changeListenersMu_);
    listeners = changeListeners_;
  }
  for (const SessionChangeListener& l : listeners) {
    l(processID);
  }
}

base::Result<std::shared_ptr<sessionmeta::Store>> Services::metaStore() {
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
      // Opened while the facade closed: nobody else will close it.
      [](sessionmeta::Store& late) { (void)late.Close(); });
}

base::Status Services::Close() {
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

void Services::recordError(std::string_view tag, const base::Error& err) const {
  if (err.empty() || !onError_) {
    return;
  }
  onError_(tag, err);
}

ErrorFunc Services::boundRecordError() const {
  return [this](std::string_view tag, const base::Error& err) { recordError(tag, err); };
}

base::Result<const vexoapi::VexoClient*> Services::resolveClient(const vexoapi::VexoClient* client) const {
  if (client != nullptr) {
    return client;
  }
  if (engine_.configured()) {
    return engine_.shared().get();
  }
  return base::Fail(ErrEngineClientNotConfigured);
}

void Services::SetClosersForTest(MetaCloser meta, ShopConfigCloser shop) {
  if (meta) {
    closeMeta_ = std::move(meta);
  }
  if (shop) {
    closeShopConfig_ = std::move(shop);
  }
}

}  // namespace spindrake::app
