#pragma once
// Keeping file paths that come from data on disk (stored rows, legacy files)
// inside the folder they belong to.
#include <string_view>

#include "sessionmeta/bundles.h"

namespace spindrake::sessionmeta {

// The paths of `p`, cleaned, keeping only those below `dir`; the bundle
// folder must lie strictly below it. The name and size are kept.
FilePaths KeepPathsWithin(const FilePaths& p, std::string_view dir);

}  // namespace spindrake::sessionmeta
