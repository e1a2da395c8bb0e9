#pragma once

// Whether a newer release exists: the published changelog's newest release
// heading against the running version. A failed check is never an error;
// it only finds no update.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace spindrake::server {

// Where the published changelog is read unless SPINDRAKE_CHANGELOG_URL says.
inline constexpr std::string_view kDefaultChangelogURL = "https://spindrake.example/CHANGELOG.md";
inline constexpr std::string_view kDefaultDownloadURL = "https://spindrake.example/changelog.html";
inline constexpr std::string_view kUpdateMessage = "Hey, there's a new spindrake release - consider to upgrade";
// One exchange: this long at most, and at most this much of the document.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{3};
inline constexpr std::size_t kChangelogReadLimit = 256 * 1024;
// How long the endpoint reuses an answer that found a release.
inline constexpr std::chrono::seconds kUpdateCacheTTL{300};

struct UpdateCheckResponse {
  std::string CurrentVersion;   // "current_version"
  std::string LatestVersion;    // "latest_version"
  bool UpdateAvailable = false;  // "update_available"
  std::string Message;          // "message", left out when empty
  std::string ReleaseTitle;     // "release_title", left out when empty
  std::string ReleaseNotes;     // "release_notes", left out when empty
  std::string DownloadURL;      // "download_url"
  std::string ChangelogURL;     // "changelog_url"
};

// Members in the order above, as one JSON object text (no line break), with
// "<", ">" and "&" escaped.
std::string updateCheckJSON(const UpdateCheckResponse& r);

struct Semver {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string pre;  // lower case, empty when absent
};
std::optional<Semver> parseSemver(std::string_view text);
// -1, 0 or 1; a side that does not parse makes the two equal.
int CompareSemver(std::string_view a, std::string_view b);

// Blanks trimmed, then one leading "v", then one leading "V".
std::string stripVersionPrefix(std::string_view v);

// Never fails; a blank address means the built-in one.
UpdateCheckResponse CheckForUpdate(const base::Ctx& ctx, std::string_view currentVersion,
                                   std::string_view changelogURL);

}  // namespace spindrake::server
