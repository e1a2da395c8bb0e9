/*
 * Looks up one member of a JSON value and checks its kind before converting it, so a wrong kind
 * gives a default instead of an exception. nlohmann's find returns end() on a non-object, which
 * covers that case too.
 */
#include "engine_standin/json_keys.h"

namespace spindrake::standin {

using base::Json;

bool TrueKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string TextKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double NumberKey(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) {
    return fallback;
  }
  auto it = obj.find(key);
  // Integers count as numbers, so 45 gives 45.0, while the text "45" gives the fallback.
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

bool FlagKey(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Json ObjectKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : Json::object();
}

}  // namespace spindrake::standin
