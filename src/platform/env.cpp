/*
 * Copies the process environment into a list, or wraps it in a lookup function.
 */
#include "platform/env.h"

#include <cstdlib>
#include <string>

extern char** environ;  // NOLINT: POSIX global

namespace spindrake::platform {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

EnvLookup ProcessEnvLookup() {
  return [](std::string_view name) -> std::string {
    // getenv needs a terminated string, which a string_view does not promise; unset and empty
    // variables both give empty text.
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
}

EnvLookup OrProcessEnv(const EnvLookup& lookup) { return lookup ? lookup : ProcessEnvLookup(); }

}  // namespace spindrake::platform
