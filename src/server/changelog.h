#pragma once

#include <string>
#include <string_view>

namespace spindrake::server {

struct ChangelogRelease {
  std::string Version;
  std::string Title;
  std::string Notes;
};

// The newest release of a Markdown changelog (one "## " heading per release,
// newest first); all empty when no heading names a release.
ChangelogRelease ParseLatestChangelogRelease(std::string_view markdown);

// Our own CHANGELOG.md, carried in the executable.
std::string_view EmbeddedChangelog();

}  // namespace spindrake::server
