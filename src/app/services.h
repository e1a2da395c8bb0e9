#pragma once

// The application services, composed once at start-up: the stores they are
// built over (AppStores) and one small service per area, each over the
// stores and the few services it needs. Handler areas are handed the
// services of their area; nothing outside app reaches a store but through
// them.

#include <memory>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "app/shop_suite_services.h"
#include "app/smartcam_services.h"
#include "base/error.h"

namespace spindrake::app {

class Services : public std::enable_shared_from_this<Services> {
 public:
  // Never fails.
  static std::shared_ptr<Services> NewServices(ServicesOptions options);

  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  // Closes the stores (AppStores::Close).
  base::Status Close() { return stores.Close(); }

 private:
  explicit Services(ServicesOptions& options);
  // Expires with these services: what runs on after a call (a batch export,
  // the client's hydrator) reaches them only while it holds.
  std::weak_ptr<const void> alive_;

 public:
  // In the order they are built; each is built over those above it.
  AppStores stores;
  MachineServices machines;
  CutChartServices cutCharts;
  PreferenceServices preferences;
  BendServices bends;
  PostProcessorServices postProcessors;
  SessionStore sessionStore;
  SmartCAMServices smartCAM;
  ShopSuiteServices shopSuite;
  // Last, so that it goes first: export jobs still running end while what
  // they reach is there.
  BatchExportServices batchExports;
};

}  // namespace spindrake::app
