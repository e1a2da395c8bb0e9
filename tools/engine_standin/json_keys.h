#pragma once

// Reading request members without the exceptions nlohmann's value() throws
// for a member of another kind.

#include <string>
#include <string_view>

#include "base/json.h"

namespace spindrake::standin {

// True only for a boolean true under `key`.
bool TrueKey(const base::Json& obj, const char* key);
// The text under `key`, or empty text for a missing member or another kind.
std::string TextKey(const base::Json& obj, const char* key);
// The number under `key`, or `fallback` for a missing member or another kind.
double NumberKey(const base::Json& obj, std::string_view key, double fallback);
// The boolean under `key`, or `fallback`.
bool FlagKey(const base::Json& obj, const char* key, bool fallback);
// The object under `key`, or an empty object.
base::Json ObjectKey(const base::Json& obj, const char* key);

}  // namespace spindrake::standin
