/*
 * Compares the archives embedded in the binary with the files they were made from, then runs the
 * packer program on a small tree of its own. DiskFiles lists a checkout folder and TreeFiles the
 * same folder in an archive, both as slash-separated archive paths, so that the two sets can be
 * compared directly. Browser libraries and fonts are checked against their installed sources
 * instead. These tests therefore need the checkout, node_modules and the font package present at
 * run time.
 */
#include "assets/assets.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "assets/archives.h"
#include "base/files.h"
#include "base/zip.h"

namespace spindrake::assets {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Fixed at compile time, so the tests read this same tree whatever directory they are started
// from.
const fs::path kSource = SPINDRAKE_SOURCE_DIR;

// Every file below `dir` of the checkout, as archive paths under `prefix`,
// leaving out what the packer leaves out.
std::set<std::string> DiskFiles(const std::string& prefix, const std::set<std::string>& skipPrefixes = {}) {
  std::set<std::string> out;
  const fs::path dir = kSource / prefix;
  // The directory iterator would throw on a missing folder. An empty set lets a folder absent from
  // the checkout match an empty one in the archive.
  if (!fs::exists(dir)) {
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      continue;
    }
    const std::string name = prefix + "/" + fs::relative(e.path(), dir).generic_string();
    // Looking for a slash followed by a dot anywhere in the path drops hidden files as well as
    // everything inside hidden folders, for example static/.cache/x.js.
    if (name.find("/.") != std::string::npos || name.ends_with("~")) {
      continue;
    }
    bool skip = false;
    for (const std::string& p : skipPrefixes) {
      skip = skip || name.starts_with(p);
    }
    if (!skip) {
      out.insert(name);
    }
  }
  return out;
}

std::set<std::string> TreeFiles(const base::ZipFS& tree, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& f : tree.Files()) {
    // The added slash keeps a sibling that merely shares the start of the name out of the set:
    // data/ does not match database/x.
    if (f.starts_with(prefix + "/")) {
      out.insert(f);
    }
  }
  return out;
}

// The archives hold exactly the checkout's files, byte for byte: a file the
// build rule missed, or an archive not rebuilt after an edit, shows here.
TEST(EmbeddedTrees, MatchTheCheckout) {
  struct Case {
    const base::ZipFS* tree;
    std::string folder;
    // Path prefixes removed from both sides before comparing. Under static they cover the
    // libraries that come from node_modules, which the next test checks.
    std::set<std::string> skip;
  } cases[] = {
      {&EmbeddedAssets(), "templates", {}},
      {&EmbeddedAssets(), "static", {"static/vendor/", "static/htmx.min.js"}},
      {&EmbeddedData(), "post_processors", {}},
      {&EmbeddedData(), "data", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_TRUE(c.tree->IsDir(c.folder)) << "present even when empty";
    std::set<std::string> inTree = TreeFiles(*c.tree, c.folder);
    for (auto it = inTree.begin(); it != inTree.end();) {
      bool skip = false;
      for (const std::string& p : c.skip) {
        skip = skip || it->starts_with(p);
      }
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and has
      // no increment in its header.
      it = skip ? inTree.erase(it) : std::next(it);
    }
    // Comparing the sets finds files missing on either side. It does not stop the test, so a file
    // that exists in the archive alone also fails the read below, with its error message.
    EXPECT_EQ(inTree, DiskFiles(c.folder, c.skip));
    for (const std::string& f : inTree) {
      auto disk = base::ReadFile(kSource / f);
      ASSERT_TRUE(disk) << disk.error().message();
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both files in full, as
      // EXPECT_EQ would.
      EXPECT_TRUE(*c.tree->ReadFile(f) == *disk) << f << " is stale";
    }
  }
  EXPECT_FALSE(EmbeddedAssets().Exists("data")) << "each tree holds its own folders";
  EXPECT_FALSE(EmbeddedData().Exists("static"));
}

TEST(EmbeddedTrees, CarryTheBrowserLibraries) {
  struct Case {
    const char* path;
    const char* source;  // under node_modules
  } cases[] = {
      {"static/htmx.min.js", "htmx.org/dist/htmx.min.js"},
      {"static/vendor/three.module.js", "three/build/three.module.js"},
      {"static/vendor/three.core.js", "three/build/three.core.js"},
      {"static/vendor/OrbitControls.js", "three/examples/jsm/controls/OrbitControls.js"},
      {"static/vendor/occt-import-js.js", "occt-import-js/dist/occt-import-js.js"},
      {"static/vendor/occt-import-js.wasm", "occt-import-js/dist/occt-import-js.wasm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto want = base::ReadFile(kSource / "node_modules" / c.source);
    ASSERT_TRUE(want) << want.error().message();
    auto got = EmbeddedAssets().ReadFile(c.path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == *want);
  }
  // The static sub-tree is what the page server sees.
  auto st = EmbeddedAssets().Sub("static");
  // Paths in the sub-tree drop the static/ prefix. A missing file there must still be reported as
  // ErrNotExist, not as some other error.
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)->Exists("vendor/occt-import-js.wasm"));
  EXPECT_TRUE((*st)->IsDir("vendor"));
  EXPECT_TRUE(Is((*st)->ReadFile("vendor/missing.js").error(), base::ErrNotExist));
}

// The PDF documents' faces, unchanged from the Debian package, and the
// licence that must travel with them.
TEST(EmbeddedTrees, CarryTheFontsWithTheirLicence) {
  const std::string faces[] = {"LiberationSans-Regular", "LiberationSans-Bold", "LiberationSans-Italic",
                               "LiberationSans-BoldItalic", "LiberationMono-Regular"};
  for (const std::string& face : faces) {
    SCOPED_TRACE(face);
    // Read from the system's font folder, so this test fails on a machine where the fonts are not
    // installed there.
    auto want = base::ReadFile(fs::path("/usr/share/fonts/truetype/liberation2") / (face + ".ttf"));
    ASSERT_TRUE(want) << want.error().message();
    auto got = EmbeddedData().ReadFile("fonts/" + face + ".ttf");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == *want);
  }
  auto licence = EmbeddedData().ReadFile("fonts/LICENSE");
  ASSERT_TRUE(licence) << licence.error().message();
  EXPECT_TRUE(*licence == *base::ReadFile(kSource / "src/assets/fonts/LICENSE"));
  EXPECT_NE(licence->find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
}

TEST(EmbeddedTrees, DataFilesAreKeptForTheProcess) {
  auto a = EmbeddedDataFile("data/dialect_specs.json");
  ASSERT_TRUE(a) << a.error().message();
  auto b = EmbeddedDataFile("data/dialect_specs.json");
  ASSERT_TRUE(b);
  // Compares addresses, not text: the second call must hand out the same storage, where a fresh
  // copy with equal contents would fail.
  EXPECT_EQ(a->data(), b->data()) << "one copy, handed out again";
  EXPECT_TRUE(*a == *base::ReadFile(kSource / "data/dialect_specs.json"));
  EXPECT_TRUE(Is(EmbeddedDataFile("data/none.json").error(), base::ErrNotExist));
  // A path that climbs out of the tree must fail even though it ends in the name of an existing
  // file. The kind of error is left open.
  EXPECT_FALSE(EmbeddedDataFile("../data/dialect_specs.json"));
}

// The packer itself: deterministic, rewrites nothing when nothing changed,
// picks up a changed file.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder, and the
    // removal clears what an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / fmt::format("assets_pack_test_{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "sub");
    Write("src/a.txt", "alpha");
    Write("src/sub/b.txt", "beta");
    // The packer's input has one archive path per line. A line ending in a slash is a folder
    // without a source; a file line has a tab and then the path on disk. The folders x/ and x/sub/
    // are not listed, and the packer has to add them itself.
    Write("list", "t/\nx/a.txt\t" + (dir_ / "src/a.txt").string() + "\nx/sub/b.txt\t" +
                      (dir_ / "src/sub/b.txt").string() + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the data is on disk before Pack
  // starts the packer.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir_ / rel, std::ios::binary) << data; }

  // Returns the status from std::system, where 0 means success. Other values are not the plain
  // exit code, so callers compare with 0 only. The last argument names the function that the
  // generated source defines.
  int Pack() {
    const std::string cmd = fmt::format("'{}' '{}' '{}' '{}' testZip", SPINDRAKE_ZIP_PACK, (dir_ / "list").string(),
                                        (dir_ / "out.zip").string(), (dir_ / "out.cpp").string());
    return std::system(cmd.c_str());
  }

  fs::path dir_;
};

TEST_F(PackerTest, RepacksOnlyWhatChanged) {
  ASSERT_EQ(Pack(), 0);
  const std::string first = *base::ReadFile(dir_ / "out.zip");
  const std::string firstCpp = *base::ReadFile(dir_ / "out.cpp");
  auto r = base::ZipReader::OpenBytes(first);
  ASSERT_TRUE(r);
  Strings names;
  for (const auto& e : r->Entries()) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (Strings{"t/", "x/", "x/a.txt", "x/sub/", "x/sub/b.txt"})) << "sorted, with every folder";
  EXPECT_NE(firstCpp.find(".incbin"), std::string::npos);
  EXPECT_NE(firstCpp.find("std::string_view testZip()"), std::string::npos);

  // Unchanged input: same bytes and the outputs are not even touched.
  const auto zipTime = fs::last_write_time(dir_ / "out.zip");
  // The short sleep after this moves the clock on, so a second run that rewrote identical bytes
  // would still show up as a changed time.
  const auto cppTime = fs::last_write_time(dir_ / "out.cpp");
  ::usleep(20000);
  ASSERT_EQ(Pack(), 0);
  EXPECT_EQ(fs::last_write_time(dir_ / "out.zip"), zipTime);
  EXPECT_EQ(fs::last_write_time(dir_ / "out.cpp"), cppTime);

  // A changed file changes the archive and the source that links it.
  Write("src/sub/b.txt", "beta, edited");
  ASSERT_EQ(Pack(), 0);
  auto edited = base::ZipReader::OpenFile(dir_ / "out.zip");
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited->ReadAll("x/sub/b.txt"), "beta, edited");
  // The generated source pulls the archive in through .incbin, and neither file name changed. Its
  // text must therefore depend on the archive's contents in order to differ here.
  EXPECT_NE(*base::ReadFile(dir_ / "out.cpp"), firstCpp);

  // A missing input fails the build step.
  fs::remove(dir_ / "src/a.txt");
  // The list still names the deleted file, and the packer must report this through its exit status
  // instead of leaving the entry out.
  EXPECT_NE(Pack(), 0);
}

}  // namespace
}  // namespace spindrake::assets
