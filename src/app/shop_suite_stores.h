#pragma once

// The shop-suite stores that the services hold. These are placeholders with
// the real names and accessors until the shop suite itself lands; they keep
// no open resource, so nothing closes them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace spindrake::app {

// Shop rate cards, letterhead and logo, kept as "shop_rates.json" in DataDir.
class ShopRateStore {
 public:
  // The folder holding "shop_rates.json" and the logo.
  const std::string& DataDir() const { return dataDir_; }
  // The failure of the last load from disk, or none.
  std::optional<base::Error> LastLoadError() const { return lastLoadError_; }

 private:
  friend std::pair<std::shared_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(
      std::string_view dataDir);
  std::string dataDir_;
  std::optional<base::Error> lastLoadError_;
};

// Always yields a store: a blank folder means <user config dir>/vexo-macos
// (else the temporary folder's "vexo-macos"); the load failure of
// "shop_rates.json" is kept by the store and also returned.
std::pair<std::shared_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir);

// In-memory manual bill-of-materials items per session.
class ManualBOMStore {};
std::shared_ptr<ManualBOMStore> NewManualBOMStore();

// Whole-BOM batch export jobs.
class BatchExportManager {};
std::shared_ptr<BatchExportManager> NewBatchExportManager();

}  // namespace spindrake::app
