/*
 * Turns flags, environment values and file checks into the settings start-up runs with: browser,
 * development mode, port, engine URL, engine program and examples folder. The functions keep no
 * state between calls, so results depend on the inputs, the environment and the file system.
 * resolveRuntimePaths does the most work: it settles the engine program first, consulting
 * shouldAutoSpawnSiblingEngine when it finds one, then the examples folder. The second
 * development-mode rule takes the first one's result, so devModeFirstRule has to run before it.
 */
#include "desktop/startup_decisions.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "base/text_space.h"
#include "vexoapi/engine_locate.h"
#include "vexoapi/engine_url.h"

namespace spindrake::desktop {

namespace {

constexpr std::string_view kDefaultEngineURL = "http://127.0.0.1:8080";

// The cast to unsigned char matters: std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lowerTrimmed(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool truthy(const std::string& v) { return v == "1" || v == "true"; }

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// A bare file name has no parent, so "app" gives "." and the joined result stays a usable relative
// path.
std::string dirOf(std::string_view path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

// The order sets the precedence: a refusal, by flag or environment, beats openBrowser, which beats
// the platform rule and the fallback. An empty lookup skips the environment check here instead of
// reading the process environment. Values are trimmed and lowercased, so CI=" True " counts as set
// but CI="yes" does not.
bool shouldAutoOpenBrowser(std::string_view targetOS, bool openBrowser, bool noBrowser, bool fallback,
                           const platform::EnvLookup& lookup) {
  if (noBrowser) {
    return false;
  }
  if (lookup) {
    if (truthy(lowerTrimmed(lookup("VEXO_NO_BROWSER"))) || truthy(lowerTrimmed(lookup("CI")))) {
      return false;
    }
  }
  if (openBrowser) {
    return true;
  }
  if (targetOS == "windows") {
    return true;
  }
  return fallback;
}

// An engine URL from the flag or the environment means the user already has an engine, so nothing
// is launched. A URL of blanks only counts as absent.
bool shouldAutoSpawnSiblingEngine(std::string_view targetOS, bool releaseBuild, std::string_view apiURLFlag,
                                  std::string_view apiURLEnv) {
  if (!base::TrimSpace(apiURLFlag).empty() || !base::TrimSpace(apiURLEnv).empty()) {
    return false;
  }
  if (targetOS == "windows") {
    return true;
  }
  return releaseBuild;
}

// Can only keep or drop devFlag, never turn it on. The comparisons are exact: "Production" does
// not match.
bool devModeFirstRule(bool releaseBuild, bool devFlag, const platform::EnvLookup& lookup) {
  if (releaseBuild) {
    return false;
  }
  auto env = platform::OrProcessEnv(lookup);
  if (env("ENV") == "production" || env("APP_ENV") == "production" || env("AUTH_DEV_MODE") == "false") {
    return false;
  }
  return devFlag;
}

// When the flag was not given explicitly, development mode also needs AUTH_DEV_MODE to be exactly
// "true". With firstRule true, devSet false and the variable unset, the result is false.
bool devModeSecondRule(bool releaseBuild, bool firstRule, bool devSet, const platform::EnvLookup& lookup) {
  if (releaseBuild) {
    return false;
  }
  if (!devSet) {
    return firstRule && platform::OrProcessEnv(lookup)("AUTH_DEV_MODE") == "true";
  }
  return firstRule;
}

// The text is returned unchecked, so whoever parses it must handle values that are not numbers.
std::string resolvePort(std::string_view portFlag, const platform::EnvLookup& lookup) {
  if (!portFlag.empty()) {
    return std::string(portFlag);
  }
  std::string env = platform::OrProcessEnv(lookup)("PORT");
  return env.empty() ? "3000" : env;
}

std::string resolveEngineURL(std::string_view apiURLFlag, const platform::EnvLookup& lookup) {
  std::string url(apiURLFlag);
  if (url.empty()) {
    url = platform::OrProcessEnv(lookup)("VEXO_API_URL");
  }
  if (url.empty()) {
    url = kDefaultEngineURL;
  }
  return vexoapi::NormalizeLoopbackURL(url);
}

base::Status statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return {};
  }
  const int err = errno;
  // ENOTDIR means a parent in the path is a plain file, so the path cannot exist either. Other
  // failures, such as denied access, stay outside ErrNotExist because the path may still be there.
  if (err == ENOENT || err == ENOTDIR) {
    return base::Fail(base::Error(base::ErrNotExist, "stat " + path + ": no such file or directory"));
  }
  return base::Fail(base::Errorf("stat {}: {}", path, std::generic_category().message(err)));
}

runtimePaths resolveRuntimePaths(const runtimePathOptions& opts) {
  const bool injected = static_cast<bool>(opts.Stat);
  const StatFunc stat = injected ? opts.Stat : StatFunc(statPath);
  const std::string name = opts.TargetOS == "windows" ? "spin-drake-engine.exe" : "spin-drake-engine";

  runtimePaths out;
  out.NoExplicitAPIURL = base::TrimSpace(opts.APIURLFlag).empty() && base::TrimSpace(opts.APIURLEnv).empty();
  out.EngineBin = std::string(base::TrimSpace(opts.EngineBinFlag));
  out.SpawnEngine = opts.SpawnEngineFlag;
  out.ExamplesDir = opts.ExamplesDirFlag;

  // A runtime folder settles both paths without checking that they exist. An engine named by flag
  // is kept, and then only SpawnEngineFlag decides whether it is launched.
  if (!opts.RuntimeDir.empty()) {
    if (out.EngineBin.empty()) {
      out.EngineBin = joinPath(opts.RuntimeDir, name);
      out.SpawnEngine = out.SpawnEngine || out.NoExplicitAPIURL;
    }
    if (!opts.ExamplesDirSet) {
      out.ExamplesDir = joinPath(opts.RuntimeDir, "examples");
    }
    return out;
  }

  const auto sibling = [&] {
    return shouldAutoSpawnSiblingEngine(opts.TargetOS, opts.ReleaseBuild, opts.APIURLFlag, opts.APIURLEnv);
  };
  if (out.EngineBin.empty() && !opts.ExecutablePath.empty()) {
    std::string candidate = joinPath(dirOf(opts.ExecutablePath), name);
    if (stat(candidate)) {
      out.EngineBin = candidate;
      out.SpawnEngine = out.SpawnEngine || sibling();
    }
  }
  // EngineBin is not empty after this block, even when no engine was found; SpawnEngine is raised
  // only for a file that stat confirmed.
  if (out.EngineBin.empty()) {
    if (stat(name)) {
      out.EngineBin = "./" + name;
      out.SpawnEngine = out.SpawnEngine || sibling();
    } else if (injected) {
      out.EngineBin = "./" + name;
    } else {
      // Reached only with the real file system, so an injected Stat keeps the result independent
      // of what is installed on the machine.
      auto found = vexoapi::ResolveEngineBinary(platform::ProcessEnvLookup(), opts.TargetOS, {});
      out.EngineBin = (found && !found->empty()) ? *found : "./" + name;
    }
  }
  // Only a definite "does not exist" starts the fallbacks. On any other error, or when neither
  // fallback is found, the configured folder stays.
  if (auto st = stat(out.ExamplesDir); !st && st.error().Is(base::ErrNotExist)) {
    if (stat("examples")) {
      out.ExamplesDir = "examples";
    } else if (stat("../Resources/examples")) {
      out.ExamplesDir = "../Resources/examples";
    }
  }
  return out;
}

}  // namespace spindrake::desktop
