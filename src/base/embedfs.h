#pragma once
// Read-only file trees with "/" paths: one over ZIP bytes (the archives built
// into the executable) and one over a disk folder (development mode), behind
// one interface so callers need not know which they read.
//
// Paths follow the usual rules for such trees: relative, "/" separated, no
// empty, "." or ".." element; "." names the root. Anything else fails with
// ErrInvalidPath; a path that names nothing fails with ErrNotExist.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::base {

class ZipReader;

inline const ErrorClass ErrInvalidPath{"invalid argument"};
inline const ErrorClass ErrBadPattern{"syntax error in pattern"};

// Whether `p` is a path such trees accept.
bool ValidTreePath(std::string_view p);

// Lexical clean of a "/" path: repeated separators collapse, "." elements
// drop, ".." removes the element before it; an empty result is ".".
std::string CleanSlashPath(std::string_view p);

// Shell-style match of `name` against `pattern`: "*" is any run of non-"/"
// characters, "?" one non-"/" character, "[a-z]" / "[^a-z]" a class, "\\x" a
// literal x. A malformed pattern fails with ErrBadPattern.
Result<bool> PathMatch(std::string_view pattern, std::string_view name);

struct TreeEntry {
  std::string name;  // last element of the path ("." for the root)
  bool isDir = false;
  uint64_t size = 0;
  uint32_t mode = 0;
};

class FileTree {
 public:
  using Sink = std::function<Status(std::string_view chunk)>;

  virtual ~FileTree() = default;

  virtual Result<TreeEntry> Stat(std::string_view path) const = 0;
  // A folder fails (it has no contents to read).
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // The file in chunks, for hashing without holding it whole.
  virtual Status Stream(std::string_view path, const Sink& sink) const = 0;
  // Entries of a folder, sorted by name.
  virtual Result<std::vector<TreeEntry>> ReadDir(std::string_view dir) const = 0;
  // The tree below `dir`, as its own tree (paths relative to `dir`).
  virtual Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const = 0;

  bool Exists(std::string_view path) const { return Stat(path).has_value(); }
  bool IsDir(std::string_view path) const;
  // Every path matching `pattern` (PathMatch per element), folder by folder
  // in name order; no match is an empty list, a malformed pattern an
  // ErrBadPattern error.
  Result<std::vector<std::string>> Glob(std::string_view pattern) const;
};

// A tree over ZIP bytes. Folders are those the archive names and those its
// file paths imply. Copies share the archive.
class ZipFS final : public FileTree {
 public:
  // `bytes` must outlive the tree and its copies.
  static Result<ZipFS> FromBytes(std::string_view bytes);

  Result<TreeEntry> Stat(std::string_view path) const override;
  Result<std::string> ReadFile(std::string_view path) const override;
  Status Stream(std::string_view path, const Sink& sink) const override;
  Result<std::vector<TreeEntry>> ReadDir(std::string_view dir) const override;
  Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const override;

  // Every file path of the tree, sorted.
  std::vector<std::string> Files() const;

  struct Index;

 private:
  ZipFS(std::shared_ptr<const Index> index, std::string prefix);
  // The archive path of tree path `path`, checked.
  Result<std::string> Full(std::string_view path) const;

  std::shared_ptr<const Index> index_;
  std::string prefix_;  // "" for the archive root, else "dir/"
};

// A tree over a disk folder. Paths are checked as above, and a path that
// resolves (through links) outside the root fails as not existing.
class DiskTree final : public FileTree {
 public:
  explicit DiskTree(std::filesystem::path root);

  Result<TreeEntry> Stat(std::string_view path) const override;
  Result<std::string> ReadFile(std::string_view path) const override;
  Status Stream(std::string_view path, const Sink& sink) const override;
  Result<std::vector<TreeEntry>> ReadDir(std::string_view dir) const override;
  Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const override;

  const std::filesystem::path& Root() const { return root_; }

 private:
  Result<std::filesystem::path> Resolve(std::string_view path) const;

  std::filesystem::path root_;
};

}  // namespace spindrake::base
