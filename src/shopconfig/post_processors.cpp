/*
 * Builds the catalogue of embedded Lua post-processors and makes changes to stored sources
 * reversible. The catalogue is built once per process: script headers are parsed, checked and
 * given defaults, and one bad script fails the whole build. A source change, to a file or to a map
 * in memory, takes effect at once and returns a PostSourceChange holding the previous content. The
 * caller must call Keep once the matching row is committed; otherwise Undo, which the destructor
 * also runs, brings the old content back. File content goes through a temporary sibling and a
 * rename, so readers of the target do not see a partial file.
 */
#include "shopconfig/post_processors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/sha256.h"
#include "shopconfig/lua_header.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Json;
using base::Quote;
using base::Result;
using base::Status;
using base::Wrapf;
using vexoapi::LuaPostMetadata;

namespace {

Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

Result<std::string> randomDecimal() {
  std::array<unsigned char, 4> b{};
  if (auto st = base::FillRandom(b); !st) {
    return Fail(st.error());
  }
  // Joins the four bytes with the highest first, so 0, 0, 1, 2 gives "258". The cast comes before
  // each shift because a plain byte would be promoted to signed int.
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::to_string(v);
}

// mkdir -p with mode 0755 for each directory it creates.
Status makeDirs(const fs::path& dir) {
  // The recursion climbs to the nearest existing directory and creates the missing ones on the way
  // back. The empty parent of a relative path ends it as well.
  if (dir.empty()) {
    return {};
  }
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    return {};
  }
  if (auto st = makeDirs(dir.parent_path()); !st) {
    return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // EEXIST may mean that another process created the directory after the check above, which is
    // fine. If the name belongs to something other than a directory, the second check reports
    // ENOTDIR.
    if (err != EEXIST) {
      return Fail(errnoError(fmt::format("mkdir {}", dir.string()), err));
    }
    if (!fs::is_directory(dir, ec)) {
      return Fail(errnoError(fmt::format("mkdir {}", dir.string()), ENOTDIR));
    }
  }
  return {};
}

// An unused sibling name ".<base>.<tag>-<random decimal>" made by `make`,
// which must create it exclusively (or fail with EEXIST to try again).
template <class Make>
Result<std::string> exclusiveSibling(const fs::path& target, std::string_view tag, Make&& make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomDecimal();
    if (!suffix) {
      return Fail(suffix.error());
    }
    // The name stays in the target's directory because hard links and renames work only within one
    // file system. For target /p/a.lua, tag tmp and suffix 258 it is /p/.a.lua.tmp-258.
    fs::path p = target.parent_path() / fmt::format(".{}.{}-{}", target.filename().string(), tag, *suffix);
    int err = make(p);
    if (err == 0) {
      return p.string();
    }
    // Only a name collision is worth another attempt, up to 16 in all. Other errors, such as a
    // missing permission, would come back with any name.
    if (err != EEXIST) {
      return Fail(errnoError(p.string(), err));
    }
  }
  return Fail(errnoError(target.string(), EEXIST));
}

// Writes `bytes` into a new temporary file beside `target` (created
// exclusively with mode 0600, synced, then given mode 0644) and renames it
// over `target`. `beforeRename` runs with the temporary file complete.
Status writeFileAtomic(const std::string& targetPath, std::string_view bytes,
                       const std::function<Status()>& beforeRename) {
  fs::path target(targetPath);
  fs::path dir = target.parent_path();
  if (auto st = makeDirs(dir); !st) {
    return Fail(Wrapf(st.error(), "create post_processors directory {}: {}", Quote(dir.string())));
  }
  int fd = -1;
  auto tmp = exclusiveSibling(target, "tmp", [&](const fs::path& p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd < 0 ? errno : 0;
  });
  if (!tmp) {
    return Fail(Wrapf(tmp.error(), "create temp file in {}: {}", Quote(dir.string())));
  }
  // Common exit for failures after the temporary file exists: it closes the descriptor if still
  // open and removes the file. Callers build the error first, because close and unlink can
  // overwrite errno.
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(tmp->c_str());
    return Fail(std::move(err));
  };
  // write may accept fewer bytes than asked or be interrupted by a signal, so the loop continues
  // from the count already written.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errnoError(fmt::format("write temp post-processor file {}", Quote(*tmp)), errno));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the target's
  // name on a file whose content was not yet written.
  if (::fsync(fd) != 0) {
    return fail(errnoError(fmt::format("sync temp post-processor file {}", Quote(*tmp)), errno));
  }
  // fd is cleared before the close so that fail does not close the number again. By then it could
  // belong to a file opened by another thread.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) {
    return fail(errnoError(fmt::format("close temp post-processor file {}", Quote(*tmp)), errno));
  }
  if (::chmod(tmp->c_str(), 0644) != 0) {
    return fail(errnoError(fmt::format("chmod temp post-processor file {}", Quote(*tmp)), errno));
  }
  // The hook runs after every step that prepares the new file, so a failure up to this point
  // leaves the target as it was.
  if (beforeRename) {
    if (auto st = beforeRename(); !st) {
      return fail(st.error());
    }
  }
  if (::rename(tmp->c_str(), targetPath.c_str()) != 0) {
    return fail(errnoError(fmt::format("rename {} -> {}", Quote(*tmp), Quote(targetPath)), errno));
  }
  return {};
}

}  // namespace

std::map<std::string, Json> jsonObjectToMap(const Json& obj) {
  std::map<std::string, Json> out;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      out.emplace(it.key(), it.value());
    }
  }
  return out;
}

// Accepts 1 to 48 characters from a-z, 0-9, underscore and hyphen, and refuses the word
// "validate". Slashes and dots are excluded, so an accepted id cannot add a directory or an
// extension to a path.
bool isValidPostSlug(std::string_view id) {
  if (id.empty() || id.size() > 48 || id == "validate") {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The pointer leads into entries and holds only while the catalogue lives and its entries are not
// changed.
const builtInPostEntry* BuiltInPostCatalog::find(std::string_view id) const {
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : &entries[it->second];
}

Result<BuiltInPostCatalog> buildBuiltInPostCatalog(const Result<std::vector<EmbeddedPostFile>>& listing) {
  if (!listing) {
    return Fail(Wrapf(listing.error(), "glob embedded built-in post-processors: {}"));
  }
  std::vector<EmbeddedPostFile> files;
  for (const auto& f : *listing) {
    std::string_view name = f.path;
    if (!name.starts_with("post_processors/")) {
      continue;
    }
    name.remove_prefix(std::string_view("post_processors/").size());
    // Only scripts directly in the directory count: post_processors/a.lua is taken,
    // post_processors/x/a.lua is not.
    if (name.find('/') == std::string_view::npos && name.ends_with(".lua")) {
      files.push_back(f);
    }
  }
  if (files.empty()) {
    return Fail("no built-in .lua post-processors found in embedded assets.PostProcessorsFS");
  }
  // Sorting by path makes the result independent of the listing's order, including which of two
  // scripts with one id comes first.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  BuiltInPostCatalog cat;
  for (const auto& f : files) {
    std::string path(f.path);
    std::string stem = fs::path(path).stem().string();
    auto header = parseLuaPostHeader(f.bytes);
    if (!header) {
      return Fail(Wrapf(header.error(), "parse embedded post-processor {} metadata: {}", Quote(path)));
    }
    LuaPostMetadata meta = vexoapi::LuaPostMetadataFromMap(*header);
    // An id in the header takes precedence; the file name without its extension is the fallback.
    // Either one must pass the slug check.
    std::string id = meta.ID.empty() ? stem : meta.ID;
    if (!isValidPostSlug(id)) {
      return Fail(base::Errorf("invalid built-in post-processor id {} in {}", Quote(id), Quote(path)));
    }
    // Each default is written both to the typed fields and to this copy of the header, so the
    // record and its Metadata agree.
    Json map = *header;
    map["id"] = id;
    if (meta.Name.empty()) {
      meta.Name = id;
      map["name"] = id;
    }
    if (meta.FileExtension.empty()) {
      meta.FileExtension = kDefaultPostExtension;
      map["file_extension"] = kDefaultPostExtension;
    }
    if (meta.BaseDialect.empty()) {
      meta.BaseDialect = kDefaultPostDialect;
      map["base_dialect"] = kDefaultPostDialect;
    }
    if (meta.APIVersion <= 0) {
      meta.APIVersion = 1;
      map["api_version"] = 1;
    }
    builtInPostEntry e;
    e.record.ID = id;
    e.record.Name = meta.Name;
    e.record.Description = meta.Description;
    e.record.APIVersion = meta.APIVersion;
    e.record.IsBuiltIn = true;
    e.record.BuiltIn = true;
    e.record.FileExtension = meta.FileExtension;
    e.record.BaseDialect = meta.BaseDialect;
    e.record.Metadata = jsonObjectToMap(map);
    e.record.SHA256 = base::SHA256Hex(f.bytes);
    e.source = f.bytes;
    cat.entries.push_back(std::move(e));
  }
  // The stable sort keeps equal ids in path order. Indexes are assigned only afterwards, since
  // sorting moves the entries.
  std::stable_sort(cat.entries.begin(), cat.entries.end(),
                   [](const auto& a, const auto& b) { return a.record.ID < b.record.ID; });
  for (size_t i = 0; i < cat.entries.size(); ++i) {
    // Two scripts declaring one id: the first in order wins the lookup.
    cat.byID.emplace(cat.entries[i].record.ID, i);
  }
  return cat;
}

const Result<BuiltInPostCatalog>& loadBuiltInPostProcessors() {
  static const Result<BuiltInPostCatalog> catalog = buildBuiltInPostCatalog(embeddedPostProcessorFiles());
  return catalog;
}

// ---- PostSourceChange ----

PostSourceChange::PostSourceChange(PostSourceChange&& other) noexcept { *this = std::move(other); }

PostSourceChange& PostSourceChange::operator=(PostSourceChange&& other) noexcept {
  // A change still pending in this object is undone before its fields are overwritten; otherwise
  // the means to restore it would be lost. Self-assignment must skip this, or it would undo its
  // own change.
  if (this != &other) {
    (void)Undo();
    kind_ = other.kind_;
    // Responsibility moves with the flag. The source becomes inactive, so its destructor does not
    // revert the change now held here.
    active_ = std::exchange(other.active_, false);
    target_ = std::move(other.target_);
    backup_ = std::move(other.backup_);
    previousBytes_ = std::move(other.previousBytes_);
    hadPrevious_ = other.hadPrevious_;
    mu_ = other.mu_;
    map_ = other.map_;
    id_ = std::move(other.id_);
    previousEntry_ = std::move(other.previousEntry_);
  }
  return *this;
}

// A destructor cannot return the status, so a caller that needs to know whether the restore worked
// must call Undo itself.
PostSourceChange::~PostSourceChange() { (void)Undo(); }

Result<PostSourceChange> PostSourceChange::WriteFile(const std::string& target, std::string_view bytes) {
  PostSourceChange c;
  c.kind_ = Kind::kFile;
  c.target_ = target;
  // Once the new content is complete, the previous file gets a second name
  // so that it can come back if the row does not commit.
  auto keepPrevious = [&]() -> Status {
    // The link refers to the same file as the target, so the old content survives under the backup
    // name when the rename replaces the target.
    auto link = exclusiveSibling(fs::path(target), "prev", [&](const fs::path& p) {
      return ::link(target.c_str(), p.c_str()) == 0 ? 0 : errno;
    });
    if (link) {
      c.backup_ = *link;
      c.hadPrevious_ = true;
      return {};
    }
    struct stat st {};
    // The link also fails when there is no target yet. That is a normal first save, and undoing it
    // means removing the new file.
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
      c.hadPrevious_ = false;
      return {};
    }
    // No hard links here: keep the previous bytes instead.
    auto old = base::ReadFile(target);
    if (!old) {
      return Fail(Wrapf(old.error(), "keep previous post-processor file {}: {}", Quote(target)));
    }
    c.previousBytes_ = std::move(*old);
    c.hadPrevious_ = true;
    return {};
  };
  // On failure the target was not replaced, so only the extra backup name has to go. The change
  // becomes active after success alone.
  if (auto st = writeFileAtomic(target, bytes, keepPrevious); !st) {
    if (!c.backup_.empty()) {
      ::unlink(c.backup_.c_str());
    }
    c.active_ = false;
    return Fail(st.error());
  }
  c.active_ = true;
  return c;
}

// Keeps pointers to the mutex and the map, so both must outlive the change unless Keep or Undo has
// ended it. The lock covers the replacement only and is not held until then.
PostSourceChange PostSourceChange::SetMemory(std::mutex& mu, std::map<std::string, std::string>& map,
                                             const std::string& id, std::string bytes) {
  PostSourceChange c;
  c.kind_ = Kind::kMemory;
  c.mu_ = &mu;
  c.map_ = &map;
  c.id_ = id;
  std::lock_guard lock(mu);
  if (auto it = map.find(id); it != map.end()) {
    c.previousEntry_ = std::move(it->second);
    it->second = std::move(bytes);
  } else {
    map.emplace(id, std::move(bytes));
  }
  c.active_ = true;
  return c;
}

// Makes the change final: the backup name is removed, and later calls to Undo, including the
// destructor's, do nothing.
void PostSourceChange::Keep() {
  if (active_ && kind_ == Kind::kFile && !backup_.empty()) {
    ::unlink(backup_.c_str());
  }
  active_ = false;
}

Status PostSourceChange::Undo() {
  if (!active_) {
    return {};
  }
  // Cleared before any work, so the restore is tried at most once. After a failed Undo the
  // destructor does not try again.
  active_ = false;
  switch (kind_) {
    case Kind::kNone:
      return {};
    case Kind::kMemory: {
      std::lock_guard lock(*mu_);
      if (previousEntry_) {
        (*map_)[id_] = std::move(*previousEntry_);
      } else {
        map_->erase(id_);
      }
      return {};
    }
    case Kind::kFile:
      break;
  }
  // A file is restored in one of three ways: rename the backup over the target, rewrite the bytes
  // held in memory, or delete the target if there was none before. In the last case a file already
  // gone counts as success.
  if (!backup_.empty()) {
    if (::rename(backup_.c_str(), target_.c_str()) != 0) {
      return Fail(errnoError(fmt::format("restore post-processor file {}", Quote(target_)), errno));
    }
    return {};
  }
  if (previousBytes_) {
    return writeFileAtomic(target_, *previousBytes_, nullptr);
  }
  if (!hadPrevious_ && ::unlink(target_.c_str()) != 0 && errno != ENOENT) {
    return Fail(errnoError(fmt::format("remove post-processor file {}", Quote(target_)), errno));
  }
  return {};
}

}  // namespace spindrake::shopconfig
