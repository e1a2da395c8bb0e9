#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::base {

// Whole-file read. A missing file fails with class ErrNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes through a temporary file in the same directory, fsyncs it and
// renames it over `path`, so readers see the old or the new content only.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

}  // namespace spindrake::base
