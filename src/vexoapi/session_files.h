#pragma once

// Model files of new sessions: the digest of a file on disk, and model bytes
// held in memory written where the engine can open them by path.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "vexoapi/records_process.h"

namespace spindrake::vexoapi {

struct FileDigest {
  std::string sha256_hex;  // 64 lower-case hexadecimal digits
  std::int64_t size = 0;   // bytes read
};

base::Result<FileDigest> computeFileSHA256Hex(const std::string& path);

struct InlineCADFile {
  std::string path;
  std::string sha256_hex;
  std::int64_t size = 0;
  // The "spindrake-inline-*" directory made for it; empty when the request
  // named its own bundle directory.
  std::string created_dir;
};

// Writes req.InlineBytes (file mode 0600) into req.BundleDir (made with mode
// 0700 when missing) or into a new "spindrake-inline-*" directory (0700)
// under the system's temporary folder. The file name is the base name of
// OriginalFilename reduced to letters, digits, ".", "_" and "-";
// "upload.step" when nothing usable is left.
base::Result<InlineCADFile> writeInlineCADToTempFile(const ProcessCreateRequest& req);

// The name writeInlineCADToTempFile uses for `original_filename`.
std::string InlineCADFileName(const std::string& original_filename);

}  // namespace spindrake::vexoapi
