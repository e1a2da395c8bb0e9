#include "app/shop_suite_stores.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text_space.h"
#include "platform/dirs.h"

namespace spindrake::app {

namespace {

std::string defaultShopRateDir() {
  if (auto dir = platform::UserConfigDir(); dir && !dir->empty()) {
    return (std::filesystem::path(*dir) / "vexo-macos").string();
  }
  std::error_code ec;
  return (std::filesystem::temp_directory_path(ec) / "vexo-macos").string();
}

// A missing file is no failure: the built-in cards are served then.
std::optional<base::Error> loadRatesFile(const std::string& dir) {
  const auto path = (std::filesystem::path(dir) / "shop_rates.json").string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return std::nullopt;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    return base::Wrapf(data.error(), "failed to read shop rates {}: {}", path);
  }
  if (auto parsed = base::ParseJSON(*data); !parsed) {
    return base::Wrapf(parsed.error(), "failed to parse shop rates {}: {}", path);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::shared_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir) {
  auto store = std::shared_ptr<ShopRateStore>(new ShopRateStore());
  std::string dir(base::TrimSpace(dataDir));
  store->dataDir_ = dir.empty() ? defaultShopRateDir() : dir;
  store->lastLoadError_ = loadRatesFile(store->dataDir_);
  return {store, store->lastLoadError_};
}

std::shared_ptr<ManualBOMStore> NewManualBOMStore() { return std::make_shared<ManualBOMStore>(); }

std::shared_ptr<BatchExportManager> NewBatchExportManager() { return std::make_shared<BatchExportManager>(); }

}  // namespace spindrake::app
