#pragma once

// Where the earlier desktop application kept its sessions and bundles.

#include <string>

#include "platform/env.h"

namespace spindrake::app {

// $VEXO_DATA_DIR (trimmed, cleaned) when set, else the per-user
// configuration folder's "vexo-macos"; empty when there is neither.
std::string DefaultLegacyDesktopDir(const platform::EnvLookup& lookup = {});

}  // namespace spindrake::app
