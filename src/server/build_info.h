#pragma once

// The build identity of the running program: link-time settings, filled in
// from the source checkout (git, CHANGELOG.md) in development builds.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace spindrake::server {

struct BuildInfo {
  std::string Version;      // "version"
  std::string Commit;       // "commit"
  std::string ShortCommit;  // "short_commit"
  std::string BuildDate;    // "build_date"
  std::string BuildRunID;   // "build_run_id"
  std::string OS;           // "os"
  std::string Arch;         // "arch"
  bool ReleaseBuild = false;  // "release_build"
};

void to_json(nlohmann::json& j, const BuildInfo& b);

// The text settings the build writes into the executable.
struct BuildSettings {
  std::string ReleaseBuild;
  std::string AppVersion;
  std::string BuildCommit;
  std::string BuildDate;
  std::string BuildRunID;
};

BuildSettings linkedBuildSettings();

BuildInfo GetBuildInfo();
bool IsReleaseBuild();

// The rules of GetBuildInfo over given settings and checkout values.
BuildInfo buildInfoFrom(const BuildSettings& settings, const std::string& localVersion,
                        const std::string& localCommit);
bool isReleaseSetting(std::string_view setting);
// True when the settings already name a version and a commit, so that the
// checkout cannot change the result.
bool settingsComplete(const BuildSettings& settings);
// Whether the source checkout (git, CHANGELOG.md) may fill in the version
// and commit: only in a development build that lacks one of them.
bool checkoutMayFill(const BuildSettings& settings);

// Where the checkout lookup gets its facts; tests replace them.
struct localMetaSources {
  // Runs git with the arguments in the working directory; its standard
  // output, or none on any failure.
  std::function<std::optional<std::string>(const std::vector<std::string>& args)> runGit;
  // A file's text, or none.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  std::string runtimeDir;  // $SPINDRAKE_RUNTIME_DIR
};
localMetaSources processLocalMetaSources();

// The checkout's version and short commit, each possibly empty.
std::pair<std::string, std::string> lookupLocalBuildMeta(const localMetaSources& sources);

// Once per process; later calls return the kept values.
std::pair<std::string, std::string> localGitBuildMeta();

}  // namespace spindrake::server
