/*
 * Checks how a zip held in memory becomes a runtime directory named after version and commit. The
 * first tests cover the parts on their own: building the tag, choosing the data directory, judging
 * member names and extracting files with their modes. The PrepareRuntimeTest cases then run the
 * whole path, where an archive is unpacked, marked ready, its MCP program copied to a stable place
 * and other entries pruned. Archives are built by the test itself and each test that touches the
 * disk works under its own temporary directory.
 */
#include "desktop/runtime_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/random.h"
#include "base/zip.h"
#include "support/temp_dir.h"

namespace spindrake::desktop {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Masks off the file type and keeps the permission bits. If stat fails, the zeroed struct gives 0,
// which matches no mode expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The placeholder keeps an unreadable file from passing for an empty one in a comparison.
std::string readText(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

std::string bundle(const std::vector<base::ZipWriteEntry>& entries) {
  // The function returns a value, so a fatal assertion cannot be used here. A failed write is
  // recorded and an empty string goes on to the caller.
  auto z = base::WriteZipBytes(entries);
  EXPECT_TRUE(z) << (z ? "" : z.error().message());
  return z.value_or("");
}

// A small bundle shaped like the real one: mode 0 on every member.
std::string standardBundle(std::string_view mcp = "mcp v1") {
  return bundle({
      {"spin-drake-engine.exe", "engine", 0},
      {"spindrake-mcp.exe", std::string(mcp), 0},
      {"LIBKERNEL.DLL", "dll", 0},
      {"Tool.EXE", "tool", 0},
      {"CHANGELOG.md", "# notes", 0},
      {"examples/", "", 0},
      {"examples/flat/plate.dxf", "0\nEOF\n", 0},
      {"bin/run.sh", "#!/bin/sh\n", 0755},
  });
}

// Lists direct children only, sorted because directory iteration has no fixed order. It throws
// when root does not exist, so a caller that gets an empty list also knows the directory is there.
std::vector<std::string> rootEntries(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RuntimeTagTest, SanitizesVersionAndCommit) {
  // Outer blanks are trimmed, and slashes, backslashes and colons each become an underscore. Pairs
  // of dots are replaced from left to right while a single dot stays: three dots give "_." and
  // four give "__", so no ".." survives in a name that is used as a directory.
  struct Case {
    std::string version, commit, want;
  } cases[] = {
      {"", "", "0.0.0-dev-dev"},
      {"  0.9.8 ", " abcdef0\n", "0.9.8-abcdef0"},
      {"feature/x", "c:1", "feature_x-c_1"},
      {"a\\b", "z", "a_b-z"},
      {"1..2", "z", "1_2-z"},
      {"1...2", "z", "1_.2-z"},
      {"1....2", "z", "1__2-z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeRuntimeTag(c.version, c.commit), c.want) << c.version << " " << c.commit;
  }
}

TEST(RuntimeDataDirTest, BaseDirectoryOrder) {
  // LOCALAPPDATA comes first, then XDG_CACHE_HOME, then .cache under HOME. A value of blanks
  // counts as unset, so the second case moves on to /c, and the XDG_CONFIG_HOME beside it is not
  // used.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"LOCALAPPDATA", "  /srv/local  "}, {"XDG_CACHE_HOME", "/c"}}, "/srv/local"},
      {{{"LOCALAPPDATA", "   "}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/k"}}, "/c"},
      {{{"HOME", "/home/u"}}, "/home/u/.cache"},
  };
  for (const auto& c : cases) {
    // Unset names come back as an empty string, so unset and empty look the same to the code under
    // test.
    auto lookup = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(localAppDataOrCacheDir(lookup), c.want);
    EXPECT_EQ(spinDrakeDataDir(lookup), c.want + "/Spindrake");
  }
}

TEST(RuntimeEntryPathTest, RefusesUnsafeNamesWithTheirMessages) {
  TempDir t{"runtime_bundle"};
  // Backslashes count as separators on this platform too, so "a\..\evil" is refused like its slash
  // form. A ".." is refused only as a whole component: "a/.." fails although it stays inside the
  // root, while "..a/b" and "a/.../b" pass. The messages show names with backslashes doubled,
  // which is why the raw strings hold two where the name has one.
  struct Case {
    std::string name;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"", "empty zip entry name"},
      {"/etc/passwd", R"(unsafe absolute zip entry path: "/etc/passwd")"},
      {"\\Windows\\x.dll", R"(unsafe absolute zip entry path: "\\Windows\\x.dll")"},
      {"C:evil.exe", R"(unsafe drive-prefixed zip entry path: "C:evil.exe")"},
      {"c:/x", R"(unsafe drive-prefixed zip entry path: "c:/x")"},
      {"../evil", R"(zip-slip path traversal detected in "../evil")"},
      {"a/../../evil", R"(zip-slip path traversal detected in "a/../../evil")"},
      {"a\\..\\evil", R"(zip-slip path traversal detected in "a\\..\\evil")"},
      {"a/..", R"(zip-slip path traversal detected in "a/..")"},
      {"a/.../b", ""},
      {"..a/b", ""},
      {"examples/", ""},
      {"./x", ""},
  };
  for (const auto& c : cases) {
    auto got = validateZipEntryPath(t.str(), c.name);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // A search from position 0 that returns 0 is a starts-with test: the accepted path must lie
      // under the extraction root once "." parts are folded away.
      EXPECT_EQ(fs::path(*got).parent_path().lexically_normal().string().rfind(t.str(), 0), 0u) << *got;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST(RuntimeExtractTest, RefusesLinksAndStopsAtFirstBadMember) {
  // In the first two cases a good member stands before the bad one, so the refusal has to come in
  // the middle of an extraction and not only at its start.
  struct Case {
    std::vector<base::ZipWriteEntry> entries;
    std::string wantErr;
  } cases[] = {
      {{{"ok.txt", "x", 0644}, {"link", "/etc/passwd", S_IFLNK | 0777}},
       R"(refusing symlink entry in runtime archive: "link")"},
      {{{"ok.txt", "x", 0644}, {"../up.txt", "x", 0644}}, R"(zip-slip path traversal detected in "../up.txt")"},
      {{{"/abs.txt", "x", 0644}}, R"(unsafe absolute zip entry path: "/abs.txt")"},
  };
  for (const auto& c : cases) {
    TempDir t{"runtime_bundle"};
    auto st = extractZipBytesSafely(t.str(), bundle(c.entries));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantErr);
    // The place "../up.txt" would have reached if it had been joined to the root unchecked.
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "up.txt"));
    EXPECT_FALSE(fs::is_symlink(t.path() / "link"));
  }
  TempDir t{"runtime_bundle"};
  auto st = extractZipBytesSafely(t.str(), "not a zip");
  ASSERT_FALSE(st);
  // Only the prefix is fixed; the text after it describes what is wrong with the archive.
  EXPECT_EQ(st.error().message().rfind("invalid embedded runtime zip: ", 0), 0u) << st.error().message();
}

TEST(RuntimeExtractTest, FileModesFollowExecuteBitsAndWindowsExtensions) {
  TempDir t{"runtime_bundle"};
  ASSERT_TRUE(extractZipBytesSafely(t.str(), standardBundle()));
  // Most members carry mode 0, so their result depends on the name: .exe and .dll in either case
  // become 0755 and the others 0644. The script has no such extension and gets 0755 from the
  // execute bits stored in the archive.
  struct Case {
    std::string path;
    unsigned mode;
  } cases[] = {
      {"spin-drake-engine.exe", 0755}, {"LIBKERNEL.DLL", 0755}, {"Tool.EXE", 0755},  {"bin/run.sh", 0755},
      {"CHANGELOG.md", 0644},          {"examples/flat/plate.dxf", 0644},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeOf(t.path() / c.path), c.mode) << c.path;
  }
  EXPECT_EQ(readText(t.path() / "examples/flat/plate.dxf"), "0\nEOF\n");
  EXPECT_TRUE(fs::is_directory(t.path() / "examples"));
}

// Version and commit are the same in each call, so a second prepare within a test meets the
// directory left by the first. That is how the tests reach the reuse path.
class PrepareRuntimeTest : public ::testing::Test {
 protected:
  fs::path dataDir() const { return data_.path() / "Spindrake"; }
  fs::path runtimeDir() const { return dataDir() / "runtime" / "1.2.3-abc1234"; }
  base::Result<std::string> prepare(std::string_view zip) {
    return prepareRuntimeFromZipBytes(dataDir().string(), "1.2.3", "abc1234", zip);
  }
  // A file the fast path keeps and a fresh unpacking removes.
  void plantSentinel() { ASSERT_TRUE(base::WriteFileAtomic(runtimeDir() / "sentinel", "x")); }
  // Reusing and rebuilding return the same path, so this extra file is what tells them apart: it
  // is in no archive and vanishes when the directory is replaced.
  bool sentinelKept() const { return fs::exists(runtimeDir() / "sentinel"); }

  TempDir data_{"runtime_bundle"};
};

TEST_F(PrepareRuntimeTest, FreshUnpackMarksCopiesAndPrunes) {
  // Three kinds of leftovers are planted: another version, a temporary directory from an
  // unfinished run, and a loose file. None may remain beside the current tag afterwards.
  fs::create_directories(dataDir() / "runtime" / "0.9.0-old");
  fs::create_directories(dataDir() / "runtime" / "1.2.3-abc1234.tmp-99");
  ASSERT_TRUE(base::WriteFileAtomic(dataDir() / "runtime" / "stray.txt", "x"));
  auto got = prepare(standardBundle());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, runtimeDir().string());
  EXPECT_EQ(readText(runtimeDir() / ".ready"), "1.2.3-abc1234");
  EXPECT_EQ(modeOf(runtimeDir() / ".ready"), 0644u);
  EXPECT_EQ(modeOf(runtimeDir() / "spin-drake-engine.exe"), 0755u);
  // The stable copy sits outside runtime/, so its path does not change with the version and
  // pruning does not reach it.
  EXPECT_EQ(readText(dataDir() / "spindrake-mcp.exe"), "mcp v1");
  EXPECT_EQ(modeOf(dataDir() / "spindrake-mcp.exe"), 0755u);
  EXPECT_EQ(rootEntries(dataDir() / "runtime"), std::vector<std::string>{"1.2.3-abc1234"});
}

TEST_F(PrepareRuntimeTest, ReadyDirectoryIsReusedAndStableCopyOnlyFilledWhenMissing) {
  ASSERT_TRUE(prepare(standardBundle("mcp v1")));
  plantSentinel();
  // A marker with a trailing newline still names the tag.
  ASSERT_TRUE(base::WriteFileAtomic(runtimeDir() / ".ready", "1.2.3-abc1234\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dataDir() / "spindrake-mcp.exe", "older copy"));
  fs::create_directories(dataDir() / "runtime" / "0.1.0-gone");

  // The archive now holds v2, but the tag matches and the engine is present, so nothing is
  // unpacked. An existing stable copy is left alone even though its content differs, while pruning
  // still happens on this path.
  ASSERT_TRUE(prepare(standardBundle("mcp v2")));
  EXPECT_TRUE(sentinelKept());
  EXPECT_EQ(readText(dataDir() / "spindrake-mcp.exe"), "older copy");
  EXPECT_EQ(rootEntries(dataDir() / "runtime"), std::vector<std::string>{"1.2.3-abc1234"});

  // With the stable copy gone, the next call must fill it again. The source is the unpacked
  // directory, which still holds v1, and not the v2 archive passed in.
  fs::remove(dataDir() / "spindrake-mcp.exe");
  ASSERT_TRUE(prepare(standardBundle("mcp v2")));
  EXPECT_TRUE(sentinelKept());
  EXPECT_EQ(readText(dataDir() / "spindrake-mcp.exe"), "mcp v1");  // from the ready directory
}

TEST_F(PrepareRuntimeTest, DirectoryThatIsNotReadyIsReplacedWhole) {
  // A directory counts as ready only when its marker names the tag and the engine is a regular
  // file. Each case breaks one of these conditions.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"other tag", [](const fs::path& d) { ASSERT_TRUE(base::WriteFileAtomic(d / ".ready", "1.2.3-other")); }},
      {"no marker", [](const fs::path& d) { fs::remove(d / ".ready"); }},
      {"no engine", [](const fs::path& d) { fs::remove(d / "spin-drake-engine.exe"); }},
      {"engine is a folder",
       [](const fs::path& d) {
         // The file has to go first, because a directory cannot be created over it.
         fs::remove(d / "spin-drake-engine.exe");
         fs::create_directories(d / "spin-drake-engine.exe");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second round on, this finds the directory rebuilt by the round before and reuses
    // it, so the damage below always starts from a ready state.
    ASSERT_TRUE(prepare(standardBundle("mcp v1")));
    plantSentinel();
    c.damage(runtimeDir());
    ASSERT_TRUE(prepare(standardBundle("mcp v2")));
    EXPECT_FALSE(sentinelKept());
    EXPECT_EQ(readText(runtimeDir() / ".ready"), "1.2.3-abc1234");
    EXPECT_TRUE(fs::is_regular_file(runtimeDir() / "spin-drake-engine.exe"));
    // After a fresh unpacking the stable copy is always refreshed.
    EXPECT_EQ(readText(dataDir() / "spindrake-mcp.exe"), "mcp v2");
  }
}

TEST_F(PrepareRuntimeTest, FailedUnpackLeavesNoTemporaryDirectory) {
  // In the last two archives a valid engine comes first, so a temporary directory may already hold
  // files when the bad member is met. It has to be cleared away on that path as well.
  struct Case {
    std::string zip;
    std::string wantPrefix;
  } cases[] = {
      {"garbage", "invalid embedded runtime zip: "},
      {bundle({{"spin-drake-engine.exe", "e", 0}, {"../../escape", "x", 0644}}), "zip-slip path traversal detected in"},
      {bundle({{"spin-drake-engine.exe", "e", 0}, {"l", "target", S_IFLNK | 0777}}),
       "refusing symlink entry in runtime archive"},
  };
  for (const auto& c : cases) {
    auto got = prepare(c.zip);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << got.error().message();
    // The list must be empty, which also requires that runtime/ itself exists after the failure.
    EXPECT_EQ(rootEntries(dataDir() / "runtime"), std::vector<std::string>{}) << c.wantPrefix;
  }
}

TEST(RuntimeCopyTest, AtomicCopyReplacesTheDestination) {
  TempDir t{"runtime_bundle"};
  ASSERT_TRUE(base::WriteFileAtomic(t.path() / "src", "new bytes"));
  fs::create_directories(t.path() / "deep");
  ASSERT_TRUE(base::WriteFileAtomic(t.path() / "deep/dst", "old"));
  ASSERT_TRUE(copyFileAtomic((t.path() / "src").string(), (t.path() / "deep/dst").string(), 0755));
  EXPECT_EQ(readText(t.path() / "deep/dst"), "new bytes");
  // The requested mode must hold on the replaced file, whatever mode the old one had.
  EXPECT_EQ(modeOf(t.path() / "deep/dst"), 0755u);
  // A lone dst shows that no temporary file was left next to it.
  EXPECT_EQ(rootEntries(t.path() / "deep"), std::vector<std::string>{"dst"});
  // A missing source is reported as a failed result, not thrown.
  EXPECT_FALSE(copyFileAtomic((t.path() / "missing").string(), (t.path() / "x").string(), 0644));
}

}  // namespace
}  // namespace spindrake::desktop
