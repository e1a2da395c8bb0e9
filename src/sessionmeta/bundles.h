#pragma once
// Records of the upload bundles on disk (one directory per upload, described
// by its bundle_meta.json) and of the stored engine snapshots.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::sessionmeta {

// The paths of one bundle's files. Every JSON key is left out when empty.
struct FilePaths {
  std::string StepPath{};                  // "step_path"
  std::string MarkingsPath{};              // "markings_path"
  std::vector<std::string> VectorPaths{};  // "vector_paths", sorted
  std::string BundleDir{};                 // "bundle_dir"
  std::string OriginalFilename{};          // "original_filename"
  int64_t SizeBytes = 0;                   // "size_bytes"

  // Trimmed, lexically cleaned paths; vector paths sorted, blanks dropped.
  FilePaths Normalize() const;
  // The STEP model, else the first vector drawing, else empty.
  std::string PrimaryFilePath() const;
  // No path at all (the name and size do not count).
  bool IsEmpty() const;
  // Whether the bundle's main files are still there.
  bool ExistsOnDisk() const;

  bool operator==(const FilePaths&) const = default;
};

// An upload already in a file of its own (a STEP, DXF or SVG file): the
// bundle takes the file over instead of writing the bytes again.
struct UploadFileSource {
  int64_t size = 0;
  std::string sha256;  // lower-case hex of the bytes
  std::string head;    // the first bytes, at least 4 when the file has them
  // Puts the bytes durably at `path`, a name not yet taken.
  std::function<base::Status(const std::string& path)> placeAt;
};

// One stored upload, as written to bundle_meta.json.
struct UploadedBundle {
  std::string FileID{};            // "file_id", a lower-case v4 UUID
  std::string OriginalFilename{};  // "original_filename"
  std::string SHA256{};            // "sha256", lower-case hex of the uploaded bytes
  int64_t SizeBytes = 0;           // "size_bytes"
  bool IsZipBundle = false;        // "is_zip_bundle"
  bool HasMarkings = false;        // "has_markings"
  bool Is2DVector = false;         // "is_2d_vector"
  bool IsSample = false;           // "is_sample"
  std::string UploadedAt{};        // "uploaded_at", RFC 3339 UTC
  FilePaths Paths{};               // "file_paths"
};

// A session's stored engine snapshot with its files and status.
struct StoredSessionSnapshot {
  std::string ProcessID{};         // "process_id"
  std::string FileID{};            // "file_id"
  FilePaths Paths{};               // "file_paths"
  std::string SnapshotJSON{};      // "snapshot_json", raw JSON text or empty
  std::string OriginalFilename{};  // "original_filename"
  std::string Status{};            // "status"
  bool IsSample = false;           // "is_sample"
  std::string CreatedAt{};         // "created_at"
  std::string LastAccessedAt{};    // "last_accessed_at"
};

// Compact JSON of the record, keys in field order, empty ones left out (the
// form kept in file_paths_json).
std::string MarshalFilePaths(const FilePaths& p);
// Decodes file_paths_json text; a value of the wrong type fails.
base::Result<FilePaths> UnmarshalFilePaths(std::string_view text);

// bundle_meta.json: two-blank indentation, no final line break.
std::string MarshalBundleMeta(const UploadedBundle& b);
base::Result<UploadedBundle> UnmarshalBundleMeta(std::string_view text);

// The most decompressed bytes one archive may produce in all (256 MiB).
inline constexpr int64_t kMaxExtractedBytes = 268435456;
// Entries an uploaded archive may hold (folders and skipped entries count):
// an assembly has dozens of files, and each entry costs a file on disk.
inline constexpr size_t kMaxArchiveEntries = 1000;

// Uploads refused for what they hold (empty, unsafe or unreadable archives,
// kinds the store does not take), told from faults of the store itself.
inline const base::ErrorClass ErrUploadRefused{"upload refused"};

// The error of GetSessionSnapshot for an unknown session.
inline const base::ErrorClass ErrNoRows{"sql: no rows in result set"};

}  // namespace spindrake::sessionmeta
