/*
 * Builds the application's service graph and finishes the wiring that needs the finished object.
 * Options flow into the constructor, which builds the stores first and hands each later service
 * references to those before it. The factory then records any legacy import error and gives the
 * session store its client hydrator.
 */
#include "app/services.h"

#include <utility>

#include "shopconfig/store.h"

namespace spindrake::app {

std::shared_ptr<Services> Services::NewServices(ServicesOptions options) {
  // Copied out first, because the constructor takes the options by reference and moves from them.
  auto shopConfig = options.shopConfig;
  // The constructor is private, so std::make_shared could not reach it.
  auto services = std::shared_ptr<Services>(new Services(options));
  services->alive_ = services;
  if (shopConfig) {
    if (auto err = shopConfig->LastImportError()) {
      services->stores.recordError("shopconfig:legacy_import", *err);
    }
  }
  services->sessionStore.ConfigureClientHydrator(services->stores.client(), services->alive_);
  return services;
}

Services::Services(ServicesOptions& options)
    : stores(options),
      machines({.stores = stores}),
      cutCharts({.stores = stores, .machines = machines}),
      preferences({.stores = stores, .machines = machines}),
      bends({.stores = stores}),
      postProcessors({.stores = stores, .machines = machines}),
      sessionStore({.stores = stores, .machines = machines, .cutCharts = cutCharts, .preferences = preferences}),
      smartCAM({.stores = stores, .sessionStore = sessionStore}),
      shopSuite({.stores = stores, .sessionStore = sessionStore, .cutCharts = cutCharts}),
      batchExports({.stores = stores,
                    .sessionStore = sessionStore,
                    .cutCharts = cutCharts,
                    .postProcessors = postProcessors,
                    .shopSuite = shopSuite,
                    .alive = alive_,
                    .prebuilt = std::move(options.batchExports)}) {}

Services::~Services() = default;

}  // namespace spindrake::app
