#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::vexoapi {

// Where engine output goes. Write returns how many bytes it took, or an
// error. Implementations must be safe to call from the engine's reader threads.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// The HTTP settings a caller lends to the engine probes.
struct EngineHTTPClient {
  // Bound on one whole request; zero or less means no bound of our own.
  std::chrono::nanoseconds Timeout{0};
};

// How to locate, launch and supervise the engine. The supervisor copies it.
struct EngineOptions {
  // Explicit engine executable; blank means search.
  std::string Bin;
  // Engine URL whose port the engine is asked to listen on.
  std::string APIURL;
  // Our build date, passed to the engine when not blank.
  std::string BuildDate;
  std::string ExpectedVersion;
  std::string ExpectedCommit;
  // Ask the engine to pick its own free port.
  bool AllowEphemeralPort = false;
  // Receives the engine's standard output lines except the ready line; not owned.
  ByteSink* Stdout = nullptr;
  // Receives the engine's standard error as it comes; not owned.
  ByteSink* Stderr = nullptr;
  // Let the engine outlive us: no lifeline, no job tie, own process group.
  bool Detached = false;
  // Wait for the ready line; zero or less means 20 s.
  std::chrono::nanoseconds StartupTimeout{0};
  // Unused by the supervised launch; not owned.
  const EngineHTTPClient* HTTPClient = nullptr;
  // Bearer token for the engine; blank means from the environment, else generated.
  std::string AuthToken;
  std::string RuntimeDir;
  // The environment as "NAME=value" entries; empty means the process environment.
  std::function<std::vector<std::string>()> Environ;
  // Target operating system; blank means the platform this was built for.
  std::string TargetOS;
  // Deprecated mode word; "legacy" only earns a warning.
  std::string EngineMode;
  // Set by start-up from its release flag. A release build never runs an
  // engine found in development build folders and never lets an inherited
  // AUTH_DEV_MODE switch the engine's sign-in into development mode.
  bool ReleaseBuild = false;
};

}  // namespace spindrake::vexoapi
