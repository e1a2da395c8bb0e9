#include "server/sessions/examples.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/embedfs.h"
#include "base/files.h"

namespace spindrake::server {

namespace fs = std::filesystem;

namespace {

// A regular file's bytes; anything else (missing, a directory, unreadable)
// is no answer.
std::optional<std::string> readRegularFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) {
    return std::nullopt;
  }
  auto data = base::ReadFile(p);
  if (!data) {
    return std::nullopt;
  }
  return std::move(*data);
}

// Depth first, each directory's entries by name, as the examples are listed.
std::optional<std::string> walkFor(const fs::path& dir, std::string_view baseName, int depth) {
  if (depth > 32) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  for (const auto& e : entries) {
    std::error_code typeErr;
    // Links to directories are not followed, so the walk stays in the tree.
    if (e.is_directory(typeErr) && !e.is_symlink(typeErr)) {
      if (auto found = walkFor(e.path(), baseName, depth + 1)) {
        return found;
      }
      continue;
    }
    if (e.path().filename().native() != baseName) {
      continue;
    }
    if (auto data = readRegularFile(e.path())) {
      return data;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> findExampleFile(std::string_view dir, std::string_view name) {
  // Names are read with Windows' separators too, so "..\x" cannot climb out
  // where the application runs; a drive or stream prefix ("C:x") is refused.
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string clean = base::CleanSlashPath(slashed);
  auto notFound = [&] { return base::Fail(base::Errorf("sample file '{}' not found", clean)); };
  if (dir.empty() || clean.starts_with("/") || clean == "." || clean == ".." || clean.starts_with("../") ||
      clean.find(':') != std::string::npos || clean.find('\0') != std::string::npos) {
    return notFound();
  }
  const fs::path root(dir);
  for (const fs::path& candidate : {root / clean, root / "hss-o" / clean, root / "hss-r" / clean}) {
    if (auto data = readRegularFile(candidate)) {
      return std::move(*data);
    }
  }
  if (auto data = walkFor(root, clean, 0)) {
    return std::move(*data);
  }
  return notFound();
}

}  // namespace spindrake::server
