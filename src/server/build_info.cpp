/*
 * Works out which version and commit the running program reports. Macros fixed at compile time
 * form the settings; GetBuildInfo merges them with values from the source checkout, which are
 * looked up at most once per process and only when checkoutMayFill allows it. The lookup asks git
 * first, through answers recorded at build time or a new process, and falls back to changelog
 * files for the version alone. Merging and lookup take their inputs as arguments, so they can run
 * on made-up settings and sources.
 */
#include "server/build_info.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/text_space.h"
#include "platform/os.h"
#include "platform/process.h"
#include "server/changelog.h"

#ifndef SPINDRAKE_RELEASE_BUILD
// An undefined macro becomes empty text, which the code below reads as not set; without this one
// the program counts as a development build.
#define SPINDRAKE_RELEASE_BUILD ""
#endif
#ifndef SPINDRAKE_APP_VERSION
#define SPINDRAKE_APP_VERSION ""
#endif
#ifndef SPINDRAKE_BUILD_COMMIT
#define SPINDRAKE_BUILD_COMMIT ""
#endif
#ifndef SPINDRAKE_BUILD_DATE
#define SPINDRAKE_BUILD_DATE ""
#endif
#ifndef SPINDRAKE_BUILD_RUN_ID
#define SPINDRAKE_BUILD_RUN_ID ""
#endif

namespace spindrake::server {

namespace checkout {
// What git said of the source checkout when this program was built.
extern const bool kRecorded;
// False makes recordedGitAnswer return none, whatever text kDescribe holds.
extern const bool kDescribeOK;
extern const char kDescribe[];
extern const bool kRevParseOK;
extern const char kRevParse[];
}  // namespace checkout

namespace {

// A setting equal to one of these placeholders counts as missing. They come back as the result
// when the checkout has nothing to offer either.
constexpr std::string_view kDevVersion = "0.0.0-dev";
constexpr std::string_view kDevCommit = "dev";

// The processor this program was built for, in the same words as the OS.
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kBuildArch = "386";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Drops one 'v' and then one 'V', so "v1.2.0" becomes "1.2.0"; text without the prefix is returned
// unchanged.
std::string stripV(std::string s) {
  if (s.starts_with('v')) {
    s.erase(0, 1);
  }
  if (s.starts_with('V')) {
    s.erase(0, 1);
  }
  return s;
}

// Tries the PATH directories in order and returns the first candidate that access reports as
// executable, or empty text when there is none.
std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return {};
  }
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // A shell reads an empty PATH element as the current directory; here it is skipped, so it
    // never selects a program from the working folder.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    // This test must come before the step below: npos + 1 wraps to 0, and the same last element
    // would be scanned for ever.
    if (colon == std::string_view::npos) {
      return {};
    }
    rest = rest.substr(colon + 1);
  }
}

std::optional<std::string> runGitHere(const std::vector<std::string>& args) {
  // Searched once per process, so a later change of PATH goes unnoticed and a failed search is
  // remembered too.
  static const std::string git = findInPath("git");
  if (git.empty()) {
    return std::nullopt;
  }
  // The sink holds its own shares of buffer and mutex, so a chunk that arrives after the output
  // wait has given up still writes to live memory.
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  platform::ProcessOptions opts;
  opts.Path = git;
  opts.Args = args;
  opts.StdoutSink = [out, mu](std::string_view chunk) {
    std::lock_guard lock(*mu);
    out->append(chunk);
  };
  auto proc = platform::Process::Start(std::move(opts));
  if (!proc) {
    return std::nullopt;
  }
  // The end of the process and the end of its output are separate events; the second wait gives
  // late chunks up to two seconds before the buffer is copied.
  auto st = (*proc)->Wait();
  (*proc)->WaitOutputClosed(std::chrono::seconds(2));
  if (!st) {
    return std::nullopt;
  }
  std::lock_guard lock(*mu);
  return *out;
}

}  // namespace

void to_json(nlohmann::json& j, const BuildInfo& b) {
  j = nlohmann::json{{"version", b.Version},         {"commit", b.Commit},
                     {"short_commit", b.ShortCommit}, {"build_date", b.BuildDate},
                     {"build_run_id", b.BuildRunID},  {"os", b.OS},
                     {"arch", b.Arch},                {"release_build", b.ReleaseBuild}};
}

BuildSettings linkedBuildSettings() {
  // Values are matched by position, so they must follow the field order of BuildSettings; every
  // field is text, and a swapped pair would still compile.
  return BuildSettings{SPINDRAKE_RELEASE_BUILD, SPINDRAKE_APP_VERSION, SPINDRAKE_BUILD_COMMIT, SPINDRAKE_BUILD_DATE,
                       SPINDRAKE_BUILD_RUN_ID};
}

// Only the word "true" counts, in any letter case and with outer blanks ignored: " TRUE " means a
// release, "1" or "yes" does not.
bool isReleaseSetting(std::string_view setting) {
  std::string s = trimmed(setting);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true";
}

bool IsReleaseBuild() { return isReleaseSetting(linkedBuildSettings().ReleaseBuild); }

bool settingsComplete(const BuildSettings& settings) {
  const std::string version = trimmed(settings.AppVersion);
  const std::string commit = trimmed(settings.BuildCommit);
  return !version.empty() && version != kDevVersion && !commit.empty() && commit != kDevCommit;
}

bool checkoutMayFill(const BuildSettings& settings) {
  // A build that names its version and commit gains nothing from the
  // checkout, and a release build's working folder is the user's, not its
  // source: neither runs a git found on the search path.
  return !settingsComplete(settings) && !isReleaseSetting(settings.ReleaseBuild);
}

// A real setting wins over the checkout, and the checkout over the placeholder. With AppVersion
// "0.0.0-dev" and localVersion "1.4.0" the version is 1.4.0; with both empty it is 0.0.0-dev.
// Version and commit are decided separately and may come from different sources.
BuildInfo buildInfoFrom(const BuildSettings& settings, const std::string& localVersion,
                        const std::string& localCommit) {
  std::string version = trimmed(settings.AppVersion);
  std::string commit = trimmed(settings.BuildCommit);
  if ((version.empty() || version == kDevVersion) && !localVersion.empty()) {
    version = localVersion;
  }
  if ((commit.empty() || commit == kDevCommit) && !localCommit.empty()) {
    commit = localCommit;
  }
  BuildInfo b;
  b.Version = version.empty() ? std::string(kDevVersion) : version;
  b.Commit = commit.empty() ? std::string(kDevCommit) : commit;
  b.ShortCommit = b.Commit.substr(0, std::min<std::size_t>(7, b.Commit.size()));
  b.BuildDate = trimmed(settings.BuildDate);
  if (b.BuildDate.empty()) {
    b.BuildDate = "local";
  }
  b.BuildRunID = trimmed(settings.BuildRunID);
  if (b.BuildRunID.empty()) {
    b.BuildRunID = "local";
  }
  b.OS = std::string(platform::kBuildOS);
  b.Arch = std::string(kBuildArch);
  b.ReleaseBuild = isReleaseSetting(settings.ReleaseBuild);
  return b;
}

namespace {

// git's answers as the build recorded them; none for other questions.
std::optional<std::string> recordedGitAnswer(const std::vector<std::string>& args) {
  // The words must equal the arguments lookupLocalBuildMeta passes; a flag changed only there
  // would end in none at the bottom, without a git process being started.
  if (args == std::vector<std::string>{"describe", "--tags", "--abbrev=0"}) {
    return checkout::kDescribeOK ? std::optional<std::string>(checkout::kDescribe) : std::nullopt;
  }
  if (args == std::vector<std::string>{"rev-parse", "--short=7", "HEAD"}) {
    return checkout::kRevParseOK ? std::optional<std::string>(checkout::kRevParse) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

localMetaSources processLocalMetaSources() {
  localMetaSources s;
  // A git process costs start-up time; the build has asked it already when
  // git was there.
  s.runGit = checkout::kRecorded ? recordedGitAnswer : runGitHere;
  s.readFile = [](const std::string& path) -> std::optional<std::string> {
    auto data = base::ReadFile(path);
    if (!data) {
      return std::nullopt;
    }
    return std::move(*data);
  };
  const char* rt = std::getenv("SPINDRAKE_RUNTIME_DIR");
  // getenv returns null for an unset variable, and a std::string must not be assigned from null.
  s.runtimeDir = rt != nullptr ? rt : "";
  return s;
}

std::pair<std::string, std::string> lookupLocalBuildMeta(const localMetaSources& sources) {
  std::string version;
  std::string commit;
  if (sources.runGit) {
    if (auto out = sources.runGit({"describe", "--tags", "--abbrev=0"})) {
      version = stripV(trimmed(*out));
    }
  }
  // Reached when git gave no usable tag. The first file that names a release wins; one that cannot
  // be read or names none passes the turn to the next.
  if (version.empty() && sources.readFile) {
    std::vector<std::string> files = {"CHANGELOG.md", "../CHANGELOG.md"};
    if (!base::TrimSpace(sources.runtimeDir).empty()) {
      files.push_back((std::filesystem::path(sources.runtimeDir) / "CHANGELOG.md").string());
    }
    for (const auto& f : files) {
      auto text = sources.readFile(f);
      if (!text) {
        continue;
      }
      auto release = ParseLatestChangelogRelease(*text);
      if (!release.Version.empty()) {
        version = stripV(trimmed(release.Version));
        break;
      }
    }
  }
  // Changelogs supply no commit, so without an answer here it stays empty and buildInfoFrom keeps
  // the setting or its placeholder.
  if (sources.runGit) {
    if (auto out = sources.runGit({"rev-parse", "--short=7", "HEAD"})) {
      commit = trimmed(*out);
    }
  }
  return {version, commit};
}

// The pair stays empty when the settings rule the checkout out. call_once makes concurrent first
// callers wait until the pair is written, and nothing writes it afterwards, so copying it needs no
// lock.
std::pair<std::string, std::string> localGitBuildMeta() {
  static std::once_flag once;
  static std::pair<std::string, std::string> kept;
  std::call_once(once, [] {
    if (!checkoutMayFill(linkedBuildSettings())) {
      return;
    }
    kept = lookupLocalBuildMeta(processLocalMetaSources());
  });
  return kept;
}

BuildInfo GetBuildInfo() {
  auto [version, commit] = localGitBuildMeta();
  return buildInfoFrom(linkedBuildSettings(), version, commit);
}

}  // namespace spindrake::server
