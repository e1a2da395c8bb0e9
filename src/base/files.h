#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace spindrake::base {

// Whole-file read. A missing file fails with class ErrNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path);
// The same for a file already open, read from where it stands; `path`
// names it in errors. The descriptor stays open.
Result<std::string> ReadOpenFile(int fd, const std::filesystem::path& path);
// Up to `count` bytes at `offset`: fewer at the end of the file.
Result<std::string> ReadFileAt(int fd, std::uint64_t offset, std::size_t count);

// An anonymous file in memory holding `bytes` (memfd), for bytes that are
// sent as a file is (sendfile); `name` shows in /proc only.
Result<UniqueFd> MemoryFile(const std::string& name, std::string_view bytes);

// The longest file name SafeFileName gives, in bytes: well inside the 255
// that file systems take, with room for a suffix such as "-2".
inline constexpr std::size_t kMaxSafeFileNameBytes = 200;

// A file name from outside made fit to use: valid UTF-8 (bad bytes become
// U+FFFD), control characters replaced by '_', and a name longer than
// `maxBytes` shortened on a character boundary, keeping its extension.
std::string SafeFileName(std::string_view name, std::size_t maxBytes = kMaxSafeFileNameBytes);

// Writes through a temporary file in the same directory, fsyncs it and
// renames it over `path`, so readers see the old or the new content only.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

}  // namespace spindrake::base
