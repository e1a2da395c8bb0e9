#pragma once

// The decisions start-up makes from the command line and the environment,
// each a plain function of its inputs.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace spindrake::desktop {

// Whether to open the browser on the UI address.
bool shouldAutoOpenBrowser(std::string_view targetOS, bool openBrowser, bool noBrowser, bool fallback,
                           const platform::EnvLookup& lookup);

// Whether an engine found beside the executable or in the working directory
// is launched.
bool shouldAutoSpawnSiblingEngine(std::string_view targetOS, bool releaseBuild, std::string_view apiURLFlag,
                                  std::string_view apiURLEnv);

// Development mode before and after the runtime paths are known.
bool devModeFirstRule(bool releaseBuild, bool devFlag, const platform::EnvLookup& lookup);
bool devModeSecondRule(bool releaseBuild, bool firstRule, bool devSet, const platform::EnvLookup& lookup);

// The port text: the flag, else $PORT, else "3000".
std::string resolvePort(std::string_view portFlag, const platform::EnvLookup& lookup);
// The engine URL: the flag, else $VEXO_API_URL, else the default, normalised.
std::string resolveEngineURL(std::string_view apiURLFlag, const platform::EnvLookup& lookup);

// Tells whether a path exists: no error when it does; an error of class
// base::ErrNotExist when it does not.
using StatFunc = std::function<base::Status(const std::string& path)>;
base::Status statPath(const std::string& path);

struct runtimePathOptions {
  std::string TargetOS{};
  bool ReleaseBuild = false;
  std::string RuntimeDir{};
  std::string ExecutablePath{};
  std::string EngineBinFlag{};
  bool SpawnEngineFlag = false;
  std::string ExamplesDirFlag{};
  bool ExamplesDirSet = false;
  std::string APIURLFlag{};
  std::string APIURLEnv{};
  // Absent: the file system is asked, and the engine search may run.
  StatFunc Stat{};
};

struct runtimePaths {
  std::string EngineBin{};
  bool SpawnEngine = false;
  bool NoExplicitAPIURL = false;
  std::string ExamplesDir{};
};

runtimePaths resolveRuntimePaths(const runtimePathOptions& opts);

}  // namespace spindrake::desktop
