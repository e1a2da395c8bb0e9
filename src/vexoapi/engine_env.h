#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace spindrake::vexoapi {

// The engine's environment: the inherited entries ("NAME=value"), the token
// as VEXO_ENGINE_TOKEN (replacing an inherited one), AUTH_DEV_MODE=false
// unless set, the vision model path and the library path of `targetOS`
// (blank means the build platform). Entries are appended, so a name may
// occur twice; the later entry is the one the engine must see.
// In a release build AUTH_DEV_MODE is always false: inherited entries are
// dropped and the variable is not consulted.
std::vector<std::string> EngineEnv(const std::vector<std::string>& inherited, const platform::EnvLookup& lookup,
                                   std::string_view targetOS, std::string_view engineDir,
                                   std::string_view token = {}, bool releaseBuild = false);

}  // namespace spindrake::vexoapi
