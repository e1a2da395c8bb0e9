#pragma once
// ZIP archives through libzip: a reader over bytes in memory or a file, and a
// writer producing deflated archives with fixed timestamps, so the same input
// always gives the same bytes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::base {

struct ZipEntryInfo {
  std::string name;      // as stored (raw bytes, "/" separated by convention)
  uint64_t size = 0;     // uncompressed size the archive declares; not trusted
  bool isDir = false;
  bool isLinkOrSpecial = false;  // symbolic link, device, pipe or socket
  uint32_t mode = 0;     // Unix st_mode when the creator recorded one, else 0
  // The entry's modification time as libzip reads it (DOS time, read as
  // local time); unset when the archive carries none.
  std::optional<std::chrono::system_clock::time_point> modified{};
};

// Read-only view of one archive. Reads are serialised on an internal mutex,
// so one reader may be shared between threads; a sink given to Stream runs
// outside that lock.
class ZipReader {
 public:
  // `bytes` must outlive the reader: they are read in place.
  static Result<ZipReader> OpenBytes(std::string_view bytes);
  static Result<ZipReader> OpenFile(const std::filesystem::path& p);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // In archive order; index i is the argument of the *At calls.
  const std::vector<ZipEntryInfo>& Entries() const;

  // Index of the entry named `name` (the last one when the name repeats), or
  // an ErrNotExist error.
  Result<size_t> Find(std::string_view name) const;

  // The whole entry. Bytes are counted as they are decompressed, whatever size
  // the archive declares; more than `limit` fails.
  Result<std::string> ReadAll(std::string_view name, uint64_t limit = UINT64_MAX) const;
  Result<std::string> ReadAllAt(size_t index, uint64_t limit = UINT64_MAX) const;

  // The entry in chunks; an error from `sink` stops the read and is returned
  // unchanged.
  Status Stream(std::string_view name, const std::function<Status(std::string_view chunk)>& sink) const;
  Status StreamAt(size_t index, const std::function<Status(std::string_view chunk)>& sink) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A name ending in "/" is a directory entry (its data is ignored). `mode`
// holds permission bits; file type bits, when set, are recorded as given
// (S_IFLNK with the target as data makes a symbolic link entry). Without
// `modified` the entry carries 1980-01-01 00:00, the first DOS date; with it,
// that time in UTC (to the even second, clamped to the DOS years 1980-2107).
struct ZipWriteEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
  std::optional<std::chrono::system_clock::time_point> modified{};
};

// Deflated archive holding `entries` in the given order. Duplicate or empty
// names fail. The entries' data is read in place, and the archive is written
// straight into the returned string: neither is copied.
Result<std::string> WriteZipBytes(const std::vector<ZipWriteEntry>& entries);
// The same written to `out` through a temporary file, fsync and rename.
Status WriteZipFile(const std::filesystem::path& out, const std::vector<ZipWriteEntry>& entries);

}  // namespace spindrake::base
