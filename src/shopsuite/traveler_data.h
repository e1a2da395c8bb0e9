#pragma once
// The input of the shop traveler document: the job plan with, per profile
// batch, the nesting pack and cut preset the batch export saw, the G-code
// files of a finished export, and the shop's letterhead. Built in memory for
// one rendering; nothing here reads a file or calls the engine.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shopsuite/batch_export_archive.h"
#include "shopsuite/bom_aggregator.h"
#include "shopsuite/shop_rates.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"

namespace spindrake::shopsuite {

// The code, severity and profile key of the operator's notes among the
// traveler's warnings. "note" is a severity of its own beside "warning" and
// "error"; only the traveler carries it.
inline constexpr std::string_view kWarnOperatorNotes = "operator_notes";
inline constexpr std::string_view kSeverityNote = "note";
inline constexpr std::string_view kOperatorNotesProfileKey = "operator";

// The nesting of one profile group.
struct ShopTravelerProfileNest {
  std::string BatchID;
  std::string ProfileKey;
  std::string DisplayLabel;
  std::string Material;
  double ThicknessMm = 0;  // 0 when unknown
  bool IsFlat = false;     // a flat-sheet pack (2D) rather than sticks (1D)
  std::string FolderName;  // the profile key; not printed
  // Shared with the cached pack record and only read; empty when no pack is
  // known for the group.
  std::vector<vexoapi::PackStickDetail> Sticks;
  std::map<std::string, std::string> PartCodeBySolidID;
};

// One line of the consumables and plasma setup table.
struct ShopTravelerConsumableRow {
  std::string ProfileLabel;
  std::string Material;
  double ThicknessMm = 0;
  std::string PresetName;
  double AmperageA = 0;
  double CutSpeedMmMin = 0;
  double KerfMm = 0;
  double PierceHeightMm = 0;
  double CutHeightMm = 0;
  std::string Notes;  // consumable type and gas pressure
};

struct ShopTravelerData {
  std::string JobName;
  std::string ProcessID;
  std::string GeneratedAtISO;  // RFC 3339
  std::string MachineName;     // may be empty
  std::string WeightUnit;      // as the rate card states it; read case-insensitively
  std::string LengthUnit;      // "mm" or "in"
  ShopLetterhead Letterhead;
  std::shared_ptr<const BOMJobPlan> Plan;  // rendering requires it
  std::vector<ShopTravelerConsumableRow> Consumables;
  std::vector<ShopTravelerProfileNest> Profiles;  // one per plan batch, in plan order
  std::vector<BatchExportManifestFile> Files;     // empty for a standalone traveler
  std::vector<BatchExportWarning> Warnings;
};

using PackCache = std::map<std::string, std::shared_ptr<const vexoapi::PackResponse>>;
using PresetCache = std::map<std::string, std::shared_ptr<const vexoapi::CutPreset>>;

struct ShopTravelerBuildInput {
  std::string ProcessID;
  std::shared_ptr<const BOMJobPlan> Plan;  // may be absent
  // Keyed by ResolveBatchGroupID of each batch.
  PackCache PackByGroup;
  PresetCache PresetByGroup;
  const BatchExportManifest* Manifest = nullptr;  // absent for a standalone traveler
  ShopLetterhead Letterhead;
  std::string WeightUnit;
  std::string LengthUnit;
  std::string MachineName;
  std::optional<std::string> JobNameOverride;
  std::optional<std::string> OperatorNotes;
};

// Never fails. The job name is the first non-blank of: the override, the
// manifest's job name, the plan's, the process id.
ShopTravelerData BuildShopTravelerData(const ShopTravelerBuildInput& in);

// The pack profile group of a batch: the first non-blank solid id of its
// part lines, else its batch id (both trimmed; may be empty).
std::string ResolveBatchGroupID(const BOMProfileBatch& batch);

struct TravelerSessionMeta {
  std::string LengthUnit;   // "mm" or "in"
  std::string MachineName;  // may be empty
};

// "in" for the units "in", "inch", "inches" and "imperial" (any case,
// blanks around), else "mm"; without a detail "mm" and no machine.
TravelerSessionMeta NormalizeTravelerSessionMeta(const vexoapi::SessionDetailResponse* detail);

}  // namespace spindrake::shopsuite
