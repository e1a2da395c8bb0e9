/*
 * Turns what the shopsuite factories return into shared pointers, so that several holders can keep
 * one store or manager alive; a rate store's load error travels beside it.
 */
#include "app/shop_suite_stores.h"

namespace spindrake::app {

std::pair<std::shared_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir) {
  auto [store, err] = shopsuite::NewShopRateStore(dataDir);
  return {std::shared_ptr<ShopRateStore>(std::move(store)), std::move(err)};
}

std::shared_ptr<ManualBOMStore> NewManualBOMStore() { return std::make_shared<ManualBOMStore>(); }

std::shared_ptr<BatchExportManager> NewBatchExportManager() {
  return std::shared_ptr<BatchExportManager>(shopsuite::NewBatchExportManager());
}

}  // namespace spindrake::app
