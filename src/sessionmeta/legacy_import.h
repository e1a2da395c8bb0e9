#pragma once
// Reading the earlier desktop application's session files and copying its
// upload bundles; the import itself is Store::MigrateLegacyDesktopStorage.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sessionmeta/bundles.h"

namespace spindrake::sessionmeta {

inline constexpr std::string_view kLegacyMigrationStateKey = "legacy_desktop_sessions_migrated_v1";

struct legacyDesktopSession {
  std::string ProcessID{};
  std::string FileID{};
  std::string OriginalFilename{};
  std::string PrimaryProfile{};
  int64_t SolidCount = 0;
  bool Is2DVector = false;
  bool IsSample = false;
  std::string Status{};
  std::string CreatedAt{};
  std::string LastAccessedAt{};
  FilePaths Paths{};
};

// None when the text is no JSON object of the legacy shape (a known key with
// a value of another type) or names no process id.
std::optional<legacyDesktopSession> parseLegacyDesktopSessionJSON(std::string_view content);

// Copies folders and regular files of `src` into `dst` (folders 0755, files
// 0644). Links and special files are skipped, so the copy never reads
// outside the source tree or blocks on a device. Stops at the first failure.
base::Status copyDirRecursive(const std::string& src, const std::string& dst);

// Runs before each file copy with the source path; an error fails the copy.
void SetLegacyBundleCopyHookForTest(std::function<base::Status(std::string_view sourceFile)> hook);

}  // namespace spindrake::sessionmeta
