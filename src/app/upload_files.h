#pragma once

// The files of an upload, whatever road they came by: their names, what
// kinds they are, several joined into one archive, whether the upload is a
// 2D drawing, and the bytes the 3D viewer loads. Bytes in, bytes out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spindrake::app {

// One file taken from the form, in memory.
struct uploadedFileEntry {
  std::string filename;  // last path element of the name the browser sent
  std::string data;
};

// The last element of a path with "/" or "\" as separators.
std::string lastPathElement(std::string_view name);
// From the last "." to the end, scanning back and stopping at a separator;
// empty when there is none. Not lower-cased.
std::string uploadExtension(std::string_view name);
// The name without its extension.
std::string uploadStem(std::string_view name);

// A refused upload: the status and the plain-text message.
struct UploadRefusal {
  int status = 400;
  std::string message;
};
template <class T>
using UploadResult = std::expected<T, UploadRefusal>;

inline constexpr std::string_view kMixedUploadMessage =
    "Cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same upload. Upload STEP "
    "files or SVG/DXF files separately.";

struct UploadKinds {
  int stepFiles = 0;
  int vectorFiles = 0;
  bool is2D() const { return vectorFiles > 0 && stepFiles == 0; }
};

// Counts STEP and vector files over the entries (archive entries included)
// and refuses what the upload may not hold, mixing and nothing usable
// included. Archive entries with unsafe names (absolute, a drive, "..", a
// NUL), links and archives declaring more than the unpack limit are refused
// here too, before anything is stored.
UploadResult<UploadKinds> classifyUploadEntries(const std::vector<uploadedFileEntry>& entries);

// An archive without ZIP64 ends at 4 GiB.
inline constexpr std::size_t kMaxJoinedArchiveBytes = 0xFFFFFFFFu;

struct JoinedUpload {
  std::string name;  // the upload name
  std::string data;  // the upload bytes
};

// One entry stays as it is; several are joined into one archive in memory,
// of at most `maxArchiveBytes`. Repeated names (letter case ignored) get
// "_2", "_3", ... before their extension, skipping names already taken, so
// no entry overwrites another. An entry the archive cannot begin, data it
// cannot take and a directory it cannot end each fail with their own message.
UploadResult<JoinedUpload> joinUploadEntries(std::vector<uploadedFileEntry> entries,
                                             std::size_t maxArchiveBytes = kMaxJoinedArchiveBytes);

// Whether the name alone makes a file a STEP model or a 2D drawing (".step",
// ".stp", ".dxf", ".svg", letter case ignored).
bool isModelFileName(std::string_view name);

// Whether an upload is a 2D drawing rather than a STEP model, by name, then
// by archive contents, then by the first kilobyte.
bool is2DVectorBytes(std::string_view name, std::string_view data);
// A ZIP archive by its name or its first four bytes.
bool looksLikeZip(std::string_view name, std::string_view data);

// What the 3D viewer loads: the first readable, non-empty STEP entry of an
// archive, else the upload itself.
std::string extractStepBytesFromUpload(std::string_view name, std::string_view data);
// The same, taking the upload: when it is what the viewer loads, it is
// moved, not copied.
std::string takeStepBytesFromUpload(std::string_view name, std::string data);
// The archive's first readable, non-empty STEP entry; none when the upload
// is no archive or holds none.
std::optional<std::string> stepEntryOfUpload(std::string_view name, std::string_view data);

// Faults the tests inject into steps that cannot fail on demand otherwise.
struct UploadFaultsForTest {
  bool openFails = false;
  bool readFails = false;
};
void setUploadFaultsForTest(UploadFaultsForTest faults);
// What setUploadFaultsForTest injected; nothing by default.
UploadFaultsForTest injectedUploadFaults();

}  // namespace spindrake::app
