// User preferences through the facade, always answered together with the
// factory defaults and those of the active (default) machine, so that a
// caller can show what applies where a preference is not set.

#include <optional>

#include "app/services.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/store.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::app {

namespace {

// The default machine; none (reported) when it cannot be resolved.
std::optional<vexoapi::MachineConfig> resolveActiveMachine(Services& services) {
  auto machine = services.ResolveMachineSnapshot("");
  if (!machine) {
    services.recordError("preferences:resolve_active_machine", machine.error());
    return std::nullopt;
  }
  return std::move(*machine);
}

vexoapi::PreferencesResponse buildPreferencesResponse(Services& services, vexoapi::UserPreferences prefs) {
  const std::optional<vexoapi::MachineConfig> active = resolveActiveMachine(services);
  const vexoapi::MachineConfig* m = active ? &*active : nullptr;
  vexoapi::PreferencesResponse out;
  out.Preferences = std::move(prefs);
  out.FactoryDefaults = shopconfig::BuildFactoryDefaults(nullptr);
  out.ActiveMachineDefaults = shopconfig::BuildFactoryDefaults(m);
  out.ActiveMachineID = m != nullptr ? m->ID : std::string();
  out.ActiveMachineName = m != nullptr ? m->Name : std::string();
  out.ActiveMachineSupportsDynamicAmperage = shopconfig::MachineSupportsDynamicAmperage(m);
  out.ActiveMachineUnits = shopconfig::MachineUnits(m);
  return out;
}

base::Result<vexoapi::PreferencesResponse> answer(Services& services,
                                                  base::Result<vexoapi::UserPreferences> prefs) {
  if (!prefs) {
    return base::Fail(prefs.error());
  }
  return buildPreferencesResponse(services, std::move(*prefs));
}

}  // namespace

base::Result<vexoapi::PreferencesResponse> Services::GetUserPreferences() {
  auto store = ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(*this, store->GetUserPreferences(""));
}

base::Result<base::sqlite::Database::WriteStamp> Services::ShopConfigStamp() {
  auto store = ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return store->ChangeStamp();
}

base::Result<vexoapi::PreferencesResponse> Services::UpdateUserPreferences(const base::Json& patch) {
  auto store = ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(*this, store->UpdateUserPreferences("", patch));
}

base::Result<vexoapi::PreferencesResponse> Services::ResetUserPreferences() {
  auto store = ShopConfig();
  if (!store) {
    return base::Fail(base::Error(ErrShopConfigNotConfigured));
  }
  return answer(*this, store->ResetUserPreferences(""));
}

vexoapi::UserPreferences Services::ResolveUserPreferencesSnapshot() {
  auto store = ShopConfig();
  if (!store) {
    return {};
  }
  auto prefs = store->GetUserPreferences("");
  if (!prefs) {
    recordError("preferences:resolve_snapshot", prefs.error());
    return {};
  }
  return std::move(*prefs);
}

}  // namespace spindrake::app
