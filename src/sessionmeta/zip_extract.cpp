// Unpacking an uploaded ZIP archive into a bundle. The archive is read from
// the upload's bytes in memory; entries are streamed to disk in chunks, and
// the decompressed total is counted as it is read, whatever sizes the
// archive declares.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gofmt.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/zip.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

using base::Error;
using base::Fail;
using base::Quote;
using base::Wrapf;

namespace {

std::string slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

using Fd = base::UniqueFd;

// The entry's path with every element fit to be a file name (valid UTF-8,
// not too long): the names go to disk and, as paths, to the engine.
std::string safeEntryPath(std::string_view name) {
  const std::string s = slashed(name);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    const std::string_view elem = std::string_view(s).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                 : slash - start);
    out += base::SafeFileName(elem);
    if (slash == std::string::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

Status writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::string(std::strerror(errno)));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Every file and folder just written under `dir`, flushed in one call.
Status syncFileSystemOf(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) {
    return Fail(base::Errorf("sync {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

}  // namespace

bool isIgnoredArchiveEntry(std::string_view nameArg) {
  std::string name = slashed(nameArg);
  size_t start = 0;
  std::string_view last;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (elem == "__MACOSX") {
      return true;
    }
    last = elem;
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return last.starts_with(".");
}

Status validateZipEntryPath(std::string_view nameArg) {
  std::string name = slashed(nameArg);
  if (name.starts_with("/")) {
    return Fail(refused(base::Errorf("zip entry {} uses absolute path (zip-slip rejected)", Quote(nameArg))));
  }
  if (name.size() >= 2 && name[1] == ':') {
    return Fail(refused(base::Errorf("zip entry {} uses drive path (zip-slip rejected)", Quote(nameArg))));
  }
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (elem == "..") {
      return Fail(refused(base::Errorf("zip entry {} contains parent traversal (zip-slip rejected)", Quote(nameArg))));
    }
    if (slash == std::string::npos) {
      return {};
    }
    start = slash + 1;
  }
}

Result<ExtractedZip> extractZipBundle(std::string_view data, const std::string& bundleDirArg,
                                      const std::string& writeDir) {
  // The reader reads the caller's bytes in place; nothing is copied.
  auto reader = base::ZipReader::OpenBytes(data);
  if (!reader) {
    return Fail(refused(Wrapf(reader.error(), "malformed zip archive: {}")));
  }
  const std::string bundleDir = cleanPath(bundleDirArg);

  std::vector<std::string> steps, vectors;
  std::string markings;
  int64_t total = 0;
  const std::vector<base::ZipEntryInfo>& entries = reader->Entries();
  if (entries.size() > kMaxArchiveEntries) {
    return Fail(refused(base::Errorf("zip archive has more than {} entries", kMaxArchiveEntries)));
  }
  for (size_t index = 0; index < entries.size(); ++index) {
    const base::ZipEntryInfo& entry = entries[index];
    const std::string& name = entry.name;
    if (entry.isDir || isIgnoredArchiveEntry(name)) {
      continue;
    }
    if (auto st = validateZipEntryPath(name); !st) {
      return Fail(st.error());
    }
    const std::string target = cleanPath(bundleDir + "/" + safeEntryPath(name));
    auto rel = relPath(bundleDir, target);
    if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return Fail(refused(base::Errorf("zip entry {} escapes bundle directory (zip-slip rejected)", Quote(name))));
    }
    // A link would point outside the bundle and a device or pipe can block a
    // reader, so only plain files are taken.
    if (entry.isLinkOrSpecial) {
      return Fail(refused(base::Errorf("zip entry {} is a link or special file (rejected)", Quote(name))));
    }
    const std::string out = cleanPath(writeDir + "/" + *rel);
    if (auto st = mkdirAll(cleanPath(out + "/.."), 0755); !st) {
      return Fail(Wrapf(st.error(), "create zip entry parent dir: {}"));
    }
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      return Fail(Wrapf(Error(std::strerror(errno)), "write zip entry {}: {}", Quote(name)));
    }
    // The cap counts what is decompressed, whatever the archive declares;
    // nothing past it reaches the disk.
    auto copied = reader->StreamAt(index, [&](std::string_view chunk) -> Status {
      total += static_cast<int64_t>(chunk.size());
      if (total > kMaxExtractedBytes) {
        return Fail(refused(base::Errorf("zip archive exceeds maximum extracted size ({} bytes)", kMaxExtractedBytes)));
      }
      if (auto st = writeAll(fd.get(), chunk.data(), chunk.size()); !st) {
        return Fail(Wrapf(st.error(), "write zip entry {}: {}", Quote(name)));
      }
      return {};
    });
    if (!copied) {
      return Fail(copied.error());
    }
    // Synced once for the whole bundle below: a sync per entry made an
    // archive of many small files take minutes.
    if (::close(fd.release()) != 0) {
      return Fail(Wrapf(Error(std::strerror(errno)), "write zip entry {}: {}", Quote(name)));
    }
    classifyInto(target, steps, vectors, markings);
  }
  if (!steps.empty() && !vectors.empty()) {
    return Fail(refused("cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same archive"));
  }
  if (steps.empty() && vectors.empty()) {
    return Fail(refused("no valid STEP, DXF, or SVG files found in zip archive"));
  }
  if (auto st = syncFileSystemOf(writeDir); !st) {
    return Fail(Wrapf(st.error(), "write zip entries: {}"));
  }
  std::sort(steps.begin(), steps.end());
  std::sort(vectors.begin(), vectors.end());
  // An archive may hold one name twice; the later copy overwrote the earlier.
  vectors.erase(std::unique(vectors.begin(), vectors.end()), vectors.end());
  ExtractedZip z;
  if (!steps.empty()) {
    z.StepPath = steps.front();
  }
  z.VectorPaths = std::move(vectors);
  z.MarkingsPath = markings;
  z.Is2DVector = !z.VectorPaths.empty() && z.StepPath.empty();
  return z;
}

}  // namespace spindrake::sessionmeta
