/*
 * Locates the folder of the earlier desktop application and runs the import of a legacy folder
 * through the metadata store. The two functions don't call each other, so the folder has to be
 * passed from one to the other by whoever uses them.
 */
#include "app/legacy_import.h"

#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "base/embedfs.h"
#include "base/text_space.h"
#include "platform/dirs.h"
#include "sessionmeta/store.h"

namespace spindrake::app {

std::string DefaultLegacyDesktopDir(const platform::EnvLookup& lookup) {
  const platform::EnvLookup env = platform::OrProcessEnv(lookup);
  const std::string dataDir = env("VEXO_DATA_DIR");
  // A value of blanks alone counts as unset, and the lookup goes on to the configuration folder.
  if (auto dir = base::TrimSpace(dataDir); !dir.empty()) {
    return base::CleanSlashPath(dir);
  }
  auto config = platform::UserConfigDir(env);
  if (!config || base::TrimSpace(*config).empty()) {
    return {};
  }
  return base::CleanSlashPath(std::string(base::TrimSpace(*config)) + "/vexo-macos");
}

SessionStore::LegacyImportResult SessionStore::MigrateLegacyDesktopStorage(const base::Ctx& ctx,
                                                                           std::string_view legacyDir) {
  auto store = stores_.MetaStore();
  if (!store) {
    stores_.recordError("session:migrate_legacy_store", store.error());
    return {0, base::Fail(store.error())};
  }
  auto result = (*store)->MigrateLegacyDesktopStorage(ctx, legacyDir);
  if (!result.status) {
    stores_.recordError("session:migrate_legacy_desktop", result.status.error());
  }
  // The imported count goes out beside a failed status as well, so test the status first.
  return {result.imported, result.status};
}

}  // namespace spindrake::app
