// User preferences, always answered together with the
// factory defaults and those of the active (default) machine, so that a
// caller can show what applies where a preference is not set.

#include <optional>

#include "app/app_stores.h"
#include "app/shop_config_services.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/store.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::app {

namespace {

// The default machine; none (reported) when it cannot be resolved.
std::optional<vexoapi::MachineConfig> resolveActiveMachine(MachineServices& machines, const AppStores& stores) {
  auto machine = machines.ResolveMachineSnapshot("");
  if (!machine) {
    // The failure is recorded here and goes no further, so preferences are still answered when no
    // machine can be resolved.
    stores.recordError("preferences:resolve_active_machine", machine.error());
    return std::nullopt;
  }
  return std::move(*machine);
}

// Builds the full answer around preferences the caller already has. It has no failure path of its
// own: an unresolved machine becomes a null pointer that the calls below receive.
vexoapi::PreferencesResponse buildPreferencesResponse(MachineServices& machines, const AppStores& stores,
                                                      vexoapi::UserPreferences prefs) {
  const std::optional<vexoapi::MachineConfig> active = resolveActiveMachine(machines, stores);
  // Points into the local `active`, so it must not outlive this function; the id and name are
  // copied out as strings.
  const vexoapi::MachineConfig* m = active ? &*active : nullptr;
  vexoapi::PreferencesResponse out;
  out.Preferences = std::move(prefs);
  out.FactoryDefaults = shopconfig::BuildFactoryDefaults(nullptr);
  // Without a machine this is the same call as the one above, so both sets of defaults are then
  // built from the same input.
  out.ActiveMachineDefaults = shopconfig::BuildFactoryDefaults(m);
  // An empty id and name tell the caller that no active machine was resolved.
  out.ActiveMachineID = m != nullptr ? m->ID : std::string();
  out.ActiveMachineName = m != nullptr ? m->Name : std::string();
  out.ActiveMachineSupportsDynamicAmperage = shopconfig::MachineSupportsDynamicAmperage(m);
  out.ActiveMachineUnits = shopconfig::MachineUnits(m);
  return out;
}

// Shared tail of the get, update and reset calls. A store failure is returned before the machine
// is looked up, so that lookup is made only for an answer that can be completed.
base::Result<vexoapi::PreferencesResponse> answer(MachineServices& machines, const AppStores& stores,
                                                  base::Result<vexoapi::UserPreferences> prefs) {
  if (!prefs) {
    return base::Fail(prefs.error());
  }
  return buildPreferencesResponse(machines, stores, std::move(*prefs));
}

}  // namespace

base::Result<vexoapi::PreferencesResponse> PreferenceServices::GetUserPreferences() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(machines_, stores_, store->GetUserPreferences(""));
}

// Gives the stamp alone, without reading preferences; FetchPackArchive compares it to see whether
// a kept archive still matches the shop configuration.
base::Result<base::sqlite::Database::WriteStamp> PreferenceServices::ShopConfigStamp() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return store->ChangeStamp();
}

// The answer is built from what the update itself returns, so no second read of the preferences is
// needed.
base::Result<vexoapi::PreferencesResponse> PreferenceServices::UpdateUserPreferences(const base::Json& patch) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(machines_, stores_, store->UpdateUserPreferences("", patch));
}

base::Result<vexoapi::PreferencesResponse> PreferenceServices::ResetUserPreferences() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(machines_, stores_, store->ResetUserPreferences(""));
}

// For callers that need a value and not a Result. Both a missing store and a failed read give
// default-constructed preferences, but only the failed read is recorded.
vexoapi::UserPreferences PreferenceServices::ResolveUserPreferencesSnapshot() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return {};
  }
  auto prefs = store->GetUserPreferences("");
  if (!prefs) {
    stores_.recordError("preferences:resolve_snapshot", prefs.error());
    return {};
  }
  return std::move(*prefs);
}

}  // namespace spindrake::app
