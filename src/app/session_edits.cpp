/*
 * Carries out edits of a session by wrapping each engine call in one shared sequence of cancel,
 * lock, call, snapshot and cache drop. Apart from Refused, which only cancels, the operations
 * describe their needs in a Step and pass a callable to editFor, or straight to edit when the
 * reply is not a Result. The callable runs at most once, with a client obtained for the caller.
 * Lookups that merely prepare a request, such as a machine's profile, happen before the sequence
 * starts, and their failures are recorded without stopping the edit.
 */
#include "app/session_edits.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "app/engine_clients.h"
#include "app/services.h"
#include "app/session_workflows.h"
#include "app/shop_suite_services.h"
#include "base/check.h"
#include "base/text_space.h"
#include "shopsuite/bom_reconcile.h"
#include "vexoapi/client.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::app {

namespace {

using base::Json;

constexpr std::string_view kPackTag = "handleUpdatePack.UpdateSettings";

// The trimmed text of the first of the machine keys holding a string that
// is not blank; empty when none does.
std::string machineIDOf(const vexoapi::SettingsMap& settings) {
  // The order decides which key wins: machine_id is tried before machineId. A blank or non-string
  // value does not end the search, so {"machine_id": "  ", "machineId": " m7 "} gives "m7".
  for (const char* key : {"machine_id", "machineId"}) {
    auto it = settings.find(key);
    if (it == settings.end()) {
      continue;
    }
    // A setting's value is a variant; get_if gives null when it holds something other than plain
    // JSON, and such an entry is passed over like a missing one.
    const Json* v = std::get_if<Json>(&it->second);
    if (v == nullptr || !v->is_string()) {
      continue;
    }
    std::string_view text = base::TrimSpace(v->get_ref<const std::string&>());
    if (!text.empty()) {
      return std::string(text);
    }
  }
  return {};
}

// The engine's settings reply with the session's solids merged in, when
// the detail has any and the reply is a JSON object; else the reply as is.
std::string withSolids(const base::Ctx& ctx, std::string reply, const vexoapi::VexoClient& client,
                       const std::string& id) {
  // The settings are already applied by now, so a failure to read the detail is not reported as a
  // failure of the edit: the caller gets the engine's reply without the solids.
  auto detail = client.GetProcessDetail(ctx, id);
  if (!detail || !detail->Solids || detail->Solids->empty()) {
    return reply;
  }
  auto obj = base::ParseJSON(reply);
  if (!obj || !obj->is_object()) {
    return reply;
  }
  // Converted before the object is touched, so a failed conversion still returns the original
  // text. On success the assignment replaces a "solids" entry the engine may have sent.
  auto solids = vexoapi::ToJSONValue(detail->Solids);
  if (!solids) {
    return reply;
  }
  (*obj)["solids"] = std::move(*solids);
  return base::DumpJSON(*obj);
}

}  // namespace

// Only references are kept, so the engine clients, services and workflows must outlive this
// object.
SessionEdits::SessionEdits(const Deps& deps)
    : engine_(deps.engine), services_(deps.services), sessions_(deps.sessions) {}

// The status returned tells only whether the call could be made. A call that ran and failed still
// gives success here; its own error has to travel out through what the callable captured, as
// editFor and ScalePart do.
base::Status SessionEdits::edit(const Caller& caller, const std::string& sessionID, const Step& step,
                                const std::function<bool(const vexoapi::VexoClient&)>& call) {
  // Comes before the client is looked up, so the pending run is cancelled even when the edit then
  // fails for want of a client.
  if (step.cancelsProgram) {
    sessions_.CancelPendingProgram(sessionID);
  }
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  // Held across the snapshot too, so that a batch export's switch of the
  // pack cannot come between the change and its snapshot.
  const std::shared_ptr<void> packLock = step.locksPack ? services_.sessionStore.LockSessionPack(sessionID) : nullptr;
  // True means the engine accepted the change. The callable must therefore return false on an
  // engine error, or a snapshot would be stored and the cached detail dropped for an edit that did
  // not happen.
  const bool changed = call(*client);
  // With kOnSuccess a refused call stores nothing; with kAlways the snapshot is stored even after
  // a failure, for calls that may have changed part of the session first; with kNever it is
  // skipped either way.
  if (step.save == Step::Save::kAlways || (changed && step.save == Step::Save::kOnSuccess)) {
    sessions_.SaveSnapshot(caller.ctx, &*client, sessionID, step.onlyIfChanged);
  }
  // A client may come without a detail cache, hence the null test.
  if (changed && client->detailCache) {
    // The detail kept of the session describes it as it was.
    client->detailCache->Forget(sessionID);
  }
  return {};
}

// Two layers of failure are folded into one Result: no client gives the error from edit(), while a
// call that ran gives its own value or error. The optional tells the two apart, and T need not be
// default constructible.
template <class T, class Call>
base::Result<T> SessionEdits::editFor(const Caller& caller, const std::string& sessionID, const Step& step,
                                      Call&& call) {
  std::optional<base::Result<T>> out;
  auto st = edit(caller, sessionID, step, [&](const vexoapi::VexoClient& client) {
    out.emplace(call(client));
    return out->has_value();
  });
  if (!out) {
    // The call is skipped only when the edit failed before it.
    SPINDRAKE_CHECK(!st.has_value());
    // Reached only without a client, so the engine was never asked.
    return base::Fail(st.error());
  }
  return std::move(*out);
}

// Needs no caller or engine client, since nothing is sent to the engine.
void SessionEdits::Refused(const std::string& sessionID) { sessions_.CancelPendingProgram(sessionID); }

// ---- The nesting pack.

base::Result<vexoapi::PackResponse> SessionEdits::UpdatePack(const Caller& caller, const std::string& sessionID,
                                                             std::int64_t stick,
                                                             const vexoapi::PackUpdateRequest& update) {
  // The settings call and the pack update share one step, so both run under the same pack lock and
  // one snapshot covers them. Only the pack update's result decides success: if the label setting
  // is accepted but the pack is refused, the edit counts as failed and no snapshot is stored.
  auto pack = editFor<vexoapi::PackResponse>(
      caller, sessionID, Step{.locksPack = true}, [&](const vexoapi::VexoClient& client) {
        // Tests whether a choice was made at all, not its value: an explicit false is sent to the
        // engine too, and only an absent choice skips the settings call.
        if (update.AutoScribePartLabels) {
          // Part labels are a session setting; a failure here leaves the
          // pack update to go on.
          vexoapi::SettingsMap settings{{"auto_scribe_part_labels", Json(*update.AutoScribePartLabels)},
                                        {"autoScribePartLabels", Json(*update.AutoScribePartLabels)}};
          // Works on the map in place, so it has to run before the settings are sent.
          services_.cutCharts.EnrichSettingsCutPresets(&settings);
          if (auto r = client.UpdateSettings(caller.ctx, sessionID, settings); !r) {
            services_.stores.recordError(kPackTag, r.error());
          }
        }
        return client.UpdatePack(caller.ctx, sessionID, stick, update);
      });
  // Echoes the choice that was requested rather than a value read back from the engine.
  if (pack && update.AutoScribePartLabels) {
    pack->AutoScribePartLabels = *update.AutoScribePartLabels;
  }
  return pack;
}

base::Result<vexoapi::PackResponse> SessionEdits::SelectMatchingPack(const Caller& caller,
                                                                     const std::string& sessionID,
                                                                     const std::string& solidID, std::int64_t stick) {
  return editFor<vexoapi::PackResponse>(caller, sessionID, Step{.locksPack = true},
                                        [&](const vexoapi::VexoClient& client) {
                                          return client.SelectMatchingPack(caller.ctx, sessionID, solidID, stick);
                                        });
}

base::Result<vexoapi::PackResponse> SessionEdits::ClearPack(const Caller& caller, const std::string& sessionID,
                                                            std::int64_t stick) {
  return editFor<vexoapi::PackResponse>(
      caller, sessionID, Step{.locksPack = true},
      [&](const vexoapi::VexoClient& client) { return client.ClearPack(caller.ctx, sessionID, stick); });
}

base::Result<vexoapi::PackResponse> SessionEdits::UpdatePackRemnant(const Caller& caller,
                                                                    const std::string& sessionID,
                                                                    const vexoapi::PackUpdateRequest& outlines) {
  // The same engine call as UpdatePack with the stick fixed at 0, but without its settings step: a
  // part-label choice in the outlines is not sent as a session setting from here.
  return editFor<vexoapi::PackResponse>(
      caller, sessionID, Step{.locksPack = true},
      [&](const vexoapi::VexoClient& client) { return client.UpdatePack(caller.ctx, sessionID, 0, outlines); });
}

// ---- Settings and machine.

base::Result<std::string> SessionEdits::UpdateSettings(const Caller& caller, const std::string& sessionID,
                                                       vexoapi::SettingsMap settings) {
  // Whichever key named the machine, the trimmed id ends up under machine_id: {"machineId": " m7
  // "} gains "machine_id": "m7" and keeps its own entry. When neither key names a machine, the
  // settings go on without a profile lookup.
  if (std::string machineID = machineIDOf(settings); !machineID.empty()) {
    settings["machine_id"] = Json(machineID);
    // A machine_config supplied by the caller wins; the shop's profile is resolved only when there
    // is none.
    if (!settings.contains("machine_config")) {
      if (auto cfg = services_.machines.ResolveMachineSnapshot(machineID)) {
        settings["machine_config"] = std::move(*cfg);
      } else {
        // An unresolved profile does not stop the update: the engine still receives the machine
        // id, just without a machine_config.
        services_.stores.recordError("settings:resolve_machine_snapshot", cfg.error());
      }
    }
  }
  // Done after the machine entries are settled, so the map handed over already holds the id and
  // any profile found.
  services_.cutCharts.EnrichSettingsCutPresets(&settings);
  auto reply = editFor<std::string>(caller, sessionID, Step{}, [&](const vexoapi::VexoClient& client) {
    return client.UpdateSettings(caller.ctx, sessionID, settings);
  });
  // A refused update returns its error here; solids are merged only into the reply of a successful
  // one.
  if (!reply) {
    return reply;
  }
  // The client used inside edit() does not leave it, so another is obtained for reading the
  // detail. That read comes after the edit's snapshot and cache drop.
  auto client = engine_.clientFor(caller);
  return withSolids(caller.ctx, std::move(*reply), *client, sessionID);
}

base::Result<vexoapi::SessionDetailResponse> SessionEdits::SetSessionMachine(const Caller& caller,
                                                                             const std::string& sessionID,
                                                                             const std::string& machineID) {
  // Stays empty when the profile cannot be resolved. The switch is still made, with the id alone,
  // and the error is only recorded.
  std::optional<vexoapi::MachineConfig> profile;
  if (auto cfg = services_.machines.ResolveMachineSnapshot(machineID)) {
    profile = std::move(*cfg);
  } else {
    services_.stores.recordError("session_machine:resolve_machine_snapshot", cfg.error());
  }
  return editFor<vexoapi::SessionDetailResponse>(
      caller, sessionID, Step{.cancelsProgram = false}, [&](const vexoapi::VexoClient& client) {
        // The pointer refers to the local profile, which outlives the call because editFor runs it
        // before returning; null tells the client there is no profile to send.
        return client.SetSessionMachine(caller.ctx, sessionID, machineID, profile ? &*profile : nullptr);
      });
}

// ---- Features, bends and the profile.

base::Result<vexoapi::FeatureUpdateResponse> SessionEdits::UpdateFeature(const Caller& caller,
                                                                         const std::string& sessionID,
                                                                         const std::string& featureID,
                                                                         const Patch& patch) {
  // A default Step cancels the pending program, takes no pack lock, and on success stores the
  // snapshot without asking whether it changed.
  return editFor<vexoapi::FeatureUpdateResponse>(caller, sessionID, Step{}, [&](const vexoapi::VexoClient& client) {
    return client.UpdateFeature(caller.ctx, sessionID, featureID, patch);
  });
}

base::Result<vexoapi::BatchFeatureUpdateResponse> SessionEdits::BatchUpdateFeatures(const Caller& caller,
                                                                                    const std::string& sessionID,
                                                                                    const Patch& patch) {
  return editFor<vexoapi::BatchFeatureUpdateResponse>(
      caller, sessionID, Step{},
      [&](const vexoapi::VexoClient& client) { return client.BatchUpdateFeatures(caller.ctx, sessionID, patch); });
}

base::Result<vexoapi::BendUpdateResponse> SessionEdits::UpdateBend(const Caller& caller, const std::string& sessionID,
                                                                   std::int64_t bendIndex, const Patch& patch) {
  // Only the cancellation is skipped; a successful bend edit still stores a snapshot and drops the
  // cached detail.
  return editFor<vexoapi::BendUpdateResponse>(
      caller, sessionID, Step{.cancelsProgram = false},
      [&](const vexoapi::VexoClient& client) { return client.UpdateBend(caller.ctx, sessionID, bendIndex, patch); });
}

base::Result<vexoapi::SessionDetailResponse> SessionEdits::UpdateBendMode(const Caller& caller,
                                                                          const std::string& sessionID,
                                                                          vexoapi::BendModeUpdateRequest change) {
  return editFor<vexoapi::SessionDetailResponse>(
      caller, sessionID, Step{.cancelsProgram = false}, [&](const vexoapi::VexoClient& client) {
        // Moving from the captured request is sound only because edit() runs the callable at most
        // once; a retry would send an emptied request. The change goes through the bend service,
        // which is lent this edit's client.
        return services_.bends.UpdateBendMode(caller.ctx, &client, sessionID, std::move(change));
      });
}

base::Result<vexoapi::SolidDetail> SessionEdits::UpdateProfile(const Caller& caller, const std::string& sessionID,
                                                               const std::string& solidID,
                                                               const std::string& profile) {
  return editFor<vexoapi::SolidDetail>(caller, sessionID, Step{}, [&](const vexoapi::VexoClient& client) {
    return client.UpdateProfile(caller.ctx, sessionID, solidID, profile);
  });
}

// ---- Scale, tube wrap and overlays.

vexoapi::RawEngineReply SessionEdits::ScalePart(const Caller& caller, const std::string& sessionID,
                                                const std::string& solidID, bool applyToAll, double scaleFactor) {
  // RawEngineReply carries its error in a field of its own rather than in a Result, so editFor
  // does not fit and its pattern is repeated by hand around edit().
  std::optional<vexoapi::RawEngineReply> reply;
  auto st = edit(caller, sessionID, Step{}, [&](const vexoapi::VexoClient& client) {
    reply = client.ScalePart(caller.ctx, sessionID, solidID, applyToAll, scaleFactor);
    // A reply with Err set counts as a refusal: no snapshot is stored and the cached detail stays,
    // yet the reply itself is still returned whole.
    return !reply->Err;
  });
  if (!reply) {
    SPINDRAKE_CHECK(!st.has_value());
    // Without a client there is no engine reply, so one is made up that holds only the error.
    return vexoapi::RawEngineReply{.Err = st.error()};
  }
  return std::move(*reply);
}

base::Result<vexoapi::SessionDetailResponse> SessionEdits::WrapToTube(const Caller& caller,
                                                                      const std::string& sessionID,
                                                                      const vexoapi::NullableMap<base::Json>& wrap) {
  return editFor<vexoapi::SessionDetailResponse>(
      caller, sessionID, Step{},
      [&](const vexoapi::VexoClient& client) { return client.WrapSessionToTube(caller.ctx, sessionID, wrap); });
}

base::Result<vexoapi::SessionDetailResponse> SessionEdits::ApplyTubeOverlay(
    const Caller& caller, const std::string& sessionID, const vexoapi::TubeOverlayRequest& overlay) {
  // Sent even when the wrap made earlier has a program pending: like the wrap itself, it cancels
  // that run first.
  return editFor<vexoapi::SessionDetailResponse>(
      caller, sessionID, Step{},
      [&](const vexoapi::VexoClient& client) { return client.ApplyTubeOverlay(caller.ctx, sessionID, overlay); });
}

base::Result<vexoapi::SessionDetailResponse> SessionEdits::ClearTubeOverlay(const Caller& caller,
                                                                            const std::string& sessionID,
                                                                            const std::string& solidID) {
  return editFor<vexoapi::SessionDetailResponse>(
      caller, sessionID, Step{},
      [&](const vexoapi::VexoClient& client) { return client.ClearTubeOverlay(caller.ctx, sessionID, solidID); });
}

// ---- BOM rows.

base::Result<BOMCSVApplyResult> SessionEdits::ApplyBOMCSV(const Caller& caller, const std::string& sessionID,
                                                          const std::vector<BOMCSVApplyRow>& rows, bool strict) {
  // One mapping row is enough: two rows of which one has kActionMap give true. With no such row,
  // or no rows at all, the pending program is left alone and no snapshot is stored, but the apply
  // below is still called.
  const bool changesPack =
      std::any_of(rows.begin(), rows.end(), [](const BOMCSVApplyRow& r) { return r.Action == shopsuite::kActionMap; });
  // The apply takes the pack lock itself, for its pack step alone. Quantities
  // and material reach the engine's session: its stored snapshot keeps them,
  // so that a session the engine evicts comes back with them (also when the
  // settings step failed after the pack took them).
  const Step step{.cancelsProgram = changesPack,
                  .save = changesPack ? Step::Save::kAlways : Step::Save::kNever,
                  .onlyIfChanged = true};
  return editFor<BOMCSVApplyResult>(caller, sessionID, step, [&](const vexoapi::VexoClient& client) {
    // Gets this edit's client, so the apply's engine calls and the snapshot that follows use the
    // same one.
    return services_.shopSuite.ApplyBOMCSV(caller.ctx, &client, sessionID, rows, strict);
  });
}

}  // namespace spindrake::app
