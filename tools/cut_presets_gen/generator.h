#pragma once
// Writes the built-in cut charts (data/cut_presets_seed.json).
#include <string>

namespace spindrake::tools {

// The whole file, byte for byte, ending in a newline: a JSON array with one
// preset per line.
std::string GenerateCutPresetsSeedJSON();

}  // namespace spindrake::tools
