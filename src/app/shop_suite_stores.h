#pragma once

// The shop-suite stores that the services hold, one of each per process.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "shopsuite/batch_export.h"
#include "shopsuite/manual_bom_store.h"
#include "shopsuite/shop_rates.h"

namespace spindrake::app {

using shopsuite::BatchExportManager;
using shopsuite::ManualBOMStore;
using shopsuite::ShopRateStore;

// Always yields a store: a blank folder means <user config dir>/vexo-macos
// (else the temporary folder's "vexo-macos"); the load failure of
// "shop_rates.json" is kept by the store and also returned.
std::pair<std::shared_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir);

std::shared_ptr<ManualBOMStore> NewManualBOMStore();

std::shared_ptr<BatchExportManager> NewBatchExportManager();

}  // namespace spindrake::app
