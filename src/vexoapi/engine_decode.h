#pragma once

// Decoding of the engine's small process records (health, token file):
// keys match exactly, null leaves a field unset, unknown keys are ignored,
// a wrong type fails. Error texts never quote values.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::vexoapi::engine_decode {

// Fails unless `j` is an object or null.
base::Status RequireObject(const base::Json& j, std::string_view what);
// Decode `key` of `j` into `out` when present.
base::Status String(const base::Json& j, std::string_view key, std::string& out);
base::Status Int64(const base::Json& j, std::string_view key, std::int64_t& out);

}  // namespace spindrake::vexoapi::engine_decode
