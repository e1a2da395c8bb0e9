#pragma once
// The built-in Lua post-processor scripts the executable carries. For now
// the build compiles post_processors/*.lua into the program as byte arrays
// (cmake/embed_post_processors.cmake generates the definition of
// embeddedPostProcessorFiles); when the embedded asset archives arrive,
// only that definition changes: the store reads the scripts through this
// function alone.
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
