/*
 * Unpacks the archive carried in the executable into a per-build folder of the user's data
 * directory and returns that folder. prepareBundledRuntime passes the archive to
 * prepareRuntimeFromZipBytes, which reuses a folder already marked ready or else extracts into a
 * temporary sibling, writes the marker and renames the whole into place. Each archive name goes
 * through validateZipEntryPath before anything is created for it. Both routes end by pruning the
 * other folders under the runtime root. A failed copy of the MCP program or a failed pruning does
 * not stop the start-up.
 */
#include "desktop/runtime_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "base/zip.h"
#include "platform/dirs.h"
#include "platform/single_instance.h"
#include "desktop/desktop.h"
#include "desktop/startup_log.h"

namespace spindrake::desktop {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

base::Error pathError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::Errorf("{} {}: {}", op, path, ec.message());
}

// The chmod below applies to the last folder alone, so the umask does not decide its mode; parents
// created on the way keep the mode the umask gave them.
base::Status mkdirAll(const std::string& path, std::string_view op) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return base::Fail(pathError(op, path, ec));
  }
  if (!fs::is_directory(path, ec)) {
    return base::Fail(base::Errorf("{} {}: not a directory", op, path));
  }
  ::chmod(path.c_str(), 0755);
  return {};
}

// Follows symbolic links, so a link to a file counts and a dangling one does not.
bool isRegularOrOther(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Writes everything in `data` to fd; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  // write may accept fewer bytes than asked, so the loop drops what was written and goes on with
  // the remainder.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Folds ASCII capitals in s alone, so suffix must be given in lower case: "Tool.EXE" matches
// ".exe".
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) {
    return false;
  }
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != suffix[i]) {
      return false;
    }
  }
  return true;
}

// Streams one entry into dest, truncating a file already there. On failure a partly written dest
// stays behind; prepareRuntimeFromZipBytes removes it together with its temporary folder.
base::Status extractSingleZipFile(const base::ZipReader& zip, size_t index, const std::string& dest, unsigned mode) {
  const std::string& name = zip.Entries()[index].name;
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Fail(base::Errorf("create {}: open {}: {}", dest, dest, errnoText(errno)));
  }
  ::fchmod(fd, mode);  // the umask must not take the execute bits away
  // These two flags choose the error text. A failed write already names dest, a failure after the
  // first chunk is reported as a write, and one before any chunk as a failure to open the entry.
  bool started = false;
  bool writeFailed = false;
  auto st = zip.StreamAt(index, [&](std::string_view chunk) -> base::Status {
    started = true;
    if (!writeAll(fd, chunk)) {
      writeFailed = true;
      return base::Fail(base::Errorf("write {}: {}", dest, errnoText(errno)));
    }
    return {};
  });
  if (!st) {
    ::close(fd);
    if (writeFailed) {
      return base::Fail(st.error());
    }
    if (started) {
      return base::Fail(base::Wrapf(st.error(), "write {}: {}", dest));
    }
    return base::Fail(base::Wrapf(st.error(), "open zip entry {}: {}", name));
  }
  // The result is checked because some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    return base::Fail(base::Errorf("close {}: {}", dest, errnoText(errno)));
  }
  return {};
}

}  // namespace

// A blank candidate counts as missing, so a variable holding only spaces falls through to the next
// one. LOCALAPPDATA is returned trimmed, the other directories as they were given. If even the
// temporary directory cannot be found, the result is "/tmp".
std::string localAppDataOrCacheDir(const platform::EnvLookup& lookup) {
  const platform::EnvLookup env = platform::OrProcessEnv(lookup);
  std::string local(base::TrimmedCopy(env("LOCALAPPDATA")));
  if (!local.empty()) {
    return local;
  }
  if (auto d = platform::UserCacheDir(env); d && !base::TrimSpace(*d).empty()) {
    return *d;
  }
  if (auto d = platform::UserConfigDir(env); d && !base::TrimSpace(*d).empty()) {
    return *d;
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

std::string spinDrakeDataDir(const platform::EnvLookup& lookup) {
  return (fs::path(localAppDataOrCacheDir(lookup)) / "Spindrake").string();
}

// The result names a single folder, so separators and ".." must not survive in it. Empty inputs
// get defaults: two blanks give "0.0.0-dev-dev".
std::string sanitizeRuntimeTag(std::string_view version, std::string_view shortCommit) {
  std::string v(base::TrimSpace(version));
  std::string c(base::TrimSpace(shortCommit));
  if (v.empty()) {
    v = "0.0.0-dev";
  }
  if (c.empty()) {
    c = "dev";
  }
  const std::string tag = v + "-" + c;
  std::string out;
  out.reserve(tag.size());
  for (size_t i = 0; i < tag.size(); ++i) {
    const char ch = tag[i];
    if (ch == '/' || ch == '\\' || ch == ':') {
      // A pair of dots becomes one "_" and both are consumed: "1..2" turns into "1_2", and "1...2"
      // into "1_.2". Single dots stay.
      out += '_';
    } else if (ch == '.' && i + 1 < tag.size() && tag[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += ch;
    }
  }
  return out;
}

// Checks the name as text first, then checks the joined path again. Nothing on disk is consulted,
// so symbolic links are not resolved here; extractZipBytesSafely refuses link entries separately.
base::Result<std::string> validateZipEntryPath(const std::string& target, std::string_view name) {
  if (name.empty()) {
    return base::Fail(std::string("empty zip entry name"));
  }
  if (name[0] == '/' || name[0] == '\\') {
    return base::Fail(base::Errorf("unsafe absolute zip entry path: {}", base::Quote(name)));
  }
  // The colon is looked for in second place only: "C:x" is refused, "ab:c" is not.
  if (name.size() >= 2 && name[1] == ':') {
    return base::Fail(base::Errorf("unsafe drive-prefixed zip entry path: {}", base::Quote(name)));
  }
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') {
      c = '/';
    }
  }
  size_t start = 0;
  // Walks the segments between slashes and refuses any that is exactly "..", even where the path
  // would stay inside: "a/../b" fails, while "a..b" passes. The "<=" lets the loop look at the
  // empty segment after a trailing slash.
  while (start <= slashed.size()) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) {
      end = slashed.size();
    }
    if (std::string_view(slashed).substr(start, end - start) == "..") {
      return base::Fail(base::Errorf("zip-slip path traversal detected in {}", base::Quote(name)));
    }
    start = end + 1;
  }
  // Archives made on Windows separate with "\": those become folders here too.
  const fs::path base = fs::path(target).lexically_normal();
  fs::path dest = (base / slashed).lexically_normal();
  std::string destText = dest.string();
  // A folder entry such as "bin/" normalises with its slash kept. Without this trimming,
  // parent_path would give the folder itself instead of its parent.
  while (destText.size() > 1 && destText.back() == '/') {
    destText.pop_back();
  }
  const fs::path rel = fs::path(destText).lexically_relative(base);
  const std::string relText = rel.string();
  // A name such as "./" yields the relative path "." and is accepted, which makes the target
  // itself the destination.
  if (rel.empty() || relText == ".." || relText.rfind("../", 0) == 0) {
    return base::Fail(base::Errorf("zip entry escapes target directory: {}", base::Quote(name)));
  }
  return destText;
}

// Stops at the first bad entry and leaves the earlier ones on disk, so the caller should pass a
// folder it can discard. A repeated name overwrites the file extracted before it.
base::Status extractZipBytesSafely(const std::string& target, std::string_view zipBytes) {
  auto opened = base::ZipReader::OpenBytes(zipBytes);
  if (!opened) {
    return base::Fail(base::Wrap(opened.error(), "invalid embedded runtime zip"));
  }
  const base::ZipReader& zip = *opened;
  const auto& entries = zip.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const base::ZipEntryInfo& e = entries[i];
    auto dest = validateZipEntryPath(target, e.name);
    if (!dest) {
      return base::Fail(dest.error());
    }
    // Links and special files are refused alike: the archive holds only
    // plain files and folders.
    if (e.isLinkOrSpecial || (e.mode & S_IFMT) == S_IFLNK) {
      return base::Fail(base::Errorf("refusing symlink entry in runtime archive: {}", base::Quote(e.name)));
    }
    if (e.isDir) {
      if (auto st = mkdirAll(*dest, "mkdir"); !st) {
        return st;
      }
      continue;
    }
    // An archive need not list a folder before the files in it, so the parent is created for each
    // file.
    if (auto st = mkdirAll(fs::path(*dest).parent_path().string(), "mkdir parent"); !st) {
      return st;
    }
    // Only the presence of an execute bit is taken from the archive: a mode of 0700 becomes 0755
    // and 0600 becomes 0644. Names ending in .exe or .dll are executable whatever their mode.
    const unsigned mode =
        ((e.mode & 0111) != 0 || endsWithFold(*dest, ".exe") || endsWithFold(*dest, ".dll")) ? 0755 : 0644;
    if (auto st = extractSingleZipFile(zip, i, *dest, mode); !st) {
      return st;
    }
  }
  return {};
}

// Readers of dst see either the old file or the complete new one, since the content is written
// elsewhere and renamed over dst at the end.
base::Status copyFileAtomic(const std::string& src, const std::string& dst, unsigned mode) {
  const fs::path parent = fs::path(dst).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return base::Fail(pathError("mkdir", parent.string(), ec));
    }
  }
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return base::Fail(base::Errorf("open {}: {}", src, errnoText(errno)));
  }
  // The temporary file sits beside dst because rename works only within one file system. The
  // unlink below clears a leftover from an earlier process that had the same pid.
  const std::string tmp = fmt::format("{}.tmp-{}", dst, ::getpid());
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    return base::Fail(base::Errorf("open {}: {}", tmp, errnoText(errno)));
  }
  ::fchmod(out, mode);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is saved first, because close and unlink may overwrite it before the message is
      // built.
      const int e = errno;
      ::close(out);
      ::unlink(tmp.c_str());
      return base::Fail(base::Errorf("read {}: {}", src, errnoText(e)));
    }
    if (n == 0) {
      break;
    }
    if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      const int e = errno;
      ::close(out);
      ::unlink(tmp.c_str());
      return base::Fail(base::Errorf("write {}: {}", tmp, errnoText(e)));
    }
  }
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("close {}: {}", tmp, errnoText(e)));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("rename {} {}: {}", tmp, dst, errnoText(e)));
  }
  return {};
}

void syncStableMCPBinary(const std::string& runtimeDir, const std::string& dataDir) {
  const fs::path src = fs::path(runtimeDir) / kRuntimeMCPName;
  // An archive without this program is accepted; the copy in dataDir is then left as it is.
  if (!isRegularOrOther(src)) {
    return;
  }
  const std::string dst = (fs::path(dataDir) / kRuntimeMCPName).string();
  if (auto st = copyFileAtomic(src.string(), dst, 0755); !st) {
    stdLogf("Warning: failed to update stable MCP binary {}: {}", dst, st.error().message());
  }
}

void pruneOlderRuntimeDirs(const std::string& root, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return;
  }
  for (const auto& entry : it) {
    // Leftover "<tag>.tmp-<pid>" folders from interrupted runs differ from keep too, so they go
    // with the older builds.
    if (entry.path().filename().string() == keep) {
      continue;
    }
    std::error_code rmEc;
    fs::remove_all(entry.path(), rmEc);
  }
}

base::Result<std::string> prepareRuntimeFromZipBytes(const std::string& dataDir, std::string_view version,
                                                     std::string_view shortCommit, std::string_view zipBytes) {
  const std::string tag = sanitizeRuntimeTag(version, shortCommit);
  const fs::path root = fs::path(dataDir) / "runtime";
  const fs::path runtimeDir = root / tag;
  const fs::path marker = runtimeDir / kRuntimeReadyMarker;
  const fs::path engine = runtimeDir / kRuntimeEngineName;

  // Instances started without the tray hold no single-instance lock, so the
  // preparation takes a lock of its own: no two processes unpack or remove
  // the same directory at once.
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  // The variable lives until the function returns, so the lock covers the ready check, the
  // unpacking and the pruning.
  auto prepLock = platform::FileLock::Acquire((fs::path(dataDir) / "runtime.lock").string(), /*wait=*/true);

  // Reuse needs both a marker holding this very tag and the engine file. The archive bytes are not
  // compared, so new content under an unchanged version and commit is not unpacked while that
  // folder is ready.
  if (auto text = base::ReadFile(marker); text && base::TrimSpace(*text) == tag && isRegularOrOther(engine)) {
    // On reuse the MCP program is copied only if it is missing; after a fresh unpacking it is
    // copied regardless.
    if (!fs::exists(fs::path(dataDir) / kRuntimeMCPName, ec)) {
      syncStableMCPBinary(runtimeDir.string(), dataDir);
    }
    pruneOlderRuntimeDirs(root.string(), tag);
    return runtimeDir.string();
  }

  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) {
    return base::Fail(base::Errorf("create runtime root {}: mkdir {}: {}", root.string(), root.string(),
                                   ec ? ec.message() : std::string("not a directory")));
  }
  ::chmod(root.c_str(), 0755);

  // A sibling of the final folder, so the rename below stays within one file system and pruning
  // can find a leftover.
  const std::string tmp = fmt::format("{}.tmp-{}", runtimeDir.string(), ::getpid());
  fs::remove_all(tmp, ec);
  if (::mkdir(tmp.c_str(), 0755) != 0) {
    return base::Fail(base::Errorf("create temp runtime dir {}: mkdir {}: {}", tmp, tmp, errnoText(errno)));
  }
  bool promoted = false;
  // Removes the temporary folder on each early return below. It holds references, so tmp and
  // promoted must be declared before it in order to outlive it.
  struct cleanup {
    const std::string& path;
    const bool& promoted;
    ~cleanup() {
      if (!promoted) {
        std::error_code e;
        fs::remove_all(path, e);
      }
    }
  } removeTmp{tmp, promoted};

  if (auto st = extractZipBytesSafely(tmp, zipBytes); !st) {
    return base::Fail(st.error());
  }
  {
    // Written after the whole archive, and still inside the temporary folder, so a marker in the
    // final place means that the extraction finished.
    const std::string m = (fs::path(tmp) / kRuntimeReadyMarker).string();
    int fd = ::open(m.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return base::Fail(base::Errorf("write .ready marker: open {}: {}", m, errnoText(errno)));
    }
    const bool ok = writeAll(fd, tag);
    // close may change errno, so the value from a failed write is kept and reported in preference
    // to that of close.
    const int e = errno;
    if (::close(fd) != 0 || !ok) {
      return base::Fail(base::Errorf("write .ready marker: write {}: {}", m, errnoText(ok ? errno : e)));
    }
  }
  // rename cannot replace a folder that has content. If the rename then fails, no folder of this
  // tag is left and the next start unpacks again.
  fs::remove_all(runtimeDir, ec);
  if (ec) {
    return base::Fail(base::Errorf("remove stale runtime dir {}: {}", runtimeDir.string(), ec.message()));
  }
  if (::rename(tmp.c_str(), runtimeDir.c_str()) != 0) {
    return base::Fail(base::Errorf("promote runtime dir {}: rename {} {}: {}", runtimeDir.string(), tmp,
                                   runtimeDir.string(), errnoText(errno)));
  }
  promoted = true;
  syncStableMCPBinary(runtimeDir.string(), dataDir);
  pruneOlderRuntimeDirs(root.string(), tag);
  return runtimeDir.string();
}

// Programs built without the bundle (tests, tools) carry none; the
// application's own definition replaces this one at link time.
__attribute__((weak)) std::string_view embeddedRuntimeZip() { return {}; }

base::Result<std::string> prepareBundledRuntime(std::string_view version, std::string_view shortCommit) {
  const std::string_view bytes = embeddedRuntimeZip();
  // No archive is a success with an empty path; RunSpindrake then leaves SPINDRAKE_RUNTIME_DIR
  // alone.
  if (bytes.empty()) {
    return std::string();
  }
  return prepareRuntimeFromZipBytes(spinDrakeDataDir(), version, shortCommit, bytes);
}

}  // namespace spindrake::desktop
