// Custom Lua post-processors: listed with the scripting
// documentation, checked by the engine before they are stored, kept from
// deletion while machines name them, and resolved to a script for G-code.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/app_stores.h"
#include "app/shop_config_services.h"
#include "app/shop_services.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {

namespace {

base::Error postsNotConfigured() { return base::Error(ErrShopConfigNotConfigured); }

// "<text>: <class text>", testing as the class.
base::Error classError(const base::ErrorClass& cls, const std::string& text) {
  // The class goes in beside the text, so callers can test for it and need not read the message.
  return base::Error(cls, fmt::format("{}: {}", text, cls.text));
}

// "<text>: post-processor validation error", testing as the validation class.
base::Error postValidationError(const std::string& text) {
  return base::Error(shopconfig::ErrValidation, text + ": post-processor validation error");
}

// A null pointer stands for a missing key. A value that is not a string, such as the number 7,
// counts as missing too, and blanks around an id are cut off.
std::string idFromValue(const base::Json* v) {
  if (v == nullptr || !v->is_string()) {
    return {};
  }
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// The order is the precedence, and both extractMachinePostProcessorID overloads follow it. A blank
// first key does not hide the second: " " under post_processor_id and "p1" under postProcessorId
// give "p1".
constexpr const char* kPostKeys[] = {"post_processor_id", "postProcessorId"};

// Shared by create and update. The local checks come first, then the engine's validation, and the
// store is written only after a valid verdict, so a refused script leaves it as it was.
base::Result<vexoapi::PostProcessorRecord> saveCustomPostProcessor(AppStores& stores, const Caller& caller,
                                                                   std::string_view pathID, std::string_view source,
                                                                   std::string_view bodyID, bool create) {
  auto store = stores.ShopConfig();
  if (!store) {
    return base::Fail(postsNotConfigured());
  }
  // Only one of the two ids is read: the body's when creating, the path's when updating. A blank
  // one is still allowed when creating, as the script's metadata may supply it later.
  std::string id(base::TrimSpace(create ? bodyID : pathID));
  // Refused here, before the engine spends a validation on it.
  if (!id.empty() && store->IsBuiltInPostProcessor(id)) {
    return base::Fail(classError(shopconfig::ErrBuiltInPostProcessor,
                                 fmt::format("built-in post-processor {} cannot be modified", base::Quote(id))));
  }
  if (!create) {
    if (id.empty()) {
      return base::Fail(postValidationError("post-processor id is required"));
    }
    // An update of an unknown id ends here with the store's own error, before the engine is asked.
    // When creating, an id already in use is left to the save call, which is told which case it
    // is.
    if (auto existing = store->GetPostProcessor(id); !existing) {
      return base::Fail(existing.error());
    }
  }
  auto c = stores.engine().clientFor(caller);
  if (!c) {
    return base::Fail(c.error());
  }
  const std::string src(source);
  auto verdict = c->ValidatePostProcessor(caller.ctx, src, "");
  // A failure here means the engine gave no verdict at all; a script it turned down arrives as a
  // verdict with Valid false.
  if (!verdict) {
    return base::Fail(verdict.error());
  }
  if (!verdict->Valid) {
    PostProcessorValidationError v;
    // The message takes just the first error, while the full list goes into ValidationErrors.
    v.Message = verdict->Errors.empty() ? "Lua post-processor validation failed" : verdict->Errors.front();
    v.ValidationErrors = verdict->Errors;
    v.Warnings = verdict->Warnings;
    return base::Fail(v.ToError());
  }
  vexoapi::LuaPostMetadata meta = vexoapi::LuaPostMetadataFromMap(verdict->Metadata);
  // Reached with an empty id only when creating, since an update without one has already returned.
  if (id.empty()) {
    id = std::string(base::TrimSpace(meta.ID));
  }
  if (id.empty()) {
    return base::Fail(postValidationError("post.id is required in Lua metadata or request payload"));
  }
  // Makes sure the metadata is not saved without an ID when the id came from the path or the body.
  if (meta.ID.empty()) {
    meta.ID = id;
  }
  return store->SaveCustomPostProcessor(id, source, create, meta);
}

}  // namespace

// Takes the first text that is there: the message, then the joined errors, then a fixed phrase. A
// blank message with errors "a" and "b" gives "a; b".
std::string PostProcessorValidationError::Text() const {
  if (!base::TrimSpace(Message).empty()) {
    return Message;
  }
  if (!ValidationErrors.empty()) {
    return fmt::format("{}", fmt::join(ValidationErrors, "; "));
  }
  return "post-processor validation failed";
}

base::Error PostProcessorValidationError::ToError() const {
  return base::Error::FromValue(*this, Text(), shopconfig::ErrValidation);
}

std::string PostProcessorConflictError::Text() const {
  return Message.empty() ? std::string("post-processor conflict") : Message;
}

// The refusal in DeletePostProcessor therefore tests as ErrPostProcessorExists.
base::Error PostProcessorConflictError::ToError() const {
  return base::Error::FromValue(*this, Text(), shopconfig::ErrPostProcessorExists);
}

std::string extractMachinePostProcessorID(const vexoapi::NullableMap<base::Json>& settings) {
  if (!settings) {
    return {};
  }
  for (const char* key : kPostKeys) {
    auto it = settings->find(key);
    // A key that is not found becomes a null pointer, so idFromValue treats missing and unusable
    // values alike.
    if (std::string id = idFromValue(it == settings->end() ? nullptr : &it->second); !id.empty()) {
      return id;
    }
  }
  return {};
}

std::string extractMachinePostProcessorID(const base::Json& settings) {
  // Settings that are not an object, JSON null included, simply name no post-processor.
  if (!settings.is_object()) {
    return {};
  }
  for (const char* key : kPostKeys) {
    auto it = settings.find(key);
    if (std::string id = idFromValue(it == settings.end() ? nullptr : &*it); !id.empty()) {
      return id;
    }
  }
  return {};
}

base::Result<vexoapi::PostProcessorListResponse> PostProcessorServices::ListPostProcessors() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(postsNotConfigured());
  }
  auto posts = store->ListPostProcessors();
  if (!posts) {
    return base::Fail(posts.error());
  }
  vexoapi::PostProcessorListResponse out;
  out.APIVersion = kPostProcessorAPIVersion;
  out.PostProcessors = std::move(*posts);
  out.Hooks = postProcessorHookDocs();
  out.CtxFields = postProcessorCtxFieldDocs();
  return out;
}

base::Result<vexoapi::PostProcessorRecord> PostProcessorServices::GetPostProcessor(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(postsNotConfigured());
  }
  return store->GetPostProcessor(id);
}

// Needs no shop store and saves nothing. A script the engine refuses is still a successful result
// here, whereas saving turns that verdict into an error.
base::Result<vexoapi::PostProcessorValidateResponse> PostProcessorServices::ValidatePostProcessor(const Caller& caller,
                                                                                     const std::string& source,
                                                                                     const std::string& units) {
  auto c = stores_.engine().clientFor(caller);
  if (!c) {
    return base::Fail(c.error());
  }
  return c->ValidatePostProcessor(caller.ctx, source, units);
}

base::Result<vexoapi::PostProcessorRecord> PostProcessorServices::CreatePostProcessor(const Caller& caller,
                                                                         std::string_view source,
                                                                         std::string_view bodyID) {
  return saveCustomPostProcessor(stores_, caller, "", source, bodyID, true);
}

// The path alone decides which script is replaced; bodyID is handed on but not read for an update.
base::Result<vexoapi::PostProcessorRecord> PostProcessorServices::UpdatePostProcessor(const Caller& caller,
                                                                         std::string_view pathID,
                                                                         std::string_view source,
                                                                         std::string_view bodyID) {
  return saveCustomPostProcessor(stores_, caller, pathID, source, bodyID, false);
}

base::Result<std::map<std::string, base::Json>> PostProcessorServices::DeletePostProcessor(std::string_view idArg,
                                                                                           bool force) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(postsNotConfigured());
  }
  const std::string id(base::TrimSpace(idArg));
  if (store->IsBuiltInPostProcessor(id)) {
    return base::Fail(classError(shopconfig::ErrBuiltInPostProcessor,
                                 fmt::format("built-in post-processor {} cannot be deleted", base::Quote(id))));
  }
  if (auto existing = store->GetPostProcessor(id); !existing) {
    return base::Fail(existing.error());
  }
  // Forcing skips only the search for machines that use the script; the built-in and existence
  // checks above still apply.
  if (!force) {
    auto machines = machines_.ListMachines();
    // If the machines can't be listed, the deletion is refused, as nobody could tell whether the
    // script is still in use.
    if (!machines) {
      stores_.recordError("post_processors:delete:list_machines", machines.error());
      return base::Fail(base::Wrapf(machines.error(), "failed to check referencing machines: {}"));
    }
    std::vector<std::string> names;
    for (const auto& m : machines->Machines.value_or(std::vector<vexoapi::MachineConfig>{})) {
      // Both ids are trimmed, so a machine holding " p1 " counts as using "p1"; upper and lower
      // case must match.
      if (extractMachinePostProcessorID(m.Advanced) == id) {
        std::string name(base::TrimSpace(m.Name));
        names.push_back(name.empty() ? m.ID : name);
      }
    }
    if (!names.empty()) {
      PostProcessorConflictError conflict;
      conflict.Message = fmt::format("Post-processor {} is still assigned to machine(s): {}", base::Quote(id),
                                     fmt::join(names, ", "));
      // Moved only after the message has been formatted from the names; the other way round it
      // would list no machines.
      conflict.ReferencingMachines = std::move(names);
      return base::Fail(conflict.ToError());
    }
  }
  if (auto st = store->DeleteCustomPostProcessor(id); !st) {
    return base::Fail(st.error());
  }
  return std::map<std::string, base::Json>{{"deleted", true}, {"id", id}};
}

// An empty CustomPost is a success meaning that no custom script applies. Only a custom id that
// can't be read gives an error.
base::Result<CustomPost> PostProcessorServices::ResolveCustomPostForGCode(std::string_view idArg) {
  const std::string id(base::TrimSpace(idArg));
  auto store = stores_.ShopConfig();
  if (id.empty() || !store || store->IsBuiltInPostProcessor(id)) {
    return CustomPost{};
  }
  auto post = store->GetPostProcessor(id);
  if (!post) {
    return base::Fail(post.error());
  }
  return CustomPost{post->ID, post->Source};
}

// Looks for an id in the session's settings first and in its machine's second, fetching the
// session only when the caller passed no detail.
base::Result<CustomPost> PostProcessorServices::ResolveCustomPostForSession(const base::Ctx& ctx,
                                                                         const vexoapi::VexoClient* client,
                                                                         std::string_view sessionID,
                                                                         const vexoapi::SessionDetailResponse* detail) {
  auto store = stores_.ShopConfig();
  // Most shops have no custom script: answer before asking the engine.
  if (!store || !store->HasCustomPostProcessors()) {
    return CustomPost{};
  }
  const vexoapi::VexoClient* c = client != nullptr ? client : stores_.engine().shared().get();
  // Declared out here because detail may point into it until the function ends.
  std::optional<vexoapi::SessionDetailResponse> fetched;
  const std::string trimmedID(base::TrimSpace(sessionID));
  if (detail == nullptr && c != nullptr && !trimmedID.empty()) {
    auto d = c->getProcessDetail(ctx, trimmedID, true);
    if (!d) {
      return base::Fail(base::Wrapf(d.error(), "failed to inspect session {} for custom post-processor: {}",
                                    std::string(sessionID)));
    }
    fetched = std::move(*d);
    detail = &*fetched;
  }
  if (detail != nullptr) {
    // An id in the session's settings settles the matter: even when it names a built-in, giving an
    // empty result, the machine is not consulted.
    if (std::string id = extractMachinePostProcessorID(detail->Settings); !id.empty()) {
      return ResolveCustomPostForGCode(id);
    }
  }
  // Stays empty when there is no detail or it names no machine, and the lookup then takes the
  // default machine.
  const std::string machineID = detail != nullptr ? std::string(base::TrimSpace(detail->MachineID)) : std::string();
  auto machine = machines_.ResolveMachineSnapshot(machineID);
  if (!machine) {
    // A session whose machine was deleted since falls back to the built-ins.
    if (!machineID.empty() && base::Is(machine.error(), shopconfig::ErrNotFound)) {
      return CustomPost{};
    }
    // Failing to find the default machine, where machineID is empty, ends up here as well and is
    // not treated as a fallback.
    return base::Fail(base::Wrapf(machine.error(), "failed to resolve machine for custom post-processor: {}"));
  }
  return ResolveCustomPostForGCode(extractMachinePostProcessorID(machine->Advanced));
}

}  // namespace spindrake::app
