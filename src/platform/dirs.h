#pragma once

#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace spindrake::platform {

// Per-user directories. On Linux they follow the XDG base directories: the
// variable when it holds an absolute path, else a folder under $HOME. An
// empty lookup reads the process environment.
//   config: $XDG_CONFIG_HOME, else ~/.config  (Windows: roaming app data)
//   cache:  $XDG_CACHE_HOME,  else ~/.cache   (Windows: local app data)
//   data:   $XDG_DATA_HOME,   else ~/.local/share (Windows: local app data)
base::Result<std::string> UserConfigDir(const EnvLookup& lookup = {});
base::Result<std::string> UserCacheDir(const EnvLookup& lookup = {});
base::Result<std::string> UserDataDir(const EnvLookup& lookup = {});

// The absolute path of the running executable (/proc/self/exe).
base::Result<std::string> ExecutablePath();

// The working directory, or an error when it cannot be read.
base::Result<std::string> WorkingDir();

}  // namespace spindrake::platform
