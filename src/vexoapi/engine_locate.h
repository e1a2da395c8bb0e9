#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "vexoapi/engine_options.h"

namespace spindrake::vexoapi {

// The target system word in force: `targetOS`, or the build platform when blank.
std::string EffectiveTargetOS(std::string_view targetOS);

// "spin-drake-engine.exe" for windows, else "spin-drake-engine".
std::string EngineBinaryName(std::string_view targetOS);

// Finds the engine executable: opts.Bin alone when given; else
// VEXO_ENGINE_BIN, the folder of our own executable, and (outside release
// builds) the development build folders above the working directory and our
// executable. An empty lookup reads the process environment.
base::Result<std::string> ResolveEngineBinary(const platform::EnvLookup& lookup, std::string_view targetOS,
                                              const EngineOptions& opts);

// The places the search starts from; empty text means unknown.
struct EngineSearchPlaces {
  std::string Executable;
  std::string WorkingDir;
};
base::Result<std::string> ResolveEngineBinaryForTest(const platform::EnvLookup& lookup, std::string_view targetOS,
                                                     const EngineOptions& opts, const EngineSearchPlaces& places);

// True when `path` is not blank, exists and is not a directory.
bool isExecutableFile(std::string_view path);

struct SiblingBinary {
  std::string Path;
  bool Found = false;
};
// `name` in the directory of `exePath`, or of `exePath` with its links
// resolved.
SiblingBinary FindSiblingBinary(std::string_view exePath, std::string_view name);

}  // namespace spindrake::vexoapi
