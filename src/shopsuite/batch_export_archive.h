#pragma once
// The whole-BOM batch export's archive: what the engine side reports after a
// pack switch and a pack generation, the production warnings drawn from it,
// the manifest "00_MANIFEST.json", the naming rules of folders, programs,
// root files and the archive, the download address and the job id. Nothing
// here keeps state or takes a lock.
//
// Every name these rules give is made of ASCII letters, digits, "-", "_" and
// at most one "." before a short extension, so no archive entry can hold a
// separator of its own, "..", or a control character.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "shopsuite/bom_aggregator.h"
#include "shopsuite/csv_bom.h"

namespace spindrake::shopsuite {

using SysTime = std::chrono::system_clock::time_point;

// Warning codes; the severities are the CSV reader's.
inline constexpr std::string_view kWarnUnplacedParts = "unplaced_parts";
inline constexpr std::string_view kWarnKeepOutCollision = "keepout_collision";
inline constexpr std::string_view kWarnMissingCutPreset = "missing_cut_preset";
inline constexpr std::string_view kWarnProfileFailed = "profile_failed";

// The manifest's own name; every other root file gets another one.
inline constexpr std::string_view kBatchManifestName = "00_MANIFEST.json";

using BatchExportWarningCode = std::string;

struct BatchExportWarning {
  BatchExportWarningCode Code;
  std::string Severity;
  std::string ProfileKey;
  std::string Message;
};

// The session's nesting pack after a read or a profile-group switch.
struct BatchPackState {
  std::string ActiveProfileGroupID;  // a solid id; empty when none
  bool IsValid = false;
  std::string ValidationError;
  std::int64_t UnplacedPartsCount = 0;
  std::int64_t KeepOutCollisionCount = 0;
  std::vector<std::string> KeepOutCollisionMessages;
  std::vector<std::string> CollisionWarnings;
  bool MissingCutPreset = false;
  std::string CutPresetMessage;
};

struct BatchGCodeFileRef {
  std::string Name;     // as the engine gives it
  std::string Content;  // empty: the job fetches it
};

// One pack G-code generation: one program per stick or sheet.
struct BatchGCodeResult {
  std::string GCodeID;
  std::vector<BatchGCodeFileRef> Files;
  std::int64_t KeepOutCollisionCount = 0;
  std::vector<std::string> KeepOutCollisionMessages;
  bool MissingCutPreset = false;
  std::string CutPresetMessage;
};

// A file for the archive's root; one with empty content is left out.
struct BatchExtraFile {
  std::string Filename;  // as its producer proposes it
  std::string Content;
};

// One program of the archive, made by the job.
struct zipArchiveEntry {
  std::string archivePath;  // folder "/" file name
  std::string profileKey;
  std::string displayLabel;
  std::string content;
  bool includeInMan = true;
};

struct BatchExportManifestFile {
  std::string Path;
  std::string ProfileKey;
  std::string DisplayLabel;
  std::string SHA256;
  std::int64_t Bytes = 0;
};

struct BatchExportManifestSummary {
  std::int64_t TotalProfiles = 0;
  std::int64_t CompletedProfiles = 0;
  std::int64_t FailedProfiles = 0;
  std::int64_t TotalFiles = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t TotalParts = 0;
  std::int64_t TotalQuantity = 0;
  std::int64_t TotalPierces = 0;
  double TotalCutLengthMm = 0;
  double TotalRuntimeSec = 0;
  double TotalGrossWeightKg = 0;
  double TotalNetWeightKg = 0;
};

struct BatchExportManifest {
  std::string SchemaVersion = "1.0";
  std::string JobName;
  std::string ProcessID;
  std::string GeneratedAtISO;
  std::vector<BatchExportManifestFile> Files;
  std::vector<BatchExportWarning> Warnings;
  BatchExportManifestSummary Summary;
};

// Names already given within one folder (or the root, or the set of
// folders), compared without letter case.
class UsedNames {
 public:
  bool Contains(std::string_view name) const;
  // stem + extension when free, else with "_2", "_3", ... before the
  // extension: the first free one. Records and returns it. The last suffix
  // given to each name is remembered (names are never released, so every
  // smaller one is still taken), so many equal names cost no more than
  // distinct ones.
  std::string Claim(std::string_view stem, std::string_view extension);

 private:
  std::unordered_set<std::string> names_;                   // lower-cased
  std::unordered_map<std::string, std::int64_t> lastSuffix_;  // by lower-cased stem + extension
};

// The manifest of a finished job: every program entry marked for it, with
// its SHA-256 and size, the warnings so far (an empty list when none), and
// the plan's totals (failed profiles included). `generatedAt` is written in
// UTC with whole seconds.
BatchExportManifest BuildBatchExportManifest(std::string_view jobName, std::string_view processID,
                                             SysTime generatedAt, const std::vector<zipArchiveEntry>& entries,
                                             const std::vector<BatchExportWarning>& warnings,
                                             const BOMJobPlan& plan, std::int64_t completedProfiles,
                                             std::int64_t failedProfiles);

// "00_MANIFEST.json" as written: two-space indent, keys in order, one line
// feed at the end.
base::Result<std::string> EncodeBatchManifest(const BatchExportManifest& manifest);

// The archive: the manifest, the root files (empty ones skipped, names made
// unique against the manifest's), then the programs in the given order, all
// deflated and stamped with `time`. The contents are moved into the archive
// writer rather than copied.
base::Result<std::string> assembleBatchZip(const BatchExportManifest& manifest, std::vector<zipArchiveEntry> entries,
                                           std::vector<BatchExtraFile> rootFiles, SysTime time);

std::vector<BatchExportWarning> detectPackWarnings(std::string_view profileKey, std::string_view displayLabel,
                                                   const std::optional<BatchPackState>& state);
std::vector<BatchExportWarning> detectGCodeWarnings(std::string_view profileKey, std::string_view displayLabel,
                                                    const std::optional<BatchGCodeResult>& result,
                                                    const std::vector<BatchExportWarning>& packWarnings);
std::string buildKeepOutMessage(std::string_view displayLabel, std::int64_t count,
                                const std::vector<std::string>& messages,
                                const std::vector<std::string>& collisionWarnings);

// The first non-blank of the batch's profile key, label and id; "profile".
std::string batchProfileKey(const BOMProfileBatch& batch);

// Archive names; each is recorded in `used`. Positions count from 0.
std::string FormatProfileFolderName(size_t position, std::string_view profileKey, UsedNames& used);
std::string SanitizeNCFilename(std::string_view name, size_t position, UsedNames& used);
std::string SanitizeRootFilename(std::string_view name, size_t position, UsedNames& used);
// The archive's download name: "<stem>_batch_gcode.zip".
std::string SanitizeZipFilename(std::string_view name);

// ASCII letters, digits and "-" kept, every other run one "_", "_" and "-"
// trimmed from both ends; cut to `maxLen` bytes when that is positive.
std::string sanitizeToken(std::string_view text, size_t maxLen);
// UsedNames::Claim; without a set, stem + extension as they are.
std::string deduplicateName(std::string_view stem, std::string_view extension, UsedNames* used);

// The download address. Both ids are escaped as path segments; a template
// that is not blank has its first two "%s" replaced by them, as plain text
// (never read as a format of its own).
std::string formatBatchDownloadURL(std::string_view urlTemplate, std::string_view processID, std::string_view jobID);
// "batch_" and 32 lower-case hexadecimal digits from the random source.
base::Result<std::string> generateBatchJobID();

}  // namespace spindrake::shopsuite
