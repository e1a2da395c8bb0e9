#pragma once

// The program's entry point and what only start-up uses.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vexoapi/engine_supervisor.h"

namespace spindrake::desktop {

// Runs the application with the arguments after the program name; returns
// the exit status of a normal end (fatal conditions end the process inside).
int RunSpindrake(const std::vector<std::string>& args);

// Launches the engine with our build identity and waits until it is ready.
base::Result<std::unique_ptr<vexoapi::EngineHandle>> startAndWaitForEngine(const std::string& engineBin,
                                                                           const std::string& engineURL,
                                                                           bool allowEphemeralPort);

// The console banner, each line ending in a line break.
struct bannerInput {
  std::string Version{};
  std::string ShortCommit{};
  std::string UIAddress{};
  std::string EngineURL{};
  bool DevMode = false;
  bool OpenBrowser = false;
  bool ListenAll = false;
};
std::string consoleBanner(const bannerInput& in);

}  // namespace spindrake::desktop
