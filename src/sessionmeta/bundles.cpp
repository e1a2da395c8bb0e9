// Upload bundles: one directory per upload under the store's bundles
// directory. An ingestion writes everything into a hidden sibling directory
// and renames it into place at the end, so that a crash leaves no half
// bundle under a valid id.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text_space.h"
#include "sessionmeta/internal.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Quote;
using base::Wrapf;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the range of unsigned char; a plain char above 0x7F could arrive
  // negative.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Joined paths go through cleanPath because some are later compared as text, as pathsWithin does
// with the bundle directory.
std::string joinPath(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// "a/b" gives "b", a path without a slash comes back whole, and one that ends in a slash gives an
// empty name.
std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The final dot and what follows it, or empty.
std::string extensionOf(std::string_view name) {
  // Taking the base name first keeps a dot in a folder name from counting. "a.tar.gz" gives ".gz",
  // and a file called just ".step" gives ".step".
  std::string base = baseName(name);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

Error errnoError(int err) { return base::Error(std::strerror(err)); }

Result<std::string> newUUIDv4() {
  unsigned char b[16];
  if (auto st = base::FillRandom(b); !st) {
    return Fail(st.error());
  }
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become binary
  // 10, the variant. So 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes ahead of bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

// Removes a directory tree when the ingestion that made it does not finish.
class DirGuard {
 public:
  // Takes charge of a directory that already exists: until Release is called, leaving the scope in
  // whatever way deletes it.
  explicit DirGuard(std::string dir) : dir_(std::move(dir)) {}
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  ~DirGuard() {
    if (!dir_.empty()) {
      // A destructor has no way to report a failed removal, so the error is dropped;
      // removeStaleIngestDirs can pick up what stays behind.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void Release() { dir_.clear(); }

 private:
  std::string dir_;
};

// The file's classification, shared by extraction and directory scans.
enum class Kind { kOther, kStep, kVector, kMarkings };

}  // namespace

// Climbs to the nearest ancestor that exists, then creates the missing directories on the way back
// down. With only "/a" present, "/a/b/c" makes "/a/b" first. stat follows links, so a link to a
// directory is accepted as one.
Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(base::Errorf("mkdir {}: not a directory", dir));
  }
  std::string parent = cleanPath(dir + "/..");
  // Ends the climb at the root, at the start of a relative path, or where the parent is no
  // different from the path itself.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto p = mkdirAll(parent, mode); !p) {
      return p;
    }
  }
  // Someone else may create the directory between the stat above and this call, so EEXIST is not
  // an error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(base::Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

// Success means that the data has been written and flushed. O_NOFOLLOW makes the open fail when
// the last part of the path is a link. After an error a partial file can remain, which ingest's
// DirGuard removes together with its directory.
Status writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  size_t off = 0;
  while (off < data.size()) {
    // One call asks for at most 1 GiB, so 2.5 GiB takes at least three. A short write only moves
    // off forward, and an interrupted call is repeated from the same place.
    ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(data.size() - off, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(base::Errorf("write {}: {}", path, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(base::Errorf("sync {}: {}", path, std::strerror(err)));
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) {
    return Fail(base::Errorf("close {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Flushing a file does not promise that its name in the directory is on disk; fsync on the
// directory covers the names.
Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return Fail(base::Errorf("sync {}: {}", dir, std::strerror(err)));
  }
  return {};
}

// Goes by the name prefix alone and not by age. The work directory of an ingestion still in
// progress has the same prefix, so this must not run beside one. Removal errors are ignored, and
// the next entry is tried.
void removeStaleIngestDirs(const std::string& bundlesDir) {
  if (bundlesDir.empty()) {
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(bundlesDir, ec);
  if (ec) {
    return;
  }
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with(kIngestDirPrefix)) {
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
    }
  }
}

// The id becomes a single directory name under the bundles directory, so separators are refused,
// and ".." is refused wherever it stands: even "a..b" fails. Callers must go on with the returned
// id, which is trimmed, and not with their argument.
Result<std::string> validateFileID(std::string_view fileID) {
  std::string id(base::TrimSpace(fileID));
  if (id.empty()) {
    return Fail("file_id is required");
  }
  if (id == "." || id == ".." || id.find("..") != std::string::npos || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || baseName(id) != id) {
    return Fail(base::Errorf("invalid file_id {}", Quote(fileID)));
  }
  return id;
}

std::string sanitizeUploadFilename(std::string_view name) {
  // The file system would cut the name at a NUL byte; cut it here so that
  // the stored name is the name on disk.
  if (auto nul = name.find('\0'); nul != std::string_view::npos) {
    name = name.substr(0, nul);
  }
  std::string s(base::TrimSpace(name));
  // Backslashes become slashes before the split, so "C:\parts\a.step" is cut down to "a.step" and
  // not kept as one long name.
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string last = baseName(cleanPath(s));
  if (s.empty() || last.empty() || last == "." || last == ".." || last == "/") {
    // The fallback carries an extension that ingest accepts, so an upload without a usable name is
    // stored as a STEP file.
    return "upload.step";
  }
  // The name becomes a file on disk and travels to the engine as text.
  return base::SafeFileName(last);
}

namespace {

// Judges by name only, in any letter case: "Part.STP" is a STEP file. A JSON file needs "marking"
// in its own name, so "my_markings.json" counts and "notes.json" in a folder called "markings"
// does not.
Kind classify(std::string_view path) {
  std::string name = lower(baseName(path));
  std::string ext = extensionOf(name);
  if (ext == ".step" || ext == ".stp") {
    return Kind::kStep;
  }
  if (ext == ".dxf" || ext == ".svg") {
    return Kind::kVector;
  }
  if (ext == ".json" && name.find("marking") != std::string::npos) {
    return Kind::kMarkings;
  }
  return Kind::kOther;
}

}  // namespace

void classifyInto(const std::string& path, std::vector<std::string>& steps, std::vector<std::string>& vectors,
                  std::string& markings) {
  switch (classify(path)) {
    case Kind::kStep:
      steps.push_back(path);
      break;
    case Kind::kVector:
      vectors.push_back(path);
      break;
    case Kind::kMarkings:
      // The smallest path wins, whatever the order of the calls: "a/markings.json" is preferred to
      // "b/markings.json".
      if (markings.empty() || path < markings) {
        markings = path;
      }
      break;
    case Kind::kOther:
      break;
  }
}

// Gives the directory already set, or makes a temporary one on first need. The database lock is
// released before bundlesMu_ is taken, so this method never holds both and sets no lock order
// between them.
Result<std::string> Store::BundlesDir() {
  {
    std::lock_guard db(dbMu_);
    if (!db_ || !db_->is_open()) {
      return Fail(std::string(kErrNotInitialized));
    }
  }
  {
    std::shared_lock lock(bundlesMu_);
    if (!bundlesDir_.empty()) {
      return bundlesDir_;
    }
  }
  std::unique_lock lock(bundlesMu_);
  // Looked at again, since another thread may have set the directory between the two locks;
  // without this, each would make its own and the later one would replace the earlier.
  if (!bundlesDir_.empty()) {
    return bundlesDir_;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    return Fail(base::Errorf("create temp bundles dir: {}", ec.message()));
  }
  std::string pattern = (tmp / "spindrake-bundles-XXXXXX").string();
  // mkdtemp writes the chosen characters over the six X's, so it needs the string's own buffer;
  // afterwards pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(base::Errorf("create temp bundles dir: {}", std::strerror(errno)));
  }
  bundlesDir_ = cleanPath(pattern);
  tempBundlesDir_ = true;
  return bundlesDir_;
}

// What the two roads in give the bundle: its bytes in memory, or a file
// placed into the bundle as it is.
struct Store::ingestInput {
  std::string_view data;                    // in memory (archives always)
  const UploadFileSource* file = nullptr;  // or a file of its own
};

// Checks the input, fills a hidden work directory, flushes it and renames it to its final name.
// Bytes are written under workDir, while the paths recorded in the bundle already name bundleDir,
// where the files will be after the rename.
Result<UploadedBundle> Store::ingest(const ingestInput& in, std::string_view uploadFilename, bool isSample) {
  const int64_t size = in.file ? in.file->size : static_cast<int64_t>(in.data.size());
  if (size == 0) {
    // A closed store answers its own error first.
    if (auto dir = BundlesDir(); !dir) {
      return Fail(dir.error());
    }
    return Fail(refused("uploaded file is empty"));
  }
  auto bundles = BundlesDir();
  if (!bundles) {
    return Fail(bundles.error());
  }
  if (auto st = mkdirAll(*bundles, 0755); !st) {
    return Fail(Wrapf(st.error(), "create bundles directory {}: {}", Quote(*bundles)));
  }
  const std::string name = sanitizeUploadFilename(uploadFilename);
  const std::string ext = lower(extensionOf(name));
  const std::string_view head = in.file ? std::string_view(in.file->head) : in.data;
  // Either sign is enough: an archive named "part.step" is unpacked because of its first four
  // bytes, and a name ending in ".zip" is treated as an archive whatever it holds.
  const bool isZip = ext == ".zip" || (head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4));
  if (isZip && in.file) {
    return Fail("an archive upload must be read into memory");
  }
  auto id = newUUIDv4();
  if (!id) {
    return Fail(id.error());
  }
  const std::string bundleDir = joinPath(*bundles, *id);
  // Work and final directory share a parent, which keeps the rename within one directory and so a
  // single step.
  const std::string workDir = joinPath(*bundles, std::string(kIngestDirPrefix) + *id);
  if (::mkdir(workDir.c_str(), 0755) != 0) {
    return Fail(Wrapf(errnoError(errno), "create bundle directory {}: {}", Quote(bundleDir)));
  }
  // Set up only after mkdir succeeded, so a directory that this call did not make is never
  // deleted.
  DirGuard guard(workDir);

  UploadedBundle b;
  b.FileID = *id;
  b.OriginalFilename = name;
  // A file source brings its own digest, which is recorded as given; only bytes in memory are
  // hashed here.
  b.SHA256 = in.file ? in.file->sha256 : base::SHA256Hex(in.data);
  b.SizeBytes = size;
  b.IsSample = isSample;
  b.IsZipBundle = isZip;
  b.Paths.BundleDir = bundleDir;
  b.Paths.OriginalFilename = name;
  b.Paths.SizeBytes = b.SizeBytes;

  if (b.IsZipBundle) {
    auto z = extractZipBundle(in.data, bundleDir, workDir);
    if (!z) {
      return Fail(z.error());
    }
    b.Paths.StepPath = z->StepPath;
    b.Paths.MarkingsPath = z->MarkingsPath;
    b.Paths.VectorPaths = z->VectorPaths;
    b.Is2DVector = z->Is2DVector;
  } else if (ext == ".step" || ext == ".stp" || ext == ".dxf" || ext == ".svg") {
    const bool step = ext == ".step" || ext == ".stp";
    const std::string path = joinPath(workDir, name);
    auto st = in.file ? in.file->placeAt(path) : writeFileSynced(path, in.data);
    if (!st) {
      // The message names the final path, since the work directory is removed on return.
      const std::string target = Quote(joinPath(bundleDir, name));
      return Fail(step ? Wrapf(st.error(), "write step upload {}: {}", target)
                       : Wrapf(st.error(), "write vector upload {}: {}", target));
    }
    if (step) {
      b.Paths.StepPath = joinPath(bundleDir, name);
    } else {
      b.Paths.VectorPaths = {joinPath(bundleDir, name)};
      b.Is2DVector = true;
    }
  } else {
    return Fail(refused(base::Errorf("unsupported file extension {}", Quote(ext))));
  }
  b.Paths = b.Paths.Normalize();
  b.HasMarkings = !b.Paths.MarkingsPath.empty();
  b.UploadedAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());

  // Written after the paths are normalized and the flags set, because GetBundle later takes its
  // answer from this record.
  if (auto st = writeFileSynced(joinPath(workDir, "bundle_meta.json"), MarshalBundleMeta(b)); !st) {
    return Fail(Wrapf(st.error(), "write bundle metadata: {}"));
  }
  // Must come before the rename, so that the names inside are flushed before the bundle can be
  // found under its id.
  if (auto st = syncDir(workDir); !st) {
    return Fail(Wrapf(st.error(), "write bundle metadata: {}"));
  }
  // Until this call succeeds GetBundle finds nothing under the id; afterwards it finds the whole
  // bundle.
  if (::rename(workDir.c_str(), bundleDir.c_str()) != 0) {
    return Fail(Wrapf(errnoError(errno), "create bundle directory {}: {}", Quote(bundleDir)));
  }
  // Not earlier, because a failed rename still needs the guard to clear the work directory.
  guard.Release();
  // The rename is durable once the parent is flushed; a failure here still
  // leaves a complete bundle, so it is not reported.
  (void)syncDir(*bundles);
  return b;
}

Result<UploadedBundle> Store::IngestUpload(std::string_view data, std::string_view uploadFilename, bool isSample) {
  return ingest(ingestInput{.data = data}, uploadFilename, isSample);
}

Result<UploadedBundle> Store::IngestUploadFile(const UploadFileSource& source, std::string_view uploadFilename,
                                               bool isSample) {
  // Refused up front, since ingest calls placeAt without testing it.
  if (!source.placeAt) {
    return Fail("upload file source has no bytes");
  }
  return ingest(ingestInput{.data = {}, .file = &source}, uploadFilename, isSample);
}

// Rebuilds a record from the directory's contents alone. The digest, the upload time and the
// sample and archive flags are not set here.
Result<UploadedBundle> scanBundleDir(std::string_view fileID, const std::string& dirArg) {
  const std::string dir = cleanPath(dirArg);
  std::vector<std::string> steps, vectors;
  std::string markings;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) {
    return Fail(base::Errorf("scan bundle directory {}: {}", Quote(dir), ec.message()));
  }
  std::vector<std::string> files;
  // A failed increment leaves its error in ec; the test after the loop catches it even if the
  // iterator has then reached its end.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const auto& entry = *it;
    std::string fname = entry.path().filename().string();
    std::error_code sec;
    // Does not follow links, so a link to a regular file is seen as a link and skipped below.
    auto status = entry.symlink_status(sec);
    if (sec) {
      ec = sec;
      break;
    }
    if (fs::is_directory(status)) {
      if (fname == "__MACOSX") {
        // The continue alone would still descend into this folder, which macOS adds to archives.
        it.disable_recursion_pending();
      }
      continue;
    }
    // Links and special files never belong to a bundle of ours.
    if (!fs::is_regular_file(status)) {
      continue;
    }
    if (fname == "bundle_meta.json" || fname.starts_with(".")) {
      continue;
    }
    files.push_back(cleanPath(entry.path().string()));
    std::error_code zec;
    auto size = fs::file_size(entry.path(), zec);
    // A file whose size cannot be read stays in the list and merely adds nothing to the total.
    if (!zec) {
      total += static_cast<int64_t>(size);
    }
  }
  if (ec) {
    return Fail(base::Errorf("scan bundle directory {}: {}", Quote(dir), ec.message()));
  }
  // The walk order of a directory is not defined; sort as a lexical walk would.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    classifyInto(f, steps, vectors, markings);
  }
  std::sort(steps.begin(), steps.end());
  std::sort(vectors.begin(), vectors.end());
  UploadedBundle b;
  b.FileID = std::string(fileID);
  // Of several STEP files the first in sorted order is used, "a.step" before "b.step"; the others
  // are not recorded by path, though their sizes are in the total.
  b.Paths.StepPath = steps.empty() ? std::string() : steps.front();
  b.Paths.MarkingsPath = markings;
  b.Paths.VectorPaths = vectors;
  b.Paths.BundleDir = dir;
  b.Paths.SizeBytes = total;
  b.Paths.OriginalFilename = !steps.empty() ? baseName(steps.front()) : !vectors.empty() ? baseName(vectors.front()) : "";
  b.Paths = b.Paths.Normalize();
  b.OriginalFilename = b.Paths.OriginalFilename;
  b.SizeBytes = total;
  b.HasMarkings = !b.Paths.MarkingsPath.empty();
  // Vector files beside a STEP file do not make the bundle a 2D one.
  b.Is2DVector = !vectors.empty() && steps.empty();
  return b;
}

namespace {

// Whether every path the record names lies inside `dir`; bundle_meta.json is
// data on disk and must not point the server at files elsewhere.
bool pathsWithin(const FilePaths& p, const std::string& dir) {
  auto inside = [&](const std::string& path) { return path.empty() || isWithinDir(dir, path); };
  // The recorded directory has to equal dir as text; a folder inside it does not pass. An empty
  // path passes, here and in the test above, because a bundle need not have each kind of file.
  if (!p.BundleDir.empty() && p.BundleDir != dir) {
    return false;
  }
  return inside(p.StepPath) && inside(p.MarkingsPath) && std::all_of(p.VectorPaths.begin(), p.VectorPaths.end(), inside);
}

}  // namespace

// Answers from bundle_meta.json when it can be read and parsed, and otherwise from a scan of the
// directory. A record whose paths leave the directory is combined with a scan, which supplies the
// paths.
Result<UploadedBundle> Store::GetBundle(std::string_view fileID) {
  auto id = validateFileID(fileID);
  if (!id) {
    return Fail(id.error());
  }
  auto bundles = BundlesDir();
  if (!bundles) {
    return Fail(bundles.error());
  }
  const std::string dir = joinPath(*bundles, *id);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    // Only ENOENT becomes ErrNotExist, so that a caller can tell a missing bundle from one that
    // could not be looked at, for example for lack of permission.
    Error e = err == ENOENT ? Error(base::ErrNotExist, fmt::format("stat {}: {}", dir, std::strerror(err)))
                            : base::Errorf("stat {}: {}", dir, std::strerror(err));
    return Fail(e);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(base::Errorf("bundle path {} is not a directory", Quote(dir)));
  }
  if (auto text = base::ReadFile(dir + "/bundle_meta.json")) {
    if (auto meta = UnmarshalBundleMeta(*text)) {
      // The directory's name decides the id, whatever the record says.
      meta->FileID = *id;
      meta->Paths = meta->Paths.Normalize();
      if (meta->Paths.BundleDir.empty()) {
        meta->Paths.BundleDir = dir;
      }
      if (pathsWithin(meta->Paths, dir)) {
        return *meta;
      }
      // Paths that lead elsewhere (a moved or copied bundle, or a crafted
      // file) are replaced by what the directory holds.
      auto scanned = scanBundleDir(*id, dir);
      if (!scanned) {
        return Fail(scanned.error());
      }
      FilePaths paths = scanned->Paths;
      if (!meta->Paths.OriginalFilename.empty()) {
        paths.OriginalFilename = meta->Paths.OriginalFilename;
      }
      // The recorded size is that of the upload, while a scan adds up the files: for a 2 MB
      // archive that unpacks to 10 MB, 2 MB is kept.
      paths.SizeBytes = meta->Paths.SizeBytes;
      meta->Paths = paths;
      meta->HasMarkings = scanned->HasMarkings;
      meta->Is2DVector = scanned->Is2DVector;
      return *meta;
    }
  }
  return scanBundleDir(*id, dir);
}

Result<Store::OpenedPrimaryFile> Store::OpenPrimaryFile(std::string_view fileID) {
  auto b = GetBundle(fileID);
  if (!b) {
    return Fail(b.error());
  }
  std::string path = b->Paths.PrimaryFilePath();
  if (path.empty()) {
    return Fail(base::Errorf("bundle {} has no primary CAD/vector file", Quote(fileID)));
  }
  // Not followed when a link: the bundle's own files are plain files.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    const int err = errno;
    // ELOOP is how open reports a link at the end of the path under O_NOFOLLOW.
    if (err == ELOOP) {
      return Fail(base::Errorf("read primary bundle file {}: not a regular file", Quote(path)));
    }
    return Fail(Wrapf(errnoError(err), "read primary bundle file {}: {}", Quote(path)));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(Wrapf(errnoError(errno), "read primary bundle file {}: {}", Quote(path)));
  }
  // Opening a directory for reading succeeds, so the type still has to be tested.
  if (!S_ISREG(st.st_mode)) {
    return Fail(base::Errorf("read primary bundle file {}: not a regular file", Quote(path)));
  }
  // Ownership of the descriptor passes to the caller; on the error returns above, UniqueFd closes
  // it.
  return OpenedPrimaryFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), b->OriginalFilename};
}

Result<Store::PrimaryFile> Store::ReadPrimaryFileBytes(std::string_view fileID) {
  auto opened = OpenPrimaryFile(fileID);
  if (!opened) {
    return Fail(opened.error());
  }
  auto data = base::ReadOpenFile(opened->File.get(), "primary bundle file of " + std::string(fileID));
  if (!data) {
    return Fail(data.error());
  }
  return PrimaryFile{std::move(*data), std::move(opened->OriginalFilename)};
}

Status Store::DeleteBundleDir(std::string_view fileID) {
  auto id = validateFileID(fileID);
  if (!id) {
    return Fail(id.error());
  }
  auto bundles = BundlesDir();
  if (!bundles) {
    return Fail(bundles.error());
  }
  const std::string root = cleanPath(*bundles);
  const std::string target = joinPath(root, *id);
  auto rel = relPath(root, target);
  // validateFileID has already refused separators and "..", but the removal below is recursive, so
  // the result is tested once more: a relative path of "." would mean the whole bundles directory.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
    return Fail(base::Errorf("refusing to delete path outside bundles directory: {}", Quote(target)));
  }
  std::error_code ec;
  // A target that does not exist is no error for remove_all, so deleting the same bundle twice
  // succeeds both times.
  fs::remove_all(target, ec);
  if (ec) {
    return Fail(base::Errorf("delete bundle directory {}: {}", Quote(target), ec.message()));
  }
  return {};
}

}  // namespace spindrake::sessionmeta
