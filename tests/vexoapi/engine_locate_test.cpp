/*
 * Runs the search for the engine executable against throwaway directory trees. A map replaces the
 * process environment, and EngineSearchPlaces supplies the program's own path and the working
 * directory, so the result depends on the tree and not on the machine. An explicit path in the
 * options decides alone; otherwise the order is VEXO_ENGINE_BIN, the program's own folder, release
 * builds, then debug builds. The last tests cover the smaller helpers for sibling files and for
 * telling files from directories.
 */
#include "vexoapi/engine_locate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "vexoapi/engine_errors.h"

namespace spindrake::vexoapi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "spin-drake-engine";

// Owns one uniquely named directory and deletes it with everything inside when it goes out of
// scope, so the paths it hands out are good only while it lives.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/engine-locate-XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
  }
  ~TempTree() {
    // The error_code form reports trouble without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates a file (and its parents) under the root; returns its path.
  std::string File(const std::string& rel) const {
    fs::path p = root_ / rel;
    // Parents come first because opening an ofstream does not create directories. No execute
    // permission is set on the file, and the tests below rely on the search accepting it all the
    // same.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    return p.string();
  }
  std::string Dir(const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p);
    return p.string();
  }
  // Only joins the names and creates nothing, so it also serves for paths that are meant to be
  // missing.
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

platform::EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its data. An unset name gives an empty
  // string, just like one set to nothing.
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ResolveEngineBinary, ExplicitBinAloneDecides) {
  TempTree t;
  std::string sibling = t.File(std::string("app/") + kName);
  EngineSearchPlaces places{t.Path("app/spindrake"), t.Path("app")};
  struct Case {
    std::string bin;
    std::string wantPrefix;  // empty: success expected
    bool notExist;
  };
  std::string binFile = t.File("custom/engine-bin");
  std::string binDir = t.Dir("custom/adir");
  // Blanks around the path are trimmed. A directory and a missing file both count as "does not
  // exist", but a path below a regular file fails in stat for another reason, so it gets the "not
  // accessible" text and must not match ErrNotExist. Only the start of each message is compared,
  // as the rest comes from the system.
  const Case cases[] = {
      {binFile, "", false},
      {"  " + binFile + "  ", "", false},
      {binDir, "spin-drake-engine binary not found at " + binDir + " (is a directory): file does not exist", true},
      {t.Path("custom/missing"), "spin-drake-engine binary not found at " + t.Path("custom/missing") + ": stat ", true},
      {binFile + "/below", "spin-drake-engine binary not accessible at " + binFile + "/below: stat ", false},
  };
  for (const Case& c : cases) {
    EngineOptions opts;
    opts.Bin = c.bin;
    auto got = ResolveEngineBinaryForTest(Env({}), "linux", opts, places);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.bin << ": " << got.error().message();
      EXPECT_EQ(*got, binFile);
      continue;
    }
    // The sibling exists, yet a bad explicit path is never replaced by a search.
    ASSERT_FALSE(got.has_value()) << c.bin << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
    EXPECT_EQ(base::Is(got.error(), base::ErrNotExist), c.notExist) << got.error().message();
  }
}

TEST(ResolveEngineBinary, SearchOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;   // created under the tree
    std::vector<std::string> dirs;
    std::string envBin;               // VEXO_ENGINE_BIN relative to the tree
    std::string exe, cwd;             // relative to the tree
    std::string want;                 // relative; empty: not found
    bool release = false;
  };
  const std::string rel = std::string("engine/target/release/") + kName;
  const std::string dbg = std::string("engine/target/debug/") + kName;
  // Every release folder is tried before any debug folder, so a release build three levels up
  // beats a debug build one level up. Reach is five parents: from a/1/2/3/4/5 the steps are 4, 3,
  // 2, 1 and then a, which is found, while one folder deeper puts a at the sixth step. In the row
  // after that, the program sits in a/1, whose parent is a, so the second starting point finds it.
  const Case cases[] = {
      {"VEXO_ENGINE_BIN file wins", {"bin/e", "app/" + std::string(kName)}, {}, "bin/e", "app/spindrake", "w", "bin/e"},
      {"VEXO_ENGINE_BIN directory is passed over", {"app/" + std::string(kName)}, {"bin/dir"}, "bin/dir",
       "app/spindrake", "w", "app/" + std::string(kName)},
      {"VEXO_ENGINE_BIN missing is passed over", {"app/" + std::string(kName)}, {}, "bin/none", "app/spindrake", "w",
       "app/" + std::string(kName)},
      {"sibling beats development folders", {"app/" + std::string(kName), "w/" + rel}, {}, "", "app/spindrake", "w",
       "app/" + std::string(kName)},
      {"release beats a nearer debug build", {"a/" + rel, "a/b/c/" + dbg}, {"a/b/c/d"}, "", "x/spindrake", "a/b/c/d",
       "a/" + rel},
      {"release under the working dir beats release near the exe", {"w/" + rel, "x/" + rel}, {"w/1"}, "",
       "x/spindrake", "w/1", "w/" + rel},
      {"debug build is found when no release exists", {"w/1/" + dbg}, {"w/1/2"}, "", "x/spindrake", "w/1/2",
       "w/1/" + dbg},
      {"fifth ancestor of the working dir is found", {"a/" + rel}, {"a/1/2/3/4/5"}, "", "x/spindrake", "a/1/2/3/4/5",
       "a/" + rel},
      {"sixth ancestor is out of reach", {"a/" + rel}, {"a/1/2/3/4/5/6"}, "", "x/spindrake", "a/1/2/3/4/5/6", ""},
      {"sixth ancestor of cwd but near the exe", {"a/" + rel}, {"a/1/2/3/4/5/6"}, "", "a/1/spindrake",
       "a/1/2/3/4/5/6", "a/" + rel},
      {"release builds skip development folders", {"w/" + rel}, {}, "", "x/spindrake", "w", "", true},
      {"release builds still take the sibling", {"app/" + std::string(kName), "w/" + rel}, {}, "", "app/spindrake",
       "w", "app/" + std::string(kName), true},
      {"nothing anywhere", {}, {"w"}, "", "x/spindrake", "w", ""},
  };
  for (const Case& c : cases) {
    // A fresh tree for each row keeps one row's files from satisfying the next.
    TempTree t;
    for (const auto& f : c.files) {
      t.File(f);
    }
    for (const auto& d : c.dirs) {
      t.Dir(d);
    }
    // Several rows use "w" as the working directory without listing anything in it, so it is made
    // here each time.
    t.Dir("w");
    std::map<std::string, std::string> env;
    if (!c.envBin.empty()) {
      env["VEXO_ENGINE_BIN"] = t.Path(c.envBin);
    }
    EngineOptions opts;
    opts.ReleaseBuild = c.release;
    auto got = ResolveEngineBinaryForTest(Env(env), "linux", opts, {t.Path(c.exe), t.Path(c.cwd)});
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what << " gave " << *got;
      EXPECT_TRUE(base::Is(got.error(), ErrEngineUnreachable)) << c.what;
      // The message names all four places even for release builds, which skip the two development
      // folders.
      EXPECT_EQ(got.error().message(),
                "spin-drake-engine is not reachable: could not locate spin-drake-engine (checked VEXO_ENGINE_BIN, "
                "sibling dir, engine/target/release, engine/target/debug)");
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, t.Path(c.want)) << c.what;
    }
  }
}

TEST(ResolveEngineBinary, TargetPicksTheExecutableName) {
  TempTree t;
  // Both names exist side by side, so the target alone decides which one is returned.
  t.File("app/spin-drake-engine.exe");
  t.File("app/spin-drake-engine");
  EngineSearchPlaces places{t.Path("app/spindrake"), ""};
  EngineOptions opts;
  auto win = ResolveEngineBinaryForTest(Env({}), "windows", opts, places);
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(*win, t.Path("app/spin-drake-engine.exe"));
  // Blank means the platform this was built for (linux here): no ".exe".
  auto blank = ResolveEngineBinaryForTest(Env({}), "", opts, places);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, t.Path("app/spin-drake-engine"));
  EXPECT_EQ(EngineBinaryName(""), "spin-drake-engine");
  EXPECT_EQ(EngineBinaryName("darwin"), "spin-drake-engine");
}

TEST(FindSiblingBinary, FollowsLinksToTheRealExecutable) {
  TempTree t;
  std::string real = t.File("real/spindrake");
  t.File("real/helper");
  t.Dir("links");
  // The helper lies only beside the real file, and links/ holds nothing but the link. Finding it
  // therefore proves the link is resolved before the folder is taken.
  fs::create_symlink(real, t.Path("links/spindrake"));
  auto direct = FindSiblingBinary(t.Path("links/spindrake"), "helper");
  EXPECT_TRUE(direct.Found);
  EXPECT_EQ(direct.Path, t.Path("real/helper"));
  // A directory with the wanted name is not a match, and an empty program path gives "not found"
  // instead of searching somewhere else.
  t.Dir("real/adir");
  EXPECT_FALSE(FindSiblingBinary(real, "adir").Found);
  EXPECT_FALSE(FindSiblingBinary("", "helper").Found);
  EXPECT_FALSE(FindSiblingBinary(real, "missing").Found);
}

TEST(IsExecutableFile, ExistsAndNotADirectory) {
  TempTree t;
  EXPECT_TRUE(isExecutableFile(t.File("f")));
  EXPECT_FALSE(isExecutableFile(t.Dir("d")));
  EXPECT_FALSE(isExecutableFile(t.Path("none")));
  EXPECT_FALSE(isExecutableFile("  "));
}

}  // namespace
}  // namespace spindrake::vexoapi
