// Unpacking an uploaded ZIP archive into a bundle. The archive is read from
// the upload's bytes in memory; entries are streamed to disk in chunks, and
// the decompressed total is counted as it is read, whatever sizes the
// archive declares.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/gofmt.h"
#include "base/fd.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

using base::Error;
using base::Fail;
using base::Quote;
using base::Wrapf;

namespace {

constexpr size_t kChunk = size_t{1} << 20;

std::string slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

using Fd = base::UniqueFd;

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

enum class EntryType { kFile, kDirectory, kOther };

// The entry's type from its name and the attributes its creator recorded, as
// the engine runtime's archive reader reads them.
EntryType entryType(zip_t* za, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') {
    return EntryType::kDirectory;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) {
    return EntryType::kFile;
  }
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      const unsigned mode = attr >> 16;
      switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
          return EntryType::kFile;
        case S_IFDIR:
          return EntryType::kDirectory;
        default:
          return EntryType::kOther;
      }
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0 ? EntryType::kDirectory : EntryType::kFile;
    default:
      return EntryType::kFile;
  }
}

Error zipError(zip_error_t* err) { return Error(zip_error_strerror(err)); }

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
    return Fail(base::Errorf("zip entry {} uses absolute path (zip-slip rejected)", Quote(nameArg)));
  }
  if (name.size() >= 2 && name[1] == ':') {
    return Fail(base::Errorf("zip entry {} uses drive path (zip-slip rejected)", Quote(nameArg)));
  }
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (elem == "..") {
      return Fail(base::Errorf("zip entry {} contains parent traversal (zip-slip rejected)", Quote(nameArg)));
    }
    if (slash == std::string::npos) {
      return {};
    }
    start = slash + 1;
  }
}

Result<ExtractedZip> extractZipBundle(std::string_view data, const std::string& bundleDirArg,
                                      const std::string& writeDir) {
  zip_error_t err;
  zip_error_init(&err);
  // The source reads the caller's bytes in place; nothing is copied.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) {
    Error e = zipError(&err);
    zip_error_fini(&err);
    return Fail(Wrapf(e, "malformed zip archive: {}"));
  }
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    Error e = zipError(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Fail(Wrapf(e, "malformed zip archive: {}"));
  }
  zip_error_fini(&err);
  const std::string bundleDir = cleanPath(bundleDirArg);

  std::vector<std::string> steps, vectors;
  std::string markings;
  int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return Fail(Wrapf(Error(zip_strerror(za.get())), "malformed zip archive: {}"));
    }
    const std::string name(raw);
    const EntryType type = entryType(za.get(), index, name);
    if (type == EntryType::kDirectory || isIgnoredArchiveEntry(name)) {
      continue;
    }
    if (auto st = validateZipEntryPath(name); !st) {
      return Fail(st.error());
    }
    const std::string target = cleanPath(bundleDir + "/" + slashed(name));
    auto rel = relPath(bundleDir, target);
    if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return Fail(base::Errorf("zip entry {} escapes bundle directory (zip-slip rejected)", Quote(name)));
    }
    // A link would point outside the bundle and a device or pipe can block a
    // reader, so only plain files are taken.
    if (type == EntryType::kOther) {
      return Fail(base::Errorf("zip entry {} is a link or special file (rejected)", Quote(name)));
    }
    const std::string out = cleanPath(writeDir + "/" + *rel);
    if (auto st = mkdirAll(cleanPath(out + "/.."), 0755); !st) {
      return Fail(Wrapf(st.error(), "create zip entry parent dir: {}"));
    }
    std::unique_ptr<zip_file_t, EntryCloser> zf(zip_fopen_index(za.get(), index, 0));
    if (!zf) {
      return Fail(Wrapf(Error(zip_strerror(za.get())), "open zip entry {}: {}", Quote(name)));
    }
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      return Fail(Wrapf(Error(std::strerror(errno)), "write zip entry {}: {}", Quote(name)));
    }
    for (;;) {
      // Never read more than one byte past the cap.
      const int64_t allowed = kMaxExtractedBytes + 1 - total;
      const auto want = static_cast<zip_uint64_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), allowed));
      const zip_int64_t n = want == 0 ? 0 : zip_fread(zf.get(), buf.get(), want);
      if (n < 0) {
        return Fail(Wrapf(Error(zip_file_strerror(zf.get())), "read zip entry {}: {}", Quote(name)));
      }
      if (n == 0) {
        break;
      }
      total += n;
      if (total > kMaxExtractedBytes) {
        return Fail(base::Errorf("zip archive exceeds maximum extracted size ({} bytes)", kMaxExtractedBytes));
      }
      if (auto st = writeAll(fd.get(), buf.get(), static_cast<size_t>(n)); !st) {
        return Fail(Wrapf(st.error(), "write zip entry {}: {}", Quote(name)));
      }
    }
    if (::fdatasync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      return Fail(Wrapf(Error(std::strerror(errno)), "write zip entry {}: {}", Quote(name)));
    }
    classifyInto(target, steps, vectors, markings);
  }
  if (!steps.empty() && !vectors.empty()) {
    return Fail("cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same archive");
  }
  if (steps.empty() && vectors.empty()) {
    return Fail("no valid STEP, DXF, or SVG files found in zip archive");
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
