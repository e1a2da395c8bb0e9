/*
 * Sorts uploaded files into STEP models and 2D drawings, packs several files into one ZIP, and
 * finds the STEP bytes inside an archive. Classification goes by extension and, for an archive, by
 * its entry list, without reading the entries' bytes. Joining consumes its entries and moves their
 * data into the archive writer's list. The remaining questions take one name and one block of
 * bytes, and look into an archive where the name or the first bytes suggest one. Apart from the
 * test faults, which a mutex guards, the functions share no changing state.
 */
#include "app/upload_files.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/zip.h"
#include "base/zip_stream.h"
#include "sessionmeta/bundles.h"

namespace spindrake::app {

namespace {

// Unsigned, to match the running total it is compared with. The same limit bounds the declared
// total of one archive and the bytes unpacked from one STEP entry.
constexpr auto kMaxUnpackedBytes = static_cast<std::uint64_t>(sessionmeta::kMaxExtractedBytes);

std::mutex faultsMu;
UploadFaultsForTest faults;  // guarded by faultsMu

}  // namespace

// Returns a copy taken under the lock, so the caller can read it while another thread sets new
// faults.
UploadFaultsForTest injectedUploadFaults() {
  std::lock_guard lock(faultsMu);
  return faults;
}

namespace {

std::string lower(std::string_view s) { return base::ToLowerASCII(s); }

bool isStepExt(std::string_view ext) { return ext == ".step" || ext == ".stp"; }
bool isVectorExt(std::string_view ext) { return ext == ".svg" || ext == ".dxf"; }
bool isCompanionExt(std::string_view ext) { return ext == ".csv" || ext == ".json"; }


// Archive entries no one meant to upload: folders, the Finder's resource
// forks and folder settings.
bool isSkippedArchiveEntry(const base::ZipEntryInfo& e) {
  if (e.isDir || e.name.ends_with('/')) {
    return true;
  }
  const std::string base = lastPathElement(e.name);
  return base.starts_with("._") || e.name.find("__MACOSX/") != std::string::npos || base == ".DS_Store";
}

// Names that would land outside the bundle when unpacked.
bool isUnsafeEntryName(std::string_view raw) {
  std::string name(raw);
  // Backslashes count as separators too, so "..\x.step" is caught by the same element test as
  // "../x.step".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('\0') != std::string::npos || name.starts_with("/") || (name.size() >= 2 && name[1] == ':')) {
    return true;
  }
  // Whole elements are compared, so "a..b.step" passes while "a/../b.step" is refused, even though
  // it would resolve to a place inside the bundle.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (elem == "..") {
      return true;
    }
    if (slash == std::string::npos) {
      return false;
    }
    start = slash + 1;
  }
}

UploadRefusal refuse(int status, std::string message) { return UploadRefusal{status, std::move(message)}; }

}  // namespace

std::string lastPathElement(std::string_view name) {
  auto at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// The dot belongs to the result: "part.v2.step" gives ".step". A dot in a folder name does not
// count, so "v1.0/part" gives nothing, and a name such as ".step" is all extension with an empty
// stem.
std::string uploadExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') {
      return {};
    }
    if (c == '.') {
      return std::string(name.substr(i - 1));
    }
  }
  return {};
}

std::string uploadStem(std::string_view name) {
  return std::string(name.substr(0, name.size() - uploadExtension(name).size()));
}

UploadResult<UploadKinds> classifyUploadEntries(const std::vector<uploadedFileEntry>& entries) {
  UploadKinds kinds;
  for (const auto& e : entries) {
    if (e.filename.starts_with("._") || e.filename == ".DS_Store") {
      continue;
    }
    const std::string ext = lower(uploadExtension(e.filename));
    if (isStepExt(ext)) {
      ++kinds.stepFiles;
      continue;
    }
    if (isVectorExt(ext)) {
      ++kinds.vectorFiles;
      continue;
    }
    // Accepted but not counted, so an upload of nothing but companion files fails the last check
    // below.
    if (isCompanionExt(ext)) {
      continue;
    }
    if (ext != ".zip") {
      return std::unexpected(refuse(400, "Unsupported file extension: " + ext));
    }
    auto zip = base::ZipReader::OpenBytes(e.data);
    if (!zip) {
      return std::unexpected(refuse(400, "Malformed zip archive"));
    }
    // The raw entry count is tested before the loop, so entries that would be skipped count
    // towards the limit as well.
    if (zip->Entries().size() > sessionmeta::kMaxArchiveEntries) {
      return std::unexpected(refuse(400, "Zip archive has more than " +
                                             std::to_string(sessionmeta::kMaxArchiveEntries) + " entries"));
    }
    int steps = 0;
    int vectors = 0;
    std::uint64_t declared = 0;
    for (const auto& entry : zip->Entries()) {
      if (isSkippedArchiveEntry(entry)) {
        continue;
      }
      if (isUnsafeEntryName(entry.name)) {
        return std::unexpected(refuse(400, "Unsafe file path in zip: " + entry.name));
      }
      if (entry.isLinkOrSpecial) {
        return std::unexpected(refuse(400, "Unsupported link or special file in zip: " + entry.name));
      }
      // Adds up the sizes the archive declares, starting from zero for each archive. Skipped
      // entries have already been passed over and add nothing.
      declared += entry.size;
      if (declared > kMaxUnpackedBytes) {
        return std::unexpected(refuse(400, "Zip archive is too large when unpacked"));
      }
      const std::string entryExt = lower(uploadExtension(entry.name));
      if (isStepExt(entryExt)) {
        ++steps;
      } else if (isVectorExt(entryExt)) {
        ++vectors;
      } else if (!isCompanionExt(entryExt)) {
        // A nested ".zip" ends here too, since archives are opened at the top level alone.
        return std::unexpected(refuse(400, "Unsupported file extension in zip: " + entryExt));
      }
    }
    // Catches mixing inside one archive. The same test after the loop catches mixing between
    // files, such as a STEP file beside an archive of drawings.
    if (steps > 0 && vectors > 0) {
      return std::unexpected(refuse(400, std::string(kMixedUploadMessage)));
    }
    kinds.stepFiles += steps;
    kinds.vectorFiles += vectors;
  }
  if (kinds.stepFiles > 0 && kinds.vectorFiles > 0) {
    return std::unexpected(refuse(400, std::string(kMixedUploadMessage)));
  }
  if (kinds.stepFiles == 0 && kinds.vectorFiles == 0) {
    return std::unexpected(refuse(400, "No valid CAD or vector files found in upload"));
  }
  return kinds;
}

// Needs at least one entry, because the naming below falls back on the first one. A single entry
// returns at once, without being wrapped in an archive or measured against the limit.
UploadResult<JoinedUpload> joinUploadEntries(std::vector<uploadedFileEntry> entries, std::size_t maxArchiveBytes) {
  if (entries.size() == 1) {
    return JoinedUpload{std::move(entries.front().filename), std::move(entries.front().data)};
  }
  std::vector<base::ZipWriteEntry> out;
  out.reserve(entries.size());
  std::map<std::string, int> seen;  // lower-cased name -> occurrences
  std::set<std::string> taken;      // lower-cased names written
  for (auto& e : entries) {
    std::string name = e.filename;
    const std::string key = lower(name);
    // `seen` counts the names as they came, `taken` holds the names as written. Both are needed: a
    // name arriving for the first time may already have been generated for an earlier file.
    const int n = ++seen[key];
    if (n >= 2 || taken.contains(key)) {
      // A generated name may itself be taken ("a.step", "a.step",
      // "a_2.step"); count on until it is free, so no entry is lost.
      const std::string stem = uploadStem(e.filename);
      const std::string ext = uploadExtension(e.filename);
      // For "a.step", "a.step", "a_2.step" the second becomes "a_2.step". The third has n = 1 but
      // finds its name taken, so it starts at 2 and becomes "a_2_2.step".
      for (int k = std::max(n, 2);; ++k) {
        name = fmt::format("{}_{}{}", stem, k, ext);
        if (!taken.contains(lower(name))) {
          break;
        }
      }
    }
    taken.insert(lower(name));
    out.push_back(base::ZipWriteEntry{std::move(name), std::move(e.data)});
  }
  std::string stem;
  // The first model names the archive, so "notes.csv" and "part.step" become "part.zip". The stem
  // stays empty when there is no model or the first one is called just ".step".
  for (const auto& e : out) {
    const std::string ext = lower(uploadExtension(e.name));
    if (isStepExt(ext) || isVectorExt(ext)) {
      stem = uploadStem(e.name);
      break;
    }
  }
  if (stem.empty()) {
    stem = uploadStem(out.front().name);
  }
  if (stem.empty()) {
    stem = "bundle";
  }
  // Each step of the archive answers with the message of its own failure.
  std::string zip;
  base::ZipStreamWriter writer([&](std::string_view bytes) -> base::Status {
    // Compares with the room left instead of adding the sizes, which could wrap. The subtraction
    // cannot go below zero, because nothing is appended beyond the limit.
    if (bytes.size() > maxArchiveBytes - zip.size()) {
      return base::Fail(base::Errorf("bundle archive over {} bytes", maxArchiveBytes));
    }
    zip.append(bytes);
    return {};
  });
  for (const auto& e : out) {
    if (!writer.CreateEntry(e.name)) {
      return std::unexpected(refuse(500, "Failed to create bundle archive"));
    }
    if (!writer.Write(e.data) || !writer.CloseEntry()) {
      return std::unexpected(refuse(500, "Failed to write bundle archive"));
    }
  }
  if (!writer.Close()) {
    return std::unexpected(refuse(500, "Failed to finalize bundle archive"));
  }
  return JoinedUpload{stem + ".zip", std::move(zip)};
}

bool looksLikeZip(std::string_view name, std::string_view data) {
  // The explicit length makes the comparison cover exactly four bytes. An archive that starts
  // otherwise is recognised by its ".zip" name alone.
  return lower(name).ends_with(".zip") || (data.size() >= 4 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4));
}

bool is2DVectorBytes(std::string_view name, std::string_view data) {
  if (!name.empty()) {
    const std::string ext = lower(uploadExtension(name));
    if (isVectorExt(ext)) {
      return true;
    }
    if (isStepExt(ext)) {
      return false;
    }
  }
  if (data.empty()) {
    return false;
  }
  // An archive with STEP files, or with both kinds, is not 2D. One that cannot be opened, or holds
  // neither kind, falls through to the text tests on its raw bytes.
  if (looksLikeZip(name, data)) {
    if (auto zip = base::ZipReader::OpenBytes(data)) {
      bool step = false;
      bool vector = false;
      for (const auto& e : zip->Entries()) {
        if (isSkippedArchiveEntry(e)) {
          continue;
        }
        const std::string ext = lower(uploadExtension(e.name));
        step = step || isStepExt(ext);
        vector = vector || isVectorExt(ext);
      }
      if (step || vector) {
        return vector && !step;
      }
    }
  }
  const std::string head = lower(data.substr(0, 1024));
  // Comes before the drawing tests, so a STEP file that happens to contain words like "section"
  // and "header" near its start is not taken for a DXF.
  if (head.find("iso-10303-21") != std::string::npos) {
    return false;
  }
  if (head.find("<svg") != std::string::npos) {
    return true;
  }
  // "section" alone is too common a word, so one of the DXF section names must appear with it. The
  // head is already lower-cased, so these words must be written in lower case.
  if (head.find("section") != std::string::npos) {
    for (std::string_view word : {"header", "entities", "tables", "blocks"}) {
      if (head.find(word) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

bool isModelFileName(std::string_view name) {
  const std::string ext = lower(uploadExtension(name));
  return isStepExt(ext) || isVectorExt(ext);
}

std::optional<std::string> stepEntryOfUpload(std::string_view name, std::string_view data) {
  if (!looksLikeZip(name, data)) {
    return std::nullopt;
  }
  auto zip = base::ZipReader::OpenBytes(data);
  if (!zip) {
    return std::nullopt;
  }
  const auto& entries = zip->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (isSkippedArchiveEntry(entries[i]) || !isStepExt(lower(uploadExtension(entries[i].name)))) {
      continue;
    }
    // Counted as it is unpacked, so an archive cannot claim small and
    // unpack huge.
    auto bytes = zip->ReadAllAt(i, kMaxUnpackedBytes);
    // A STEP entry that cannot be read, exceeds the limit or is empty does not end the search; the
    // next one is tried.
    if (bytes && !bytes->empty()) {
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

std::string extractStepBytesFromUpload(std::string_view name, std::string_view data) {
  auto entry = stepEntryOfUpload(name, data);
  return entry ? std::move(*entry) : std::string(data);
}

std::string takeStepBytesFromUpload(std::string_view name, std::string data) {
  auto entry = stepEntryOfUpload(name, data);
  // The search has finished with its view of `data` and returned bytes of its own, so the upload
  // can be moved out here.
  return entry ? std::move(*entry) : std::move(data);
}

// Replaces both flags together; passing a default-made value clears them.
void setUploadFaultsForTest(UploadFaultsForTest f) {
  std::lock_guard lock(faultsMu);
  faults = f;
}

}  // namespace spindrake::app
