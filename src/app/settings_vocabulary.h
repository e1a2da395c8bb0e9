#pragma once

// The words of the machine's advanced settings that a session's settings
// share, for the handlers that read them from a request. The shop
// configuration's dialect catalogue owns them.

#include <string>
#include <utility>

#include "base/json.h"

namespace spindrake::app {

// (value, recognised)
std::pair<bool, bool> parseBoolValue(const base::Json& value);
std::string normalizeRotaryChuckLocation(const base::Json& value);
// Trimmed non-empty keys; only boolean, text and number values survive.
base::Json clonePostOptionsMap(const base::Json& map);

}  // namespace spindrake::app
