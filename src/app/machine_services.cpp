// Machine profiles: forwarders to the shop configuration
// store, the machine a session uses, and the engine's profile import.

#include <string>

#include "app/app_stores.h"
#include "app/shop_config_services.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::app {

namespace {

// One error for all the forwarders below, so a caller can test for the same class whichever of
// them was refused.
base::Error machinesNotConfigured() { return base::Error(ErrShopConfigNotConfigured); }

}  // namespace

// The forwarders share one pattern: fetch the store anew on each call, fail before touching it
// when there is none, and otherwise return the store's own result, errors included, unchanged.
base::Result<vexoapi::MachineListResponse> MachineServices::ListMachines() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->ListMachines();
}

// Gives a pointer to a const list, which callers may hold on to but not edit; ListMachines hands
// out a value of the caller's own instead.
base::Result<std::shared_ptr<const vexoapi::MachineListResponse>> MachineServices::ListMachinesShared() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->ListMachinesShared();
}

base::Result<vexoapi::MachineConfig> MachineServices::GetMachine(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->GetMachine(id);
}

base::Result<vexoapi::MachineConfig> MachineServices::CreateMachine(const vexoapi::MachineCreateRequest& req) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->CreateMachine(req);
}

base::Result<vexoapi::MachineConfig> MachineServices::UpdateMachine(std::string_view id,
                                                             const vexoapi::MachineUpdateRequest& req) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->UpdateMachine(id, req);
}

base::Status MachineServices::DeleteMachine(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->DeleteMachine(id);
}

base::Result<vexoapi::MachineConfig> MachineServices::DuplicateMachine(std::string_view id,
                                                                std::string_view newName) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->DuplicateMachine(id, newName);
}

base::Status MachineServices::SetDefaultMachine(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->SetDefaultMachine(id);
}

base::Result<vexoapi::MachineConfig> MachineServices::SetMachineUnits(std::string_view id,
                                                               std::string_view units) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->SetMachineUnits(id, units);
}

base::Result<vexoapi::MachineVerificationSubmission> MachineServices::SubmitMachineVerification(
    std::string_view machineID, const vexoapi::MachineVerificationSubmissionRequest& req) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  return store->SubmitMachineVerification(machineID, req);
}

base::Result<vexoapi::MachineVerificationListResponse> MachineServices::ListMachineVerifications(
    std::string_view machineID) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(machinesNotConfigured());
  }
  // The store answers with a plain list, not the response type, so its error has to be wrapped
  // again by hand here.
  auto list = store->ListMachineVerifications(machineID);
  if (!list) {
    return base::Fail(list.error());
  }
  vexoapi::MachineVerificationListResponse out;
  // The size is read before the list is moved out on the next line; after the move it would no
  // longer be reliable.
  out.Count = static_cast<std::int64_t>(list->size());
  out.Submissions = std::move(*list);
  return out;
}

// Goes to the engine and not to the shop store, and saves nothing itself. There is no Result
// around the reply: a failure to get a client travels in the reply's Err, so callers must look
// there.
vexoapi::RawEngineReply MachineServices::ImportMachineProfile(const Caller& caller, const std::string& rawQuery,
                                                       const std::string& contentType, const std::string& file) {
  auto c = stores_.engine().clientFor(caller);
  if (!c) {
    vexoapi::RawEngineReply reply;
    reply.Err = c.error();
    return reply;
  }
  return c->ImportMachineProfile(caller.ctx, rawQuery, contentType, file);
}

// Chooses among three sources. With no store it builds the built-in machine, with an id it looks
// up that machine, and with a blank id it takes the default: " m1 " is looked up as "m1", while "
// " becomes empty and gets the default machine.
base::Result<vexoapi::MachineConfig> MachineServices::ResolveMachineSnapshot(std::string_view machineID) {
  const std::string id(base::TrimSpace(machineID));
  auto store = stores_.ShopConfig();
  if (!store) {
    // Unlike the forwarders, a missing store is no failure here, so a session can still get a
    // machine; the requested id is passed along.
    return vexoapi::DefaultBuiltInMachineConfig(id);
  }
  if (!id.empty()) {
    // An unknown id stays an error: a session never silently changes machine.
    return store->GetMachine(id);
  }
  return store->DefaultMachine();
}

}  // namespace spindrake::app
