/*
 * Filters a set of file paths down to those inside one folder, dropping the others silently
 * instead of failing.
 */
#include "sessionmeta/path_guard.h"

#include <string>

#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

FilePaths KeepPathsWithin(const FilePaths& p, std::string_view dirArg) {
  const std::string dir = cleanPath(dirArg);
  FilePaths in = p.Normalize();
  auto inside = [&](const std::string& path) { return !path.empty() && isWithinDir(dir, path); };
  FilePaths out;
  out.OriginalFilename = in.OriginalFilename;
  out.SizeBytes = in.SizeBytes;
  if (inside(in.StepPath)) {
    out.StepPath = in.StepPath;
  }
  if (inside(in.MarkingsPath)) {
    out.MarkingsPath = in.MarkingsPath;
  }
  for (const auto& v : in.VectorPaths) {
    if (inside(v)) {
      out.VectorPaths.push_back(v);
    }
  }
  // The root itself is refused as a bundle folder, since it holds the bundles of other sessions
  // too.
  if (inside(in.BundleDir) && in.BundleDir != dir) {
    out.BundleDir = in.BundleDir;
  }
  return out;
}

}  // namespace spindrake::sessionmeta
