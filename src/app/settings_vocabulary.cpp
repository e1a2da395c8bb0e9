/*
 * Hands each call straight to the shopconfig function of the same name, so request handlers and
 * the dialect catalogue read values identically.
 */
#include "app/settings_vocabulary.h"

#include "shopconfig/dialects.h"

namespace spindrake::app {

std::pair<bool, bool> parseBoolValue(const base::Json& value) { return shopconfig::parseBoolValue(value); }

std::string normalizeRotaryChuckLocation(const base::Json& value) {
  return shopconfig::normalizeRotaryChuckLocation(value);
}

base::Json clonePostOptionsMap(const base::Json& map) { return shopconfig::clonePostOptionsMap(map); }

}  // namespace spindrake::app
