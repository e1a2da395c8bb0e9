#pragma once

// Programs handed out as one archive, written as it goes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip_stream.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::app {

// The entry name of a program: its own name, as valid UTF-8, with path and
// drive separators and control characters made "_", so that it unpacks as one
// file in the archive's folder; `fallback` when that leaves nothing, ".", or
// "..".
std::string programEntryName(std::string_view name, std::string_view fallback);

// The programs as entries in list order, then "HOWTO.md" when they are
// tiles, and the archive closed. A program without a usable name is
// "pack_stick_<position>.nc". An entry the archive cannot begin is left out
// and the rest go on; a failing sink stops the archive with its error.
base::Status writeGCodeArchive(const std::vector<vexoapi::GCodeFileDetail>& files, base::ZipStreamWriter& zip);
// The same archive as bytes in memory.
std::string gcodeArchiveBytes(const std::vector<vexoapi::GCodeFileDetail>& files);

}  // namespace spindrake::app
