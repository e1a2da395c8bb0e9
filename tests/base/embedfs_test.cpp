/*
 * Checks slash-path matching and cleaning as plain functions, then runs one set of read, list,
 * glob and sub-tree checks over two FileTree implementations. A sample archive is built in memory
 * and opened as a ZipFS, and the files that tree reports are written to a temporary folder for a
 * DiskTree. Both trees therefore hold the same content, and a difference in behaviour shows up as
 * a failure labelled "zip" or "disk". Symbolic links and a missing root exist only on disk, so
 * those cases use DiskTree alone.
 */
#include "base/embedfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/zip.h"

namespace spindrake::base {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PathMatch, FollowsShellRulesPerElement) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*x", "xxx", true},
      {"*.html", "index.html", true},
      {"*.html", ".html", true},
      {"*.html", "index.htm", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    // The result has two layers: an error for a malformed pattern, and otherwise a bool. A plain
    // mismatch is a success holding false, so the error is ruled out before the value is read.
    auto m = PathMatch(c.pattern, c.name);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.match);
  }
  // Some of these fail to match "x" before the broken part is reached: in "a[" the "a" already
  // differs. ErrBadPattern is still expected, so a matcher may not return false early without
  // checking the rest of the pattern.
  for (const char* bad : {"[]a]", "[-]", "[x-]", "[", "[^", "[^bc", "a[", "\\", "a*\\", "[a-", "*x["}) {
    SCOPED_TRACE(bad);
    auto m = PathMatch(bad, "x");
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrBadPattern));
  }
}

// ValidTreePath accepts only a path that is already in clean relative form, with "." as the root,
// and rewrites nothing. Dots inside a name are ordinary, so "b/c..d" style names pass while an
// element that is exactly ".." does not.
TEST(TreePaths, ValidAndClean) {
  for (const char* ok : {".", "a", "a/b", "a.b/c..d", "..a"}) {
    EXPECT_TRUE(ValidTreePath(ok)) << ok;
  }
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", "../a"}) {
    EXPECT_FALSE(ValidTreePath(bad)) << bad;
  }
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},           {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},      {"../x", "../x"},
               {"a/../../x", "../x"}, {"/../x", "/x"},       {"/", "/"},          {"./", "."},
               {"a/b/..", "a"},     {"..", ".."}};
  // Cleaning works on the text alone. In "a/../../x" the first ".." cancels "a" and the second has
  // nothing left to cancel, so it stays and gives "../x". Under a leading slash such a leftover is
  // dropped, which turns "/../x" into "/x". An empty path becomes ".".
  for (const Case& c : cases) {
    EXPECT_EQ(CleanSlashPath(c.in), c.out) << c.in;
  }
}

// Mixes folders that have their own entry, folders implied by a file's path, an empty folder and
// two names outside the tree's path rules. Later expectations list these names literally, so an
// added entry changes several of them.
std::string SampleArchive() {
  auto bytes = WriteZipBytes({
      {"static/", ""},
      {"static/css/app.css", "body{}"},
      {"static/js/a.js", "a"},
      {"static/js/b.js", "bb"},
      {"static/vendor/htmx.min.js", "htmx"},
      {"templates/", ""},  // folder named, files implied elsewhere
      {"templates/index.html", "<p>i</p>"},
      {"templates/partials/row.html", "<tr>"},
      {"templates/notes.txt", "n"},
      {"data/only/implied/deep.json", "{}"},  // parents never named
      {"../escape.txt", "x"},                 // names a tree cannot hold
      {"/abs.txt", "x"},
      {"empty/", ""},
  });
  EXPECT_TRUE(bytes) << bytes.error().message();
  return *bytes;
}

// The same assertions run over a ZipFS and over a DiskTree holding the same
// files, so development mode behaves as the embedded tree does.
class TreeFixture : public ::testing::Test {
 protected:
  // The order matters: the disk copy is produced by reading zip_, so the archive has to be open
  // first. Since only names from Files() are written, "../escape.txt" never reaches the real file
  // system.
  void SetUp() override {
    bytes_ = SampleArchive();
    auto z = ZipFS::FromBytes(bytes_);
    ASSERT_TRUE(z) << z.error().message();
    zip_ = std::make_unique<ZipFS>(std::move(*z));

    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("embedfs_test_{}", ::getpid());
    fs::remove_all(root_);
    for (const std::string& f : zip_->Files()) {
      // An ofstream creates no folders, so the parents have to exist before the file is opened.
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << *zip_->ReadFile(f);
    }
    // Files() reports no folders, so the loop above cannot produce this one. Without it the two
    // trees would differ in their root listing.
    fs::create_directories(root_ / "empty");
    disk_ = std::make_unique<DiskTree>(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The pointers are borrowed from the fixture's unique_ptr members and are valid only while it
  // lives.
  std::vector<const FileTree*> Trees() const { return {zip_.get(), disk_.get()}; }

  std::string bytes_;
  std::unique_ptr<ZipFS> zip_;
  fs::path root_;
  std::unique_ptr<DiskTree> disk_;
};

// Marks folders with a trailing slash so that one string comparison covers name, kind and order.
// The listing must have succeeded, because it is dereferenced without a check.
Strings Names(const Result<std::vector<TreeEntry>>& entries) {
  Strings out;
  for (const TreeEntry& e : *entries) {
    out.push_back(e.name + (e.isDir ? "/" : ""));
  }
  return out;
}

TEST_F(TreeFixture, ZipKeepsOnlyNamesATreeCanHold) {
  // Of the thirteen archive entries, three are folders and two have names the tree rejects, which
  // leaves these eight, sorted by full path.
  EXPECT_EQ(zip_->Files(), (Strings{"data/only/implied/deep.json", "static/css/app.css", "static/js/a.js",
                                    "static/js/b.js", "static/vendor/htmx.min.js", "templates/index.html",
                                    "templates/notes.txt", "templates/partials/row.html"}));
}

TEST_F(TreeFixture, StatReadAndStream) {
  for (const FileTree* t : Trees()) {
    SCOPED_TRACE(t == zip_.get() ? "zip" : "disk");
    EXPECT_EQ(*t->ReadFile("static/js/b.js"), "bb");
    std::string streamed;
    // The content may arrive in several pieces, so the callback appends. It returns a Status, and
    // an empty one means success.
    ASSERT_TRUE(t->Stream("templates/index.html", [&](std::string_view c) -> Status {
      streamed.append(c);
      return {};
    }));
    EXPECT_EQ(streamed, "<p>i</p>");
    auto st = t->Stat("static/js/b.js");
    ASSERT_TRUE(st);
    // Stat reports the last path element, not the path it was asked for.
    EXPECT_EQ(st->name, "b.js");
    EXPECT_EQ(st->size, 2u);
    EXPECT_FALSE(st->isDir);
    // These are the root, a folder with its own archive entry, one implied only by a deeper file,
    // and one that holds nothing.
    for (const char* dir : {".", "static", "data/only/implied", "empty"}) {
      EXPECT_TRUE(t->IsDir(dir)) << dir;
    }
    EXPECT_TRUE(t->Exists("static/vendor/htmx.min.js"));
    EXPECT_FALSE(t->IsDir("static/vendor/htmx.min.js"));

    struct Miss {
      const char* path;
      const ErrorClass* cls;
    } misses[] = {
        {"static/missing.js", &ErrNotExist}, {"nope/x", &ErrNotExist},     {"static/js/b.js/x", &ErrNotExist},
        {"/static/js/a.js", &ErrInvalidPath}, {"static/../static/js/a.js", &ErrInvalidPath},
        {"static//js/a.js", &ErrInvalidPath}, {"", &ErrInvalidPath},        {"../escape.txt", &ErrInvalidPath},
    };
    // ErrInvalidPath is about the form of the path: "static//js/a.js" would name a real file once
    // cleaned, yet it is refused and not repaired. "static/js/b.js/x" is well formed but passes
    // through a file, and must count as not existing in both trees.
    for (const Miss& m : misses) {
      SCOPED_TRACE(m.path);
      EXPECT_FALSE(t->Exists(m.path));
      auto r = t->ReadFile(m.path);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *m.cls)) << r.error().message();
      auto s = t->Stream(m.path, [](std::string_view) -> Status { return {}; });
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), *m.cls)) << s.error().message();
    }
    // A folder has no contents to read.
    EXPECT_FALSE(t->ReadFile("static"));
    EXPECT_FALSE(t->Stream("static", [](std::string_view) -> Status { return {}; }));
  }
  auto miss = zip_->ReadFile("static/missing.js");
  EXPECT_EQ(miss.error().message(), "open static/missing.js: file does not exist");
}

TEST_F(TreeFixture, ReadDirGlobAndSub) {
  for (const FileTree* t : Trees()) {
    SCOPED_TRACE(t == zip_.get() ? "zip" : "disk");
    // Entries come sorted, and "data/" is listed although the archive names only a file far below
    // it.
    EXPECT_EQ(Names(t->ReadDir(".")), (Strings{"data/", "empty/", "static/", "templates/"}));
    EXPECT_EQ(Names(t->ReadDir("templates")), (Strings{"index.html", "notes.txt", "partials/"}));
    EXPECT_EQ(Names(t->ReadDir("empty")), Strings{});
    EXPECT_FALSE(t->ReadDir("templates/index.html"));
    EXPECT_TRUE(Is(t->ReadDir("missing").error(), ErrNotExist));

    struct GlobCase {
      const char* pattern;
      Strings want;
    } globs[] = {
        {"templates/*.html", {"templates/index.html"}},
        {"templates/*/*.html", {"templates/partials/row.html"}},
        {"*/js/?.js", {"static/js/a.js", "static/js/b.js"}},
        {"static/[a-c]*", {"static/css"}},
        {"static/js/a.js", {"static/js/a.js"}},
        {"static/js/c.js", {}},
        {"missing/*.html", {}},
        {"templates/index.html/*", {}},
        {"empty/*", {}},
        {"*", {"data", "empty", "static", "templates"}},
    };
    // Results are full paths from the tree's root, without a slash after folders: "static/[a-c]*"
    // yields "static/css" but neither "js" nor "vendor". Matching nothing, even below a missing
    // folder or a file, is a success with an empty list.
    for (const GlobCase& g : globs) {
      SCOPED_TRACE(g.pattern);
      auto got = t->Glob(g.pattern);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, g.want);
    }
    auto bad = t->Glob("templates/[*.html");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrBadPattern));

    // Sub yields a pointer inside a Result, hence the double dereference below. Paths given to the
    // sub-tree and returned by its Glob are relative to the new root.
    auto sub = t->Sub("static");
    ASSERT_TRUE(sub) << sub.error().message();
    EXPECT_EQ(*(*sub)->ReadFile("css/app.css"), "body{}");
    EXPECT_EQ(Names((*sub)->ReadDir(".")), (Strings{"css/", "js/", "vendor/"}));
    EXPECT_EQ(*(*sub)->Glob("js/*.js"), (Strings{"js/a.js", "js/b.js"}));
    EXPECT_FALSE((*sub)->Exists("templates/index.html"));
    EXPECT_FALSE((*sub)->Exists("../templates/index.html"));
    auto subsub = (*sub)->Sub("vendor");
    ASSERT_TRUE(subsub);
    EXPECT_EQ(*(*subsub)->ReadFile("htmx.min.js"), "htmx");
    EXPECT_TRUE(Is(t->Sub("nothing").error(), ErrNotExist));
    EXPECT_FALSE(t->Sub("static/css/app.css"));
  }
}

TEST_F(TreeFixture, DiskTreeKeepsLinksInsideTheRoot) {
  // The name begins with the whole text of the root's path, so a containment check that compared
  // bare string prefixes would wrongly take this folder as inside.
  const fs::path outside = root_.string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_symlink(outside / "secret.txt", root_ / "static" / "out.txt");
  fs::create_directory_symlink(outside, root_ / "static" / "outdir");
  // A relative link resolves from the folder holding it: from "static/js", two steps up reach the
  // root, and then "templates/index.html".
  fs::create_symlink("../../templates/index.html", root_ / "static" / "js" / "in.html");
  fs::create_symlink(root_ / "missing", root_ / "static" / "dangling");

  struct Case {
    const char* path;
    bool readable;
  } cases[] = {
      {"static/out.txt", false},
      {"static/outdir/secret.txt", false},
      {"static/dangling", false},
      {"static/js/in.html", true},  // a link that stays inside is an ordinary file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = disk_->ReadFile(c.path);
    EXPECT_EQ(r.has_value(), c.readable);
    if (!c.readable) {
      // A link leading outside reports the same class as a missing file.
      EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().message();
      EXPECT_FALSE(disk_->Exists(c.path));
    }
  }
  // The listing leaves out "out.txt", "outdir" and "dangling", in agreement with Exists.
  EXPECT_EQ(Names(disk_->ReadDir("static")), (Strings{"css/", "js/", "vendor/"}));
  EXPECT_FALSE(disk_->Sub("static/outdir"));
  // A sub-tree checks against its own root.
  auto sub = disk_->Sub("static");
  ASSERT_TRUE(sub);
  EXPECT_FALSE((*sub)->Exists("out.txt"));
  EXPECT_FALSE((*sub)->Exists("js/in.html")) << "inside the outer root but outside the sub-tree";
  // TearDown removes only root_, so the sibling folder is removed here.
  fs::remove_all(outside);
}

// Construction accepts a missing folder, and the absence shows on lookup. Glob still succeeds,
// with an empty list.
TEST(DiskTree, MissingRootHoldsNothing) {
  DiskTree t("/nonexistent/embedfs/root");
  EXPECT_FALSE(t.Exists("."));
  EXPECT_TRUE(Is(t.ReadFile("a").error(), ErrNotExist));
  EXPECT_TRUE(*t.Glob("*.html") == Strings{});
}

}  // namespace
}  // namespace spindrake::base
