/*
 * Runs the engine steps of a batch export and carries facts from one step to the next.
 * GetBOMJobPlan records each solid's material and thickness, SwitchPackProfileGroup uses them to
 * match a cut preset, and GeneratePackGCode sends that preset to the engine. The order is
 * therefore plan first, then a switch and a generation for each group. What the steps share is
 * guarded by mu_, which is not held during engine calls or callbacks. The hold on the session's
 * pack has its own mutex, begins in a switch and ends with the generation or ReleaseSessionPack.
 */
#include "app/batch_export_adapter.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/text_space.h"
#include "shopbridge/bom_builder.h"
#include "shopconfig/store.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::app {

namespace {

using shopsuite::BatchGCodeResult;
using shopsuite::BatchPackState;


// Lets a step stop before it does any work once its context has ended.
base::Status checkCtx(const base::Ctx& ctx) {
  if (auto err = ctx.Err()) {
    return base::Fail(*err);
  }
  return {};
}

// Not found comes in two forms: the configuration store's own error class, or an engine reply with
// status 404. Anything else, such as a 500, is a real failure and is reported instead.
bool isPresetNotFound(const base::Error& err) {
  if (base::Is(err, shopconfig::ErrNotFound)) {
    return true;
  }
  const auto* apiErr = base::As<vexoapi::APIError>(err);
  return apiErr != nullptr && apiErr->StatusCode == 404;
}

// The non-empty messages of a collision list, in order.
std::vector<std::string> collisionMessages(const std::vector<vexoapi::KeepOutCollisionDiagnostic>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    if (!c.Message.empty()) {
      out.push_back(c.Message);
    }
  }
  return out;
}

}  // namespace

BatchPackState MapPackResponseToBatchPackState(const vexoapi::PackResponse* pack) {
  BatchPackState state;
  if (pack == nullptr) {
    return state;
  }
  // The pack's own active id wins. Without one, the first profile that is active and has an id is
  // taken.
  if (pack->ActiveSolidID && !pack->ActiveSolidID->empty()) {
    state.ActiveProfileGroupID = *pack->ActiveSolidID;
  } else {
    for (const auto& group : pack->Profiles) {
      if (group.IsActive && !group.SolidID.empty()) {
        state.ActiveProfileGroupID = group.SolidID;
        break;
      }
    }
  }
  state.ValidationError = pack->Summary.ValidationError.value_or("");
  // Both must agree: a pack flagged valid that still carries a validation message counts as
  // invalid.
  state.IsValid = pack->Summary.IsValid && state.ValidationError.empty();
  state.UnplacedPartsCount = pack->Summary.StagedOverflowCount;
  // The summary's list is preferred, and the pack's own list stands in when the summary's is
  // absent or empty.
  if (pack->Summary.CollisionWarnings && !pack->Summary.CollisionWarnings->empty()) {
    state.CollisionWarnings = *pack->Summary.CollisionWarnings;
  } else if (pack->CollisionWarnings) {
    state.CollisionWarnings = *pack->CollisionWarnings;
  }
  // One list or the other is used, never both added together, so a collision present in both is
  // not counted twice.
  const auto& keepOut =
      pack->Summary.KeepOutCollisions.empty() ? pack->KeepOutCollisions : pack->Summary.KeepOutCollisions;
  // Counts every collision, while the messages skip empty ones: three collisions, one without
  // text, give a count of 3 and two messages.
  state.KeepOutCollisionCount = static_cast<std::int64_t>(keepOut.size());
  state.KeepOutCollisionMessages = collisionMessages(keepOut);
  return state;
}

BatchExportClientAdapter::BatchExportClientAdapter(const vexoapi::VexoClient* client,
                                                   const shopsuite::ManualBOMStore* manualStore, DiagFunc onDiagErr)
    : client_(client), manualStore_(manualStore), onDiagErr_(std::move(onDiagErr)) {}

void BatchExportClientAdapter::SetCustomPostResolver(CustomPostResolver resolver) {
  customPostResolver_ = std::move(resolver);
}

void BatchExportClientAdapter::SetCutPresetMatcher(CutPresetMatcher matcher) { cutPresetMatcher_ = std::move(matcher); }

void BatchExportClientAdapter::SetSessionPackLocker(SessionPackLocker locker) {
  sessionPackLocker_ = std::move(locker);
}

BatchExportClientAdapter::SessionMeta BatchExportClientAdapter::CachedSessionMeta() const {
  std::shared_lock lock(mu_);
  return {lengthUnit_, machineName_, hasSessionMeta_};
}

std::pair<shopsuite::PackCache, shopsuite::PresetCache> BatchExportClientAdapter::SnapshotCaches() const {
  // Both maps are copied under one lock, and a switch writes its pack and preset under one lock,
  // so a snapshot never shows half a switch. A group with a pack but no preset had none matched.
  std::shared_lock lock(mu_);
  return {packByGroup_, presetByGroup_};
}

void BatchExportClientAdapter::report(const std::string& tag, const base::Error& err) const {
  if (onDiagErr_) {
    onDiagErr_(tag, err);
    return;
  }
  base::Logf("{} failed: {}", tag, err.message());
}

void BatchExportClientAdapter::holdSessionPack(const std::string& processID) {
  if (!sessionPackLocker_) {
    return;
  }
  std::lock_guard lock(heldMu_);
  // The flag is tested and not the pointer, since a locker may return an empty holder. A second
  // switch before the generation keeps the first hold, as asking again could wait on the lock this
  // adapter already has.
  if (!holding_) {
    heldSessionPack_ = sessionPackLocker_(processID);
    holding_ = true;
  }
}

void BatchExportClientAdapter::ReleaseSessionPack() {
  // Declared outside the locked block so that the holder is destroyed after heldMu_ is released.
  // Calling this with nothing held does nothing.
  std::shared_ptr<void> held;
  {
    std::lock_guard lock(heldMu_);
    held = std::move(heldSessionPack_);
    holding_ = false;
  }
}

base::Result<std::optional<shopsuite::BOMJobPlan>> BatchExportClientAdapter::GetBOMJobPlan(
    const base::Ctx& ctx, const std::string& processID) {
  if (auto st = checkCtx(ctx); !st) {
    return base::Fail(st.error());
  }
  std::vector<shopsuite::ManualBOMLineItem> manual;
  if (manualStore_ != nullptr) {
    manual = manualStore_->Get(processID);
  }
  auto built = shopbridge::BuildSessionBOMJobPlanWithDetail(ctx, client_, processID, manual, "", "", onDiagErr_);
  if (!built) {
    return base::Fail(built.error());
  }
  const auto meta = shopsuite::NormalizeTravelerSessionMeta(built->Detail.get());
  {
    // Taken only after the plan was built, so a failed build leaves the earlier facts untouched
    // and readers see the new ones together.
    std::unique_lock lock(mu_);
    lengthUnit_ = meta.LengthUnit;
    machineName_ = meta.MachineName;
    hasSessionMeta_ = true;
    // The pack read while building the plan is kept for the next GetPackState, which saves one
    // engine call.
    planPack_ = std::move(built->Pack);
    planPackOf_ = processID;
    for (const auto& batch : built->Plan.Batches) {
      for (const auto& part : batch.Parts) {
        // Keys are trimmed here and again in SwitchPackProfileGroup, so " s1 " and "s1" meet.
        // Blank ids are skipped, and a solid listed in two batches keeps the later batch's values.
        if (std::string sid = base::TrimmedCopy(part.SolidID); !sid.empty()) {
          batchMeta_[sid] = BatchProfileMeta{batch.Material, batch.ThicknessMm};
        }
      }
    }
  }
  return std::move(built->Plan);
}

base::Result<std::optional<BatchPackState>> BatchExportClientAdapter::GetPackState(const base::Ctx& ctx,
                                                                                   const std::string& processID) {
  if (auto st = checkCtx(ctx); !st) {
    return base::Fail(st.error());
  }
  if (client_ == nullptr) {
    return base::Fail(ErrCAMClientNil);
  }
  {
    std::unique_lock lock(mu_);
    // Takes the kept pack out whichever session asks, so it answers one read at most. A read for
    // another session drops it and goes to the engine.
    std::optional<vexoapi::PackResponse> kept = std::exchange(planPack_, std::nullopt);
    if (kept && planPackOf_ == processID) {
      // kept is a local by now, so the mapping needs no lock.
      lock.unlock();
      return MapPackResponseToBatchPackState(&*kept);
    }
  }
  auto pack = client_->GetPack(ctx, processID, 0);
  if (!pack) {
    return base::Fail(pack.error());
  }
  return MapPackResponseToBatchPackState(&*pack);
}

base::Result<std::optional<BatchPackState>> BatchExportClientAdapter::SwitchPackProfileGroup(
    const base::Ctx& ctx, const std::string& processID, const std::string& groupID) {
  if (auto st = checkCtx(ctx); !st) {
    return base::Fail(st.error());
  }
  if (client_ == nullptr) {
    return base::Fail(ErrCAMClientNil);
  }
  // Taken before the engine is asked to switch, so the selected pack is still the one in place
  // when its G-code is generated. A failed switch keeps the hold until GeneratePackGCode or
  // ReleaseSessionPack ends it.
  holdSessionPack(processID);
  auto pack = client_->SelectMatchingPack(ctx, processID, groupID, 0);
  if (!pack) {
    return base::Fail(pack.error());
  }
  const std::string key = base::TrimmedCopy(groupID);
  BatchPackState state = MapPackResponseToBatchPackState(&*pack);

  // Copied out under the shared lock so that the matcher can run without it.
  std::optional<BatchProfileMeta> meta;
  std::shared_ptr<const vexoapi::CutPreset> matched;
  {
    std::shared_lock lock(mu_);
    if (auto it = batchMeta_.find(key); it != batchMeta_.end()) {
      meta = it->second;
    }
    // A group switched to again in the job (the way back to the starting
    // one) keeps the preset matched the first time.
    if (auto it = presetByGroup_.find(key); it != presetByGroup_.end()) {
      matched = it->second;
    }
  }
  // Matching needs a group known from the plan with a positive thickness. Otherwise the switch
  // goes on with no preset and no message about one.
  if (!matched && meta && meta->thicknessMm > 0) {
    // Material "Steel" at 3 mm gives "No cut-chart preset matched Steel (3.00 mm)".
    const std::string missing =
        fmt::format("No cut-chart preset matched {} ({:.2f} mm)", meta->material, meta->thicknessMm);
    const std::string tag = "batch_export:match_cut_preset " + key;
    if (cutPresetMatcher_) {
      // A not-found error marks the preset as missing in the state. Other errors are only
      // reported, because they do not tell whether a preset exists. The switch itself succeeds
      // either way.
      auto preset = cutPresetMatcher_(meta->material, meta->thicknessMm);
      if (preset) {
        if (preset->has_value()) {
          matched = std::make_shared<const vexoapi::CutPreset>(std::move(**preset));
        }
      } else if (isPresetNotFound(preset.error())) {
        state.MissingCutPreset = true;
        state.CutPresetMessage = missing;
      } else {
        report(tag, preset.error());
      }
    } else {
      state.MissingCutPreset = true;
      state.CutPresetMessage = missing;
      report(tag, base::Error("cut preset matcher is not configured"));
    }
  }

  // state was mapped from the pack earlier, so the pack can be moved now. As a shared constant
  // record it goes into snapshots without being copied.
  auto shared = std::make_shared<const vexoapi::PackResponse>(std::move(*pack));
  {
    std::unique_lock lock(mu_);
    packByGroup_[key] = std::move(shared);
    // Only a real match is stored, so a group without one is matched again at its next switch.
    if (matched) {
      presetByGroup_[key] = std::move(matched);
    }
  }
  return state;
}

// Builds the options from the preset stored by the switch and the custom post, then asks the
// engine once. The group id only selects the preset; the engine cuts whichever group is active in
// the pack.
base::Result<std::optional<BatchGCodeResult>> BatchExportClientAdapter::GeneratePackGCode(
    const base::Ctx& ctx, const std::string& processID, const std::string& groupID) {
  if (client_ == nullptr) {
    return base::Fail(ErrCAMClientNil);
  }
  // Whatever the outcome, the switch before this call is done with the pack.
  struct Release {
    BatchExportClientAdapter& self;
    ~Release() { self.ReleaseSessionPack(); }
  } release{*this};

  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = true;
  // The group's programs cut with the preset its traveler row shows; a
  // group without one cuts with the session's own values.
  std::shared_ptr<const vexoapi::CutPreset> preset;
  {
    std::shared_lock lock(mu_);
    if (auto it = presetByGroup_.find(base::TrimmedCopy(groupID)); it != presetByGroup_.end()) {
      preset = it->second;
    }
  }
  if (preset) {
    // A preset that cannot be encoded fails the generation, so the group is not cut with the
    // session's values by mistake.
    auto j = vexoapi::ToJSONValue(*preset);
    if (!j) {
      return base::Fail(base::Wrapf(j.error(), "cut preset of group {}: {}", groupID));
    }
    opts.ExtraOptions["cut_preset"] = std::move(*j);
  }
  if (customPostResolver_) {
    auto post = customPostResolver_(ctx, processID);
    // A failed lookup of the custom post stops here, before any G-code is made.
    if (!post) {
      return base::Fail(post.error());
    }
    opts.CustomPostID = post->ID;
    opts.CustomPostSource = post->Source;
  }
  auto reply = client_->GenerateGCodeWithOptions(ctx, processID, opts);
  if (!reply) {
    return base::Fail(reply.error());
  }
  BatchGCodeResult result;
  result.GCodeID = reply->GCodeID;
  // A reply may come without files. The list then stays empty, and the id is still returned for
  // fetching the text later.
  if (reply->Files) {
    for (const auto& file : *reply->Files) {
      result.Files.push_back({file.Name, file.GCode});
    }
  }
  result.KeepOutCollisionCount = static_cast<std::int64_t>(reply->KeepOutCollisions.size());
  result.KeepOutCollisionMessages = collisionMessages(reply->KeepOutCollisions);
  return result;
}

// Tries the sources in order: the named file in the record, a lone file, the record's own text,
// then the raw download.
base::Result<std::string> BatchExportClientAdapter::GetGCodeFile(const base::Ctx& ctx,
                                                                 const std::string& /*processID*/,
                                                                 const std::string& gcodeID,
                                                                 const std::string& fileName) {
  if (auto st = checkCtx(ctx); !st) {
    return base::Fail(st.error());
  }
  if (client_ == nullptr) {
    return base::Fail(ErrCAMClientNil);
  }
  auto record = client_->GetGCodeRecord(ctx, gcodeID);
  if (record) {
    const auto& files = record->Files ? *record->Files : std::vector<vexoapi::GCodeFileDetail>{};
    for (const auto& f : files) {
      if (f.Name == fileName && !f.GCode.empty()) {
        return f.GCode;
      }
    }
    // With several files, returning another one would hand over the wrong program, so a missing
    // name is an error and the raw text is not tried.
    if (files.size() > 1) {
      return base::Fail(
          base::Errorf("gcode file {} not found in multi-file record {}", base::Quote(fileName), gcodeID));
    }
    // A lone file is accepted under any name: asking for "a.nc" when the record holds only "b.nc"
    // returns b.nc's text.
    if (files.size() == 1 && !files[0].GCode.empty()) {
      return files[0].GCode;
    }
    if (!record->GCode.empty()) {
      return record->GCode;
    }
  }
  // Reached when the record could not be read or held no text.
  auto raw = client_->GetGCodeRaw(ctx, gcodeID);
  if (raw) {
    return std::move(*raw);
  }
  // When both requests fail, the record's error is returned because it came first. The raw error
  // is used only if the record was read but had no text.
  return base::Fail(record ? raw.error() : record.error());
}

}  // namespace spindrake::app
