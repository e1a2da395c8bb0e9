#pragma once

// Programs handed out as one archive.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::app {

// A ZIP of the programs in list order, then "HOWTO.md" when they are tiles.
// Entry names are safe, unique base names; a file without a usable name is
// "pack_stick_<position>.nc". Built whole before anything is sent, so an
// entry that cannot be written fails the archive instead of leaving it out.
base::Result<std::string> buildGCodeArchive(const std::vector<vexoapi::GCodeFileDetail>& files);

// Lets a test fail the writing of an entry by its name (an empty function
// removes the hook).
void setArchiveEntryFaultForTest(std::function<base::Status(std::string_view entryName)> hook);

}  // namespace spindrake::app
