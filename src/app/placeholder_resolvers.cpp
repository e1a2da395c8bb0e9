// Placeholder forms of the machine, cut-preset and preference lookups, kept
// until the shop-configuration services define them. They are weak, so the
// services' own definitions replace them wherever both are linked.

#include <string>

#include "app/services.h"
#include "base/text_space.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/store.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::app {

// Takes the same steps as MachineServices::ResolveMachineSnapshot; change both together, or the
// answer will depend on which definition gets linked.
__attribute__((weak)) base::Result<vexoapi::MachineConfig> Services::ResolveMachineSnapshot(
    std::string_view machineID) {
  const std::string id(base::TrimSpace(machineID));
  auto store = ShopConfig();
  if (!store) {
    return vexoapi::DefaultBuiltInMachineConfig(id);
  }
  if (!id.empty()) {
    return store->GetMachine(id);
  }
  return store->DefaultMachine();
}

// Keeps the built-in presets whose source fits the machine's torch family. The return type has no
// room for an error, so a failed load is recorded and gives an empty list.
__attribute__((weak)) std::vector<vexoapi::CutPreset> Services::ResolveCandidateCutPresets(
    const vexoapi::MachineConfig* machine) {
  std::vector<vexoapi::CutPreset> out;
  // The store is only tested for, not read: without one no presets are offered, although they come
  // from the built-in list.
  if (!ShopConfig()) {
    return out;
  }
  const auto& builtIn = shopconfig::loadBuiltInCutPresets();
  if (!builtIn) {
    recordError("cut_presets:resolve_candidates", builtIn.error());
    return out;
  }
  const std::string family = shopconfig::MachineTorchFamily(machine);
  for (const auto& p : *builtIn) {
    if (shopconfig::torchFamilyMatchesSource(family, p.Source)) {
      out.push_back(p);
    }
  }
  return out;
}

// Falls back to default preferences both without a store and after a failed read, but records only
// the failed read.
__attribute__((weak)) vexoapi::UserPreferences Services::ResolveUserPreferencesSnapshot() {
  auto store = ShopConfig();
  if (!store) {
    return {};
  }
  auto prefs = store->GetUserPreferences("");
  if (!prefs) {
    recordError("preferences:resolve_snapshot", prefs.error());
    return {};
  }
  return *prefs;
}

}  // namespace spindrake::app
