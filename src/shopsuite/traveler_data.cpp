/*
 * Merges the job plan, cached packs and presets, an export manifest and the caller's overrides
 * into one ShopTravelerData for the PDF renderer. BuildShopTravelerData walks the plan's batches
 * once, looks up both caches under the key from ResolveBatchGroupID, then lays the manifest and
 * the overrides over the plan's values, so later steps win. Absent inputs leave defaults instead
 * of failing.
 */
#include "shopsuite/traveler_data.h"

#include <chrono>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_case.h"
#include "base/text_space.h"

namespace spindrake::shopsuite {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Consumable type and gas pressure, joined by a middle dot.
std::string presetNotes(const vexoapi::CutPreset& preset) {
  std::string notes = trimmed(preset.ConsumableType);
  // A pressure of 0 or less is left out. Type "Fine" with 65 gives both parts around the dot;
  // without a type the pressure stands alone.
  if (preset.GasPressure > 0) {
    std::string pressure = fmt::format("{:.0f} PSI", preset.GasPressure);
    notes = notes.empty() ? pressure : notes + " \u00b7 " + pressure;
  }
  return notes;
}

}  // namespace

std::string ResolveBatchGroupID(const BOMProfileBatch& batch) {
  // The order of Parts decides the key, so the caches must be filled with keys from this same
  // function.
  for (const auto& part : batch.Parts) {
    if (!blank(part.SolidID)) {
      return trimmed(part.SolidID);
    }
  }
  return trimmed(batch.BatchID);
}

TravelerSessionMeta NormalizeTravelerSessionMeta(const vexoapi::SessionDetailResponse* detail) {
  if (detail == nullptr) {
    return {"mm", ""};
  }
  const std::string units = base::ToLower(base::TrimSpace(detail->Units));
  const bool imperial = units == "in" || units == "inch" || units == "inches" || units == "imperial";
  return {imperial ? "in" : "mm", trimmed(detail->MachineName)};
}

ShopTravelerData BuildShopTravelerData(const ShopTravelerBuildInput& in) {
  ShopTravelerData out;
  out.ProcessID = in.ProcessID;
  out.MachineName = in.MachineName;
  out.WeightUnit = in.WeightUnit;
  out.LengthUnit = in.LengthUnit;
  out.Letterhead = in.Letterhead;
  out.Plan = in.Plan;

  if (in.Plan) {
    out.JobName = in.Plan->JobName;
    for (const auto& batch : in.Plan->Batches) {
      const std::string groupID = ResolveBatchGroupID(batch);
      ShopTravelerProfileNest nest;
      nest.BatchID = batch.BatchID;
      nest.ProfileKey = batch.ProfileKey;
      nest.DisplayLabel = batch.DisplayLabel;
      nest.Material = batch.Material;
      nest.ThicknessMm = batch.ThicknessMm;
      nest.FolderName = batch.ProfileKey;
      if (!groupID.empty()) {
        // A key may be present with a null pointer, hence the second test. Without a pack the nest
        // keeps no sticks, and the renderer then draws no page for it.
        if (auto it = in.PackByGroup.find(groupID); it != in.PackByGroup.end() && it->second) {
          nest.IsFlat = it->second->IsFlat;
          if (it->second->Sticks) {
            nest.Sticks = *it->second->Sticks;
          }
        }
      }
      for (const auto& part : batch.Parts) {
        if (part.PartCode && !blank(*part.PartCode)) {
          // When two part lines share a solid id, the later code replaces the earlier one.
          nest.PartCodeBySolidID[trimmed(part.SolidID)] = trimmed(*part.PartCode);
        }
      }
      out.Profiles.push_back(std::move(nest));

      // The nest is already stored, so skipping here drops only the consumables row and Profiles
      // keeps one entry per batch.
      if (groupID.empty()) {
        continue;
      }
      auto it = in.PresetByGroup.find(groupID);
      if (it == in.PresetByGroup.end() || !it->second) {
        continue;
      }
      const vexoapi::CutPreset& preset = *it->second;
      out.Consumables.push_back(ShopTravelerConsumableRow{
          .ProfileLabel = batch.DisplayLabel,
          .Material = batch.Material,
          .ThicknessMm = batch.ThicknessMm,
          .PresetName = preset.Name,
          .AmperageA = preset.Amperage,
          .CutSpeedMmMin = preset.FeedRate,
          .KerfMm = preset.KerfWidth,
          .PierceHeightMm = preset.PierceHeight,
          .CutHeightMm = preset.CutHeight,
          .Notes = presetNotes(preset),
      });
    }
  }

  if (in.Manifest != nullptr) {
    if (!blank(in.Manifest->JobName)) {
      out.JobName = in.Manifest->JobName;
    }
    out.GeneratedAtISO = in.Manifest->GeneratedAtISO;
    if (!in.Manifest->Files.empty()) {
      out.Files = in.Manifest->Files;
    }
    if (!in.Manifest->Warnings.empty()) {
      out.Warnings = in.Manifest->Warnings;
    }
  }
  // Runs after the manifest step so that the override wins.
  if (in.JobNameOverride && !blank(*in.JobNameOverride)) {
    out.JobName = trimmed(*in.JobNameOverride);
  }
  if (in.OperatorNotes && !blank(*in.OperatorNotes)) {
    // Appended after the manifest's warnings, so the notes print last and count in the heading:
    // two warnings plus notes show as 3.
    out.Warnings.push_back(BatchExportWarning{.Code = std::string(kWarnOperatorNotes),
                                              .Severity = std::string(kSeverityNote),
                                              .ProfileKey = std::string(kOperatorNotesProfileKey),
                                              .Message = trimmed(*in.OperatorNotes)});
  }
  if (blank(out.JobName)) {
    out.JobName = in.ProcessID;
  }
  // Documents carry UTC times, like quotes.
  if (blank(out.GeneratedAtISO)) {
    out.GeneratedAtISO = base::FormatRFC3339(std::chrono::system_clock::now());
  }
  return out;
}

}  // namespace spindrake::shopsuite
