/*
 * Turns profile keys, file names and engine results into the pieces of one in-memory ZIP archive:
 * folder and file names, warnings, a manifest and the packed bytes. Names are reduced to a small
 * ASCII alphabet and then made unique through a UsedNames object, which the caller keeps across
 * all names that must not clash. BuildBatchExportManifest hashes the entries' contents, so it has
 * to run before those entries are moved into assembleBatchZip, which writes the manifest, the root
 * files and the entries in that order. Random, JSON and ZIP failures come back as error results.
 */
#include "shopsuite/batch_export_archive.h"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text_space.h"
#include "base/zip.h"
#include "shopsuite/batch_export_json.h"

namespace spindrake::shopsuite {

namespace {

// Underscore is left out on purpose: sanitizeToken treats it as a replaceable character, so
// existing underscores merge with their neighbours into a single "_".
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// With left false only the end is trimmed, which is enough after a cut, because the front was
// trimmed before it.
std::string_view trimTokenEdges(std::string_view s, bool left) {
  auto edge = [](char c) { return c == '_' || c == '-'; };
  while (left && !s.empty() && edge(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && edge(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The last path element of a name that may use either separator; "" for
// names that name no file (".", "..", only slashes, blank).
std::string baseName(std::string_view name) {
  // Both separators are unified first, so "jobs\a.nc" and "jobs/a.nc/" each give "a.nc". Dropping
  // the directories keeps a supplied path from steering where an archive entry lands.
  std::string s(base::TrimSpace(name));
  for (char& c : s) {
    if (c == '\\') {
      c = '/';
    }
  }
  // Without this a trailing slash would make the part after the last slash empty.
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  if (const size_t slash = s.rfind('/'); slash != std::string::npos) {
    s.erase(0, slash + 1);
  }
  if (s == "." || s == "..") {
    return "";
  }
  return s;
}

// Position of a last "." that is neither the first nor the last character.
std::optional<size_t> innerLastDot(std::string_view base) {
  const size_t dot = base.rfind('.');
  // ".nc" and "part." therefore count as having no extension, and the whole name goes on to become
  // the stem.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) {
    return std::nullopt;
  }
  return dot;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) {
      return true;
    }
  }
  return false;
}

BatchExportWarning warning(std::string_view code, std::string_view key, std::string message) {
  return BatchExportWarning{std::string(code), std::string(kSeverityWarning), std::string(key), std::move(message)};
}

// The engine's own text wins when it is not blank; otherwise a general sentence names the profile.
std::string presetMessage(std::string_view given, std::string_view label) {
  std::string_view msg = base::TrimSpace(given);
  if (!msg.empty()) {
    return std::string(msg);
  }
  return fmt::format("No matching cut-chart preset for {}; fallback parameters used", label);
}

// Looks at the code only and ignores the profile key, so the list passed in should belong to a
// single profile.
bool hasCode(const std::vector<BatchExportWarning>& ws, std::string_view code) {
  for (const BatchExportWarning& w : ws) {
    if (w.Code == code) {
      return true;
    }
  }
  return false;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      out.append(sep);
    }
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// Names are compared with ASCII case folded: "Part.nc" and "PART.NC" would overwrite each other
// when unpacked on a file system that ignores case.
bool UsedNames::Contains(std::string_view name) const { return names_.contains(base::ToLowerASCII(name)); }

// Returns the name itself if it is free, else the first free numbered form, and keeps the result
// taken. Three claims of "a" with ".nc" give "a.nc", "a_2.nc" and "a_3.nc". The spelling given is
// kept in the result; only the stored key is lowercase.
std::string UsedNames::Claim(std::string_view stem, std::string_view extension) {
  std::string name = fmt::format("{}{}", stem, extension);
  std::string key = base::ToLowerASCII(name);
  if (names_.insert(key).second) {
    return name;
  }
  // Remembers the last number handed out for this name, so many duplicates don't each search again
  // from 2. A new entry starts at 0, and the max below lifts the first try to 2.
  std::int64_t& last = lastSuffix_[key];
  for (std::int64_t n = std::max<std::int64_t>(last + 1, 2);; ++n) {
    std::string candidate = fmt::format("{}_{}{}", stem, n, extension);
    // The candidate is registered too, since it may already be taken as a plain name, and so that
    // a later claim of it moves on: "a_2.nc" would then become "a_2_2.nc".
    if (names_.insert(base::ToLowerASCII(candidate)).second) {
      last = n;
      return candidate;
    }
  }
}

// Keeps ASCII letters, digits and "-", turns each run of other bytes into one "_", then trims "_"
// and "-" from both ends. "RHS 40x40 / 2.5" becomes "RHS_40x40_2_5". A maxLen of 0 means no limit.
// The result can be empty, so callers supply a fallback.
std::string sanitizeToken(std::string_view text, size_t maxLen) {
  // Bytes rather than characters: every byte of a multi-byte character is
  // outside the kept set, and a run of them becomes one "_" either way.
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (const char c : text) {
    if (isTokenChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  std::string trimmed(trimTokenEdges(out, true));
  // The cut cannot split a character because only ASCII is left. It may expose a "_" or "-" at the
  // new end, which is trimmed again, so the result can be shorter than maxLen.
  if (maxLen > 0 && trimmed.size() > maxLen) {
    trimmed = std::string(trimTokenEdges(std::string_view(trimmed).substr(0, maxLen), false));
  }
  return trimmed;
}

// A null used skips the uniqueness check and records nothing.
std::string deduplicateName(std::string_view stem, std::string_view extension, UsedNames* used) {
  if (used == nullptr) {
    return fmt::format("{}{}", stem, extension);
  }
  return used->Claim(stem, extension);
}

// The position counts from zero and is shown from one with at least two digits: position 0 with
// key "RHS 40x40" gives "01_RHS_40x40", and a key with nothing usable at position 1 gives
// "02_profile".
std::string FormatProfileFolderName(size_t position, std::string_view profileKey, UsedNames& used) {
  std::string token = sanitizeToken(profileKey, 64);
  if (token.empty()) {
    token = "profile";
  }
  return deduplicateName(fmt::format("{:02}_{}", position + 1, token), "", &used);
}

// The result carries one of the listed extensions, lowercased. "Part.1.NC" gives "Part_1.nc",
// while the unlisted ending in "part.dxf" stays in the stem and gives "part_dxf.nc". A name with
// no usable stem at position 0 becomes "stick_01" plus its extension.
std::string SanitizeNCFilename(std::string_view name, size_t position, UsedNames& used) {
  const std::string base = baseName(name);
  std::string_view stemPart = base;
  std::string ext;
  if (const auto dot = innerLastDot(base)) {
    std::string candidate = base::ToLowerASCII(std::string_view(base).substr(*dot));
    if (oneOf(candidate, {".nc", ".ngc", ".cnc", ".tap", ".txt", ".gcode"})) {
      ext = std::move(candidate);
      stemPart = std::string_view(base).substr(0, *dot);
    }
  }
  std::string stem = sanitizeToken(stemPart, 80);
  if (stem.empty()) {
    stem = fmt::format("stick_{:02}", position + 1);
  }
  if (ext.empty()) {
    ext = ".nc";
  }
  return deduplicateName(stem, ext, &used);
}

// Unlike program names, root files keep whatever extension they have, lowercased, sanitized and
// cut to 10 characters: "Report.PDF" gives "Report.pdf". No extension is added when there is none.
std::string SanitizeRootFilename(std::string_view name, size_t position, UsedNames& used) {
  const std::string base = baseName(name);
  std::string_view stemPart = base;
  std::string ext;
  if (const auto dot = innerLastDot(base)) {
    std::string token = sanitizeToken(base::ToLowerASCII(std::string_view(base).substr(*dot + 1)), 10);
    // When nothing of the extension survives, the whole name is used as the stem.
    if (!token.empty()) {
      ext = "." + token;
      stemPart = std::string_view(base).substr(0, *dot);
    }
  }
  std::string stem = sanitizeToken(stemPart, 80);
  if (stem.empty()) {
    stem = fmt::format("attachment_{:02}", position + 1);
  }
  return deduplicateName(stem, ext, &used);
}

// Only the listed extensions are removed, so "Frame.step" gives "Frame_batch_gcode.zip" while a
// dot within a title survives as "_": "Rev 1.2" gives "Rev_1_2_batch_gcode.zip".
std::string SanitizeZipFilename(std::string_view name) {
  const std::string base = baseName(name);
  std::string_view rest = base;
  if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) {
    const std::string ext = base::ToLowerASCII(rest.substr(dot));
    if (oneOf(ext, {".nc", ".dxf", ".igs", ".iges", ".stp", ".step", ".svg", ".zip"})) {
      rest = rest.substr(0, dot);
    }
  }
  std::string stem = sanitizeToken(rest, 64);
  if (stem.empty()) {
    stem = "bom_job";
  }
  return stem + "_batch_gcode.zip";
}

// Takes the first field that is not blank, so the returned key is never empty.
std::string batchProfileKey(const BOMProfileBatch& batch) {
  for (const std::string* s : {&batch.ProfileKey, &batch.DisplayLabel, &batch.BatchID}) {
    if (std::string_view t = base::TrimSpace(*s); !t.empty()) {
      return std::string(t);
    }
  }
  return "profile";
}

// The template is scanned by hand rather than used as a format string, so other "%" sequences are
// copied as they are. The first "%s" takes the process id and the second the job id; further ones
// stay literal. Inserted ids are not scanned again, and both are path-escaped so that a "/" in an
// id cannot add a path segment.
std::string formatBatchDownloadURL(std::string_view urlTemplate, std::string_view processID, std::string_view jobID) {
  const std::string ids[2] = {base::PathEscape(processID), base::PathEscape(jobID)};
  if (base::TrimSpace(urlTemplate).empty()) {
    return fmt::format("/api/process/{}/bom/batch-export/{}/download", ids[0], ids[1]);
  }
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < urlTemplate.size()) {
    if (next < 2 && urlTemplate.compare(i, 2, "%s") == 0) {
      out.append(ids[next++]);
      i += 2;
    } else {
      out.push_back(urlTemplate[i++]);
    }
  }
  return out;
}

// A failure to get random bytes is returned as an error; no weaker id is substituted.
base::Result<std::string> generateBatchJobID() {
  auto hex = base::RandomHex(16);
  if (!hex) {
    return base::Fail(hex.error());
  }
  return "batch_" + *hex;
}

// Picks the most specific text available: keep-out messages, then collision warnings, then the
// bare count. The count is left out whenever texts are listed.
std::string buildKeepOutMessage(std::string_view displayLabel, std::int64_t count,
                                const std::vector<std::string>& messages,
                                const std::vector<std::string>& collisionWarnings) {
  if (!messages.empty()) {
    return fmt::format("Keep-out collision in {}: {}", displayLabel, join(messages, "; "));
  }
  if (!collisionWarnings.empty()) {
    return fmt::format("Keep-out collision in {}: {}", displayLabel, join(collisionWarnings, "; "));
  }
  if (count <= 0) {
    return fmt::format("Keep-out collision detected in {}", displayLabel);
  }
  return fmt::format("{} keep-out collision(s) detected in {}", count, displayLabel);
}

// Yields at most one warning per code, in the order unplaced parts, keep-out collision, missing
// preset. An absent state yields none.
std::vector<BatchExportWarning> detectPackWarnings(std::string_view profileKey, std::string_view displayLabel,
                                                   const std::optional<BatchPackState>& state) {
  std::vector<BatchExportWarning> out;
  if (!state) {
    return out;
  }
  if (state->UnplacedPartsCount > 0) {
    std::string msg = fmt::format("{} part(s) unplaced in {}", state->UnplacedPartsCount, displayLabel);
    if (std::string_view v = base::TrimSpace(state->ValidationError); !v.empty()) {
      msg = fmt::format("{} ({})", msg, v);
    }
    out.push_back(warning(kWarnUnplacedParts, profileKey, std::move(msg)));
  }
  // Any one of the three signals is enough, since the engine may send messages without a count.
  if (state->KeepOutCollisionCount > 0 || !state->KeepOutCollisionMessages.empty() ||
      !state->CollisionWarnings.empty()) {
    out.push_back(warning(kWarnKeepOutCollision, profileKey,
                          buildKeepOutMessage(displayLabel, state->KeepOutCollisionCount,
                                              state->KeepOutCollisionMessages, state->CollisionWarnings)));
  }
  if (state->MissingCutPreset) {
    out.push_back(warning(kWarnMissingCutPreset, profileKey, presetMessage(state->CutPresetMessage, displayLabel)));
  }
  return out;
}

// Reports only what the pack check has not already reported, so one collision seen at both stages
// gives one warning. packWarnings must hold this profile's warnings alone: a list for the whole
// job would let one profile's warning hide another's.
std::vector<BatchExportWarning> detectGCodeWarnings(std::string_view profileKey, std::string_view displayLabel,
                                                    const std::optional<BatchGCodeResult>& result,
                                                    const std::vector<BatchExportWarning>& packWarnings) {
  std::vector<BatchExportWarning> out;
  if (!result) {
    return out;
  }
  if ((result->KeepOutCollisionCount > 0 || !result->KeepOutCollisionMessages.empty()) &&
      !hasCode(packWarnings, kWarnKeepOutCollision)) {
    out.push_back(warning(kWarnKeepOutCollision, profileKey,
                          buildKeepOutMessage(displayLabel, result->KeepOutCollisionCount,
                                              result->KeepOutCollisionMessages, {})));
  }
  if (result->MissingCutPreset && !hasCode(packWarnings, kWarnMissingCutPreset)) {
    out.push_back(warning(kWarnMissingCutPreset, profileKey, presetMessage(result->CutPresetMessage, displayLabel)));
  }
  return out;
}

// File figures come from the entries, but part, weight and runtime totals come from the plan, so
// they also cover profiles that failed and have no files here.
BatchExportManifest BuildBatchExportManifest(std::string_view jobName, std::string_view processID,
                                             SysTime generatedAt, const std::vector<zipArchiveEntry>& entries,
                                             const std::vector<BatchExportWarning>& warnings,
                                             const BOMJobPlan& plan, std::int64_t completedProfiles,
                                             std::int64_t failedProfiles) {
  BatchExportManifest m;
  m.JobName = std::string(jobName);
  m.ProcessID = std::string(processID);
  m.GeneratedAtISO = base::FormatRFC3339(generatedAt);
  m.Warnings = warnings;
  BatchExportManifestSummary& s = m.Summary;
  for (const zipArchiveEntry& e : entries) {
    // Entries not flagged for the manifest are left out of the file list and out of TotalFiles and
    // TotalBytes, though assembleBatchZip still writes them.
    if (!e.includeInMan) {
      continue;
    }
    const auto bytes = static_cast<std::int64_t>(e.content.size());
    // Hash and size are those of the uncompressed content, so an unpacked file can be checked
    // against them.
    m.Files.push_back(BatchExportManifestFile{e.archivePath, e.profileKey, e.displayLabel,
                                              base::SHA256Hex(e.content), bytes});
    s.TotalBytes += bytes;
  }
  s.TotalProfiles = static_cast<std::int64_t>(plan.Batches.size());
  s.CompletedProfiles = completedProfiles;
  s.FailedProfiles = failedProfiles;
  s.TotalFiles = static_cast<std::int64_t>(m.Files.size());
  s.TotalParts = plan.TotalParts;
  s.TotalQuantity = plan.TotalQuantity;
  s.TotalPierces = plan.TotalPierces;
  s.TotalCutLengthMm = plan.TotalCutLengthMm;
  s.TotalRuntimeSec = plan.TotalRuntimeSec;
  s.TotalGrossWeightKg = plan.TotalGrossWeightKg;
  s.TotalNetWeightKg = plan.TotalNetWeightKg;
  return m;
}

base::Result<std::string> EncodeBatchManifest(const BatchExportManifest& manifest) {
  auto compact = vexoapi::MarshalJSON(manifest);
  if (!compact) {
    return base::Fail(base::Wrapf(compact.error(), "marshal {}: {}", kBatchManifestName));
  }
  std::string text = base::IndentJSON(*compact, "  ");
  text.push_back('\n');
  return text;
}

// Entry paths are written as given and must already be unique; only root files are renamed here.
// Every member gets the same timestamp.
base::Result<std::string> assembleBatchZip(const BatchExportManifest& manifest, std::vector<zipArchiveEntry> entries,
                                           std::vector<BatchExtraFile> rootFiles, SysTime time) {
  auto manifestText = EncodeBatchManifest(manifest);
  if (!manifestText) {
    return base::Fail(manifestText.error());
  }
  std::vector<base::ZipWriteEntry> zipEntries;
  zipEntries.reserve(1 + rootFiles.size() + entries.size());
  zipEntries.push_back(base::ZipWriteEntry{std::string(kBatchManifestName), std::move(*manifestText), 0644, time});
  UsedNames rootNames;
  // Claimed before any root file, so that an attachment with the manifest's name gets a number
  // instead of a second member under that name.
  rootNames.Claim(base::ToLowerASCII(kBatchManifestName), "");
  // A root file named like a profile folder could not be unpacked beside it.
  for (const zipArchiveEntry& e : entries) {
    if (const size_t slash = e.archivePath.find('/'); slash != std::string::npos) {
      const std::string_view folder = std::string_view(e.archivePath).substr(0, slash);
      // Several programs share a folder. Claiming it again for each would register "01_x_2",
      // "01_x_3" and so on, and needlessly block those names for root files.
      if (!rootNames.Contains(folder)) {
        rootNames.Claim(folder, "");
      }
    }
  }
  for (size_t i = 0; i < rootFiles.size(); ++i) {
    // Empty files are skipped but still use up their index: if the first file is empty and the
    // second has no usable name, the second becomes "attachment_02".
    if (rootFiles[i].Content.empty()) {
      continue;
    }
    zipEntries.push_back(base::ZipWriteEntry{SanitizeRootFilename(rootFiles[i].Filename, i, rootNames),
                                             std::move(rootFiles[i].Content), 0644, time});
  }
  for (zipArchiveEntry& e : entries) {
    zipEntries.push_back(base::ZipWriteEntry{std::move(e.archivePath), std::move(e.content), 0644, time});
  }
  entries.clear();
  rootFiles.clear();
  auto bytes = base::WriteZipBytes(zipEntries);
  if (!bytes) {
    return base::Fail(base::Wrapf(bytes.error(), "finalize zip archive: {}"));
  }
  return bytes;
}

}  // namespace spindrake::shopsuite
