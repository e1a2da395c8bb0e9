#pragma once

// Parametric part generation, the steps both roads share: the request's
// output folder (always a fresh temporary folder of ours, never one a request
// names), the reply's content type, the download name and the archive of the
// files the engine exported into that folder.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_parametric.h"

namespace spindrake::vexoapi {

// The engine's list of exported files.
struct parametricExportManifest {
  bool ExportManifest = false;
  std::vector<std::string> Files;
  std::string ArchiveFilename;
};
const codec::RecordSpec<parametricExportManifest>& RecordSpecOf(const parametricExportManifest*);

inline constexpr std::string_view kDefaultParametricArchiveName = "parametric_2d_batch.zip";

// Removes a temporary export folder with everything in it when destroyed;
// a failed removal is logged.
class ParametricExportDir {
 public:
  explicit ParametricExportDir(std::string path) : path_(std::move(path)) {}
  ~ParametricExportDir();
  ParametricExportDir(const ParametricExportDir&) = delete;
  ParametricExportDir& operator=(const ParametricExportDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct PreparedParametricPayload {
  std::string payload;
  std::string output_dir;                        // empty unless export-only
  std::unique_ptr<ParametricExportDir> cleanup;  // absent unless export-only
};

// Export-only requests get a new temporary folder as "output_dir"; any other
// "output_dir" is removed. A body needing neither change is passed on byte
// for byte; a changed one is written again with sorted keys and every other
// value as received.
base::Result<PreparedParametricPayload> prepareParametricPayload(std::string_view body);

// "application/json" with any parameters, in any letter case.
bool isJSONContentType(std::string_view content_type);

// A plain file name: not empty, ".", "..", and free of "/", "\" and NUL.
bool isSafeManifestBasename(std::string_view name);

// The trimmed name when it is a safe base name without CR, LF or '"', else
// "parametric_2d_batch.zip".
std::string sanitizeParametricArchiveFilename(std::string_view name);

// "attachment; filename=<quoted sanitised name>".
std::string parametricAttachmentDisposition(std::string_view name);

// One listed file as an archive entry: a safe name of a regular file inside
// `folder`, never followed through a link.
base::Status appendManifestFileToZip(std::vector<base::ZipWriteEntry>& archive, const std::string& folder,
                                     const std::string& folder_prefix, std::string_view name);

// The listed files as one deflated ZIP in memory, in the listed order; the
// first bad entry fails the whole archive. A name listed again adds nothing.
base::Result<std::string> buildParametricExportZip(const std::string& folder, const std::vector<std::string>& names);

// The reply of a successful generation (body and content type as the engine
// sent them): an export manifest becomes the archive of its files, anything
// else is handed on with `disposition`.
base::Result<ParametricGenerateResponse> parametricReply(std::string body, std::string content_type,
                                                         std::string disposition, const std::string& output_dir);

namespace parametric_detail {
// The platform rules, selectable so both can be tested anywhere.
bool IsSafeManifestBasename(std::string_view name, bool windows_paths);
}  // namespace parametric_detail

}  // namespace spindrake::vexoapi
