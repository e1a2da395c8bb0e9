#pragma once

// Reading request members without the exceptions nlohmann's value() throws
// for a member of another kind.

#include <string>

#include "base/json.h"

namespace spindrake::standin {

// True only for a boolean true under `key`.
bool TrueKey(const base::Json& obj, const char* key);
// The text under `key`, or empty text for a missing member or another kind.
std::string TextKey(const base::Json& obj, const char* key);

}  // namespace spindrake::standin
