/*
 * Gives read-only access to file trees named by slash-separated relative paths, held either in a
 * zip archive or in a folder on disk. Both trees check a path first, then look it up, and report
 * failures with the path the caller used. The zip tree builds an index of all its folders and
 * files once and shares it with its subtrees; the disk tree resolves links anew on each call and
 * refuses targets outside its root. Glob works on either through Stat and ReadDir, with a matcher
 * in which stars and question marks stop at a separator.
 */
#include "base/embedfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/utf8.h"
#include "base/zip.h"

namespace spindrake::base {

namespace fs = std::filesystem;

// Accepts "." or plain elements joined by single slashes. A leading, trailing or doubled slash
// produces an empty element and is refused, as is any "." or ".." inside a longer path, so a valid
// path cannot climb out by its text alone.
bool ValidTreePath(std::string_view p) {
  if (p == ".") {
    return true;
  }
  if (p.empty()) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// Works on the text only, without looking at files. "a/./b/../c" becomes "a/c", an empty path
// becomes ".", and a trailing slash is dropped.
std::string CleanSlashPath(std::string_view p) {
  const bool rooted = p.starts_with("/");
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      slash = p.size();
    }
    std::string_view elem = p.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("a/../.." gives "..") and a rooted one drops it ("/.."
      // gives "/").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      s += '/';
    }
    s += out[i];
  }
  return s.empty() ? "." : s;
}

namespace {

// The first two errors carry a class that callers can test for; the two about folders carry only
// their text.
Error invalidPath(std::string_view op, std::string_view path) {
  return Error(ErrInvalidPath, fmt::format("{} {}: invalid argument", op, path));
}
Error notExist(std::string_view op, std::string_view path) {
  return Error(ErrNotExist, fmt::format("{} {}: file does not exist", op, path));
}
Error isADir(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: is a directory", op, path));
}
Error notADir(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: not a directory", op, path));
}

// One pattern chunk against the start of `s`; on a match, what is left of
// `s`. The whole chunk is checked for syntax even after a mismatch.
struct ChunkResult {
  std::string_view rest;
  bool ok = false;
};

// Reads one character of a class, escaped or not, and returns it with what follows. An unescaped
// '-' or ']' cannot stand here. The remainder is never empty on success, since a class still needs
// its closing bracket; matchChunk relies on that when it looks at the next byte.
Result<std::pair<char32_t, std::string_view>> getEsc(std::string_view chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') {
    return Fail(ErrBadPattern);
  }
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) {
      return Fail(ErrBadPattern);
    }
  }
  auto [r, n] = DecodeRune(chunk);
  if (r == kRuneError && n == 1) {
    return Fail(ErrBadPattern);
  }
  chunk.remove_prefix(n);
  if (chunk.empty()) {
    return Fail(ErrBadPattern);
  }
  return std::pair{r, chunk};
}

Result<ChunkResult> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, the loop no longer touches s and only parses the rest of the chunk. The
    // s[0] reads below depend on this check.
    if (!failed && s.empty()) {
      failed = true;
    }
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' closes the class only after at least one range, so "[]" is a malformed pattern
          // and not an empty class.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) {
            return Fail(lo.error());
          }
          // A single character is a range of one: "[a-cx]" is read as a to c, then x to x.
          char32_t hi = lo->first;
          chunk = lo->second;
          if (chunk[0] == '-') {
            auto h = getEsc(chunk.substr(1));
            if (!h) {
              return Fail(h.error());
            }
            hi = h->first;
            chunk = h->second;
          }
          if (lo->first <= r && r <= hi) {
            match = true;
          }
          ++nrange;
        }
        // Fails when a plain class did not match or a negated one did.
        if (match == negated) {
          failed = true;
        }
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') {
            failed = true;
          }
          // Steps over a whole UTF-8 character, so '?' takes "é" as one although it is two bytes.
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          return Fail(ErrBadPattern);
        }
        // The escaped character is compared literally, as any ordinary byte is.
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) {
            failed = true;
          }
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) {
    return ChunkResult{};
  }
  return ChunkResult{s, true};
}

// Splits off the leading stars and the chunk up to the next star outside a
// class.
struct Chunk {
  bool star = false;
  std::string_view chunk, rest;
};
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // Skips the escaped character, so "\*" does not end the chunk. A lone backslash at the end
      // is left for matchChunk to report.
      if (i + 1 < pattern.size()) {
        ++i;
      }
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir == ".") {
    return std::string(name);
  }
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace

// Matches the whole name, one chunk at a time. For "*.txt" and "a.txt" the chunk ".txt" fails at
// the start, then fits after one skipped byte and leaves nothing, so the result is true. A
// malformed pattern is an error, even when the name had already failed to match.
Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    auto m = matchChunk(c.chunk, name);
    // The last chunk must use up the name. For "*a" and "aba" the first try leaves "ba", so the
    // search below goes on to the final "a".
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) {
      return Fail(m.error());
    }
    bool advanced = false;
    if (c.star) {
      // Lets the star swallow one more byte each round, stopping at a slash. Swallowing none was
      // tried above, hence i + 1.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (!t) {
          return Fail(t.error());
        }
        if (t->ok) {
          if (pattern.empty() && !t->rest.empty()) {
            continue;
          }
          name = t->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) {
      continue;
    }
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      if (auto t = matchChunk(r.chunk, ""); !t) {
        return Fail(t.error());
      }
    }
    return false;
  }
  return name.empty();
}

bool FileTree::IsDir(std::string_view path) const {
  auto st = Stat(path);
  return st && st->isDir;
}

Result<std::vector<std::string>> FileTree::Glob(std::string_view pattern) const {
  // Checks the syntax of the whole pattern up front, so a malformed one is reported even if no
  // folder is ever read.
  if (auto ok = PathMatch(pattern, ""); !ok) {
    return Fail(ok.error());
  }
  std::vector<std::string> out;
  // Without wildcards the pattern is just a path, which is returned if it exists.
  if (!hasMeta(pattern)) {
    if (Stat(pattern)) {
      out.emplace_back(pattern);
    }
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : pattern.substr(0, slash);
  const std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = "/";
  }
  std::vector<std::string> dirs;
  if (hasMeta(dir)) {
    auto sub = Glob(dir);
    if (!sub) {
      return Fail(sub.error());
    }
    dirs = std::move(*sub);
  } else {
    dirs.emplace_back(dir);
  }
  for (const std::string& d : dirs) {
    auto entries = ReadDir(d);
    if (!entries) {
      continue;  // not a folder, or unreadable: no matches there
    }
    for (const TreeEntry& e : *entries) {
      auto m = PathMatch(file, e.name);
      if (!m) {
        return Fail(m.error());
      }
      if (*m) {
        out.push_back(joinPath(d, e.name));
      }
    }
  }
  return out;
}

// ---- ZipFS ----

struct ZipFS::Index {
  struct Node {
    bool isDir = false;
    size_t entry = SIZE_MAX;  // archive index of a file
    uint64_t size = 0;
    uint32_t mode = 0;
    std::set<std::string> children;  // names, for folders
  };
  // Kept next to the nodes because their entry numbers are positions in this reader's list.
  std::unique_ptr<ZipReader> reader;
  std::map<std::string, Node, std::less<>> nodes;  // "." is the root
};

namespace {

std::string_view lastElem(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}
std::string_view parentOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : p.substr(0, slash);
}

// Registers folder `p` and its parents; false when one of them is a file.
bool addDirs(ZipFS::Index& idx, std::string_view p) {
  if (p == ".") {
    return true;
  }
  // A known path ends the recursion: a folder's parents were registered with it, and a file cannot
  // hold children.
  auto it = idx.nodes.find(p);
  if (it != idx.nodes.end()) {
    return it->second.isDir;
  }
  if (!addDirs(idx, parentOf(p))) {
    return false;
  }
  ZipFS::Index::Node n;
  n.isDir = true;
  n.mode = S_IFDIR | 0755;
  idx.nodes.emplace(std::string(p), std::move(n));
  idx.nodes.find(parentOf(p))->second.children.emplace(lastElem(p));
  return true;
}

}  // namespace

ZipFS::ZipFS(std::shared_ptr<const Index> index, std::string prefix)
    : index_(std::move(index)), prefix_(std::move(prefix)) {}

// Builds the tree from the archive's flat list. Folders without an entry of their own are created
// from the paths of their files, so "a/b/c.txt" alone yields "a" and "a/b".
Result<ZipFS> ZipFS::FromBytes(std::string_view bytes) {
  auto reader = ZipReader::OpenBytes(bytes);
  if (!reader) {
    return Fail(reader.error());
  }
  auto idx = std::make_shared<Index>();
  idx->reader = std::make_unique<ZipReader>(std::move(*reader));
  Index::Node root;
  root.isDir = true;
  root.mode = S_IFDIR | 0755;
  idx->nodes.emplace(".", std::move(root));
  const auto& entries = idx->reader->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& e = entries[i];
    std::string_view name = e.name;
    while (name.ends_with("/")) {
      name.remove_suffix(1);
    }
    // Entries a tree cannot name, and links, are not part of the tree.
    if (e.isLinkOrSpecial || name.empty() || !ValidTreePath(name)) {
      continue;
    }
    if (e.isDir) {
      // If a file already has this name, addDirs refuses and the folder entry is ignored.
      addDirs(*idx, name);
      continue;
    }
    if (!addDirs(*idx, parentOf(name))) {
      continue;
    }
    auto it = idx->nodes.find(name);
    // A folder stays a folder when a file of the same name comes later, or its children would lose
    // their parent. Between two files of the same name the later entry wins.
    if (it != idx->nodes.end() && it->second.isDir) {
      continue;
    }
    Index::Node n;
    n.entry = i;
    n.size = e.size;
    // Entries without a recorded mode are given that of an ordinary readable file.
    n.mode = e.mode != 0 ? e.mode : (S_IFREG | 0644);
    idx->nodes.insert_or_assign(std::string(name), std::move(n));
    idx->nodes.find(parentOf(name))->second.children.emplace(lastElem(name));
  }
  return ZipFS(std::move(idx), "");
}

// Turns a path of this tree into an index key. prefix_ is empty or ends in a slash: with
// "static/", "a.css" becomes "static/a.css" and "." becomes "static".
Result<std::string> ZipFS::Full(std::string_view path) const {
  if (!ValidTreePath(path)) {
    return Fail(ErrInvalidPath);
  }
  if (path == ".") {
    return prefix_.empty() ? std::string(".") : prefix_.substr(0, prefix_.size() - 1);
  }
  return prefix_ + std::string(path);
}

Result<TreeEntry> ZipFS::Stat(std::string_view path) const {
  auto full = Full(path);
  if (!full) {
    return Fail(invalidPath("stat", path));
  }
  auto it = index_->nodes.find(*full);
  if (it == index_->nodes.end()) {
    return Fail(notExist("stat", path));
  }
  return TreeEntry{std::string(lastElem(path)), it->second.isDir, it->second.size, it->second.mode};
}

Result<std::string> ZipFS::ReadFile(std::string_view path) const {
  auto full = Full(path);
  if (!full) {
    return Fail(invalidPath("open", path));
  }
  auto it = index_->nodes.find(*full);
  if (it == index_->nodes.end()) {
    return Fail(notExist("open", path));
  }
  if (it->second.isDir) {
    return Fail(isADir("read", path));
  }
  return index_->reader->ReadAllAt(it->second.entry);
}

Status ZipFS::Stream(std::string_view path, const Sink& sink) const {
  auto full = Full(path);
  if (!full) {
    return Fail(invalidPath("open", path));
  }
  auto it = index_->nodes.find(*full);
  if (it == index_->nodes.end()) {
    return Fail(notExist("open", path));
  }
  if (it->second.isDir) {
    return Fail(isADir("read", path));
  }
  return index_->reader->StreamAt(it->second.entry, sink);
}

Result<std::vector<TreeEntry>> ZipFS::ReadDir(std::string_view dir) const {
  auto full = Full(dir);
  if (!full) {
    return Fail(invalidPath("open", dir));
  }
  auto it = index_->nodes.find(*full);
  if (it == index_->nodes.end()) {
    return Fail(notExist("open", dir));
  }
  if (!it->second.isDir) {
    return Fail(notADir("readdir", dir));
  }
  std::vector<TreeEntry> out;
  out.reserve(it->second.children.size());
  // The set is ordered, so entries come out sorted by name, as they do from DiskTree.
  for (const std::string& name : it->second.children) {
    const std::string child = *full == "." ? name : *full + "/" + name;
    const Index::Node& n = index_->nodes.find(child)->second;
    out.push_back(TreeEntry{name, n.isDir, n.size, n.mode});
  }
  return out;
}

Result<std::unique_ptr<FileTree>> ZipFS::Sub(std::string_view dir) const {
  auto full = Full(dir);
  if (!full) {
    return Fail(invalidPath("sub", dir));
  }
  auto it = index_->nodes.find(*full);
  if (it == index_->nodes.end()) {
    return Fail(notExist("sub", dir));
  }
  if (!it->second.isDir) {
    return Fail(notADir("sub", dir));
  }
  // Full already includes this tree's own prefix, so subtrees of subtrees work without further
  // joining.
  std::string prefix = *full == "." ? std::string() : *full + "/";
  return std::unique_ptr<FileTree>(new ZipFS(index_, std::move(prefix)));
}

std::vector<std::string> ZipFS::Files() const {
  std::vector<std::string> out;
  // Keys with the same prefix lie next to each other in the ordered map, so the walk starts at the
  // first and stops at the first that differs. The paths returned are relative to this tree.
  for (auto it = index_->nodes.lower_bound(prefix_); it != index_->nodes.end(); ++it) {
    if (!it->first.starts_with(prefix_)) {
      break;
    }
    if (!it->second.isDir) {
      out.push_back(it->first.substr(prefix_.size()));
    }
  }
  return out;
}

// ---- DiskTree ----

DiskTree::DiskTree(fs::path root) : root_(std::move(root)) {}

// Gives the real location of a path with all links followed. Anything that cannot be resolved, or
// that leads outside the root, looks to the caller like a missing file.
Result<fs::path> DiskTree::Resolve(std::string_view path) const {
  if (!ValidTreePath(path)) {
    return Fail(ErrInvalidPath);
  }
  std::error_code ec;
  // The root is resolved as well, since both sides must be free of links for the comparison below
  // to hold.
  const fs::path croot = fs::canonical(root_, ec);
  if (ec) {
    return Fail(ErrNotExist);
  }
  if (path == ".") {
    return croot;
  }
  const fs::path full = fs::canonical(root_ / fs::path(std::string(path)), ec);
  if (ec) {
    return Fail(ErrNotExist);
  }
  // A link may lead anywhere; only targets inside the root count.
  const fs::path rel = full.lexically_relative(croot);
  // Compares whole path elements, not text: for the root "/srv/tree", the target "/srv/tree2"
  // gives "../tree2" and is refused, though it begins with the same characters.
  if (rel.empty() || *rel.begin() == "..") {
    return Fail(ErrNotExist);
  }
  return full;
}

namespace {

Error resolveError(const Error& e, std::string_view op, std::string_view path) {
  if (Is(e, ErrInvalidPath)) {
    return invalidPath(op, path);
  }
  return notExist(op, path);
}

// Folders report size 0 whatever the file system says, which matches the zip tree.
Result<TreeEntry> statPath(const fs::path& p, std::string_view name) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(notExist("stat", name));
  }
  return TreeEntry{std::string(name), S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size),
                   static_cast<uint32_t>(st.st_mode)};
}

}  // namespace

Result<TreeEntry> DiskTree::Stat(std::string_view path) const {
  auto p = Resolve(path);
  if (!p) {
    return Fail(resolveError(p.error(), "stat", path));
  }
  auto st = statPath(*p, lastElem(path));
  if (!st) {
    // statPath knows only the last element, so the error is built again with the full path.
    return Fail(notExist("stat", path));
  }
  return st;
}

Result<std::string> DiskTree::ReadFile(std::string_view path) const {
  auto p = Resolve(path);
  if (!p) {
    return Fail(resolveError(p.error(), "open", path));
  }
  if (fs::is_directory(*p)) {
    return Fail(isADir("read", path));
  }
  return base::ReadFile(*p);
}

Status DiskTree::Stream(std::string_view path, const Sink& sink) const {
  auto p = Resolve(path);
  if (!p) {
    return Fail(resolveError(p.error(), "open", path));
  }
  if (fs::is_directory(*p)) {
    return Fail(isADir("read", path));
  }
  UniqueFd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  }
  // Reads in pieces of 64 KiB, so memory use does not depend on the file's size. The sink sees
  // each piece only during its call, as the buffer is reused.
  std::unique_ptr<char[]> buf(new char[size_t{64} << 10]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), size_t{64} << 10);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) {
        continue;
      }
      return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
    }
    // End of file. For an empty file the sink is never called.
    if (n == 0) {
      return {};
    }
    // An error from the sink ends the reading and goes to the caller unchanged.
    if (auto st = sink(std::string_view(buf.get(), static_cast<size_t>(n))); !st) {
      return st;
    }
  }
}

Result<std::vector<TreeEntry>> DiskTree::ReadDir(std::string_view dir) const {
  auto p = Resolve(dir);
  if (!p) {
    return Fail(resolveError(p.error(), "open", dir));
  }
  if (!fs::is_directory(*p)) {
    return Fail(notADir("readdir", dir));
  }
  std::vector<TreeEntry> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(*p, ec)) {
    const std::string name = de.path().filename().string();
    const std::string child = dir == "." ? name : std::string(dir) + "/" + name;
    // Links leading out of the tree, and broken ones, are left out.
    auto resolved = Resolve(child);
    if (!resolved) {
      continue;
    }
    // A link is listed under its own name but with the size, mode and kind of its target.
    if (auto st = statPath(*resolved, name)) {
      out.push_back(std::move(*st));
    }
  }
  // If the folder could not be opened, the iterator starts at its end and the loop is skipped, so
  // the error shows up only here.
  if (ec) {
    return Fail(Errorf("readdir {}: {}", dir, ec.message()));
  }
  // The file system returns entries in no particular order; sorting makes listings and Glob
  // results repeatable.
  std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::unique_ptr<FileTree>> DiskTree::Sub(std::string_view dir) const {
  auto p = Resolve(dir);
  if (!p) {
    return Fail(resolveError(p.error(), "sub", dir));
  }
  if (!fs::is_directory(*p)) {
    return Fail(notADir("sub", dir));
  }
  // The resolved folder becomes the new root, so containment is now judged against it: a link from
  // there to another part of the parent tree works in the parent but counts as missing here.
  return std::unique_ptr<FileTree>(new DiskTree(*p));
}

}  // namespace spindrake::base
