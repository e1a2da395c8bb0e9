#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace spindrake::platform {

// Looks a variable up by name; empty text when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment as "NAME=value" entries, in its own order.
std::vector<std::string> ProcessEnviron();

// A lookup over the live process environment.
EnvLookup ProcessEnvLookup();

// `lookup` when it is set, else the process environment.
EnvLookup OrProcessEnv(const EnvLookup& lookup);

}  // namespace spindrake::platform
