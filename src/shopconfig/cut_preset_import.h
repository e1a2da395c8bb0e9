#pragma once
// Bulk work on the cut charts: the identity key by which an imported row
// finds the preset it updates, and the repair of presets read from the
// earlier desktop application's files.
#include <cstdint>
#include <string>
#include <string_view>

#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {

// Two presets are the same chart row for import when all five fields agree.
struct presetUpsertKey {
  std::string name;
  std::string source;
  std::string material;
  int64_t amperage = 0;
  std::string consumableType;
  auto operator<=>(const presetUpsertKey&) const = default;
};

presetUpsertKey makePresetUpsertKey(std::string_view name, std::string_view source, std::string_view material,
                                    std::string_view consumableType, double amperage);

// Repairs a one-inch plate kept in inches and an impossible pierce height,
// then normalises.
vexoapi::CutPreset sanitizeLegacyCutPreset(vexoapi::CutPreset p);

}  // namespace spindrake::shopconfig
