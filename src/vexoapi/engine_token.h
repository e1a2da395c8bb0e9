#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace spindrake::vexoapi {

// The "engine.token" file that an engine running on its own writes into the
// engine runtime directory. We only read it.
struct EngineTokenRecord {
  std::int64_t Port = 0;
  std::int64_t PID = 0;
  std::string Token;  // secret: never log or show it
};

inline constexpr std::string_view kEngineTokenFileName = "engine.token";

// 64 lower-case hexadecimal digits from 32 cryptographically random bytes.
base::Result<std::string> GenerateEngineToken();

// "<config dir>/spindrake", else "<cache dir>/spindrake", made owner-only.
// An empty lookup reads the process environment.
base::Result<std::string> DefaultEngineRuntimeDir(const platform::EnvLookup& lookup = {});

// Creates `path` and its missing parents with mode 0700. The directory itself
// must belong to us; group or other access on it is taken away.
base::Status ensurePrivateDir(std::string_view path);

// Reads "engine.token" in `dir`. A missing file fails with class
// base::ErrNotExist. A file that is not ours, or that group or others may
// read or write, is refused: its token cannot be trusted or kept secret.
base::Result<EngineTokenRecord> ReadEngineToken(std::string_view dir);

}  // namespace spindrake::vexoapi
