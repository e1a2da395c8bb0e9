#pragma once
// Writes the built-in machine catalogue (data/builtin_machines.json) from one
// template of common settings plus the settings that differ per profile.
#include <string>

namespace spindrake::tools {

// The whole file, byte for byte, ending in a newline.
std::string GenerateBuiltInMachinesJSON();

}  // namespace spindrake::tools
