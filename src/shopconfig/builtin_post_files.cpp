#include "shopconfig/builtin_post_files.h"

#include <string>

#include "assets/assets.h"

namespace spindrake::shopconfig {

base::Result<std::vector<EmbeddedPostFile>> embeddedPostProcessorFiles() {
  // The views handed out point into these names and into the cached bytes of
  // EmbeddedDataFile, both kept for the process.
  static const base::Result<std::vector<std::string>> paths = [] {
    return assets::EmbeddedData().Glob("post_processors/*.lua");
  }();
  if (!paths) {
    return base::Fail(paths.error());
  }
  std::vector<EmbeddedPostFile> files;
  files.reserve(paths->size());
  for (const std::string& path : *paths) {
    if (assets::EmbeddedData().IsDir(path)) {
      continue;
    }
    auto bytes = assets::EmbeddedDataFile(path);
    if (!bytes) {
      return base::Fail(bytes.error());
    }
    files.push_back(EmbeddedPostFile{path, *bytes});
  }
  return files;
}

}  // namespace spindrake::shopconfig
