#pragma once
// The built-in Lua post-processor scripts the executable carries: the
// post_processors/*.lua files of the embedded data archive. The store reads
// the scripts through this function alone.
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shopconfig {

struct EmbeddedPostFile {
  std::string_view path;   // "post_processors/<name>.lua"
  std::string_view bytes;  // the file, byte for byte; lives for the process
};

// Every embedded file under post_processors/, in no particular order.
base::Result<std::vector<EmbeddedPostFile>> embeddedPostProcessorFiles();

}  // namespace spindrake::shopconfig
