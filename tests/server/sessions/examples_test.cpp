/*
 * Runs findExampleFile against a small tree built on disk for each test, where the content of a
 * file tells which copy was found. The tree holds duplicate names, a directory named like a file
 * and a sibling folder outside the root, so one table covers search order, path cleaning and
 * refusal to leave the folder.
 */
#include "server/sessions/examples.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;

class FindExampleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("find_example_" + *base::RandomHex(6));
    write("top.dxf", "top");
    write("hss-o/tube.step", "round");
    write("hss-r/tube.step", "square");
    write("hss-r/box.step", "box");
    write("deep/a/b/far.svg", "far");
    write("deep/a/same.svg", "first by walk");
    write("deep/b/same.svg", "second by walk");
    fs::create_directories(dir_ / "deep/z/dir-named.svg");
    // The sibling's name starts with the root's full name, so a containment check that only
    // compared string prefixes would wrongly accept it.
    fs::create_directories(fs::path(dir_).concat("-outside"));
    write("../" + dir_.filename().string() + "-outside/secret.txt", "secret");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(fs::path(dir_).concat("-outside"));
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(FindExampleFileTest, LooksInTheFolderItsProfileFoldersThenTheTree) {
  const std::string outside = "../" + dir_.filename().string() + "-outside/secret.txt";
  // Bare names are tried in the folder itself, then hss-o, then hss-r, then by walking the tree,
  // where deep/a comes before deep/b. A path with ".." is accepted if it stays inside:
  // "deep/a/../b/same.svg" becomes "deep/b/same.svg".
  struct Case {
    std::string name;
    const char* want;  // null: not found
  } cases[] = {
      {"top.dxf", "top"},
      {"./top.dxf", "top"},
      {"tube.step", "round"},  // hss-o before hss-r
      {"hss-o/tube.step", "round"},
      {"hss-r/tube.step", "square"},
      {"hss-r\\tube.step", "square"},  // Windows separators count as separators
      {"box.step", "box"},
      {"far.svg", "far"},
      {"same.svg", "first by walk"},
      {"deep/a/../b/same.svg", "second by walk"},
      {"Top.dxf", nullptr},  // names match exactly
      {"dir-named.svg", nullptr},
      {"deep", nullptr},
      {"", nullptr},
      {"missing.step", nullptr},
      {"../top.dxf", nullptr},
      {outside, nullptr},
      {"..\\top.dxf", nullptr},
      {"hss-o/../../" + dir_.filename().string() + "-outside/secret.txt", nullptr},
      {(dir_ / "top.dxf").string(), nullptr},
      {"/etc/passwd", nullptr},
      {"C:top.dxf", nullptr},
  };
  for (const auto& c : cases) {
    auto got = findExampleFile(dir_.string(), c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_F(FindExampleFileTest, TheMissNamesTheCleanedName) {
  // The message shows the name after "." and doubled slashes are removed, not as it was typed.
  auto got = findExampleFile(dir_.string(), "a/./b//missing.step");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sample file 'a/b/missing.step' not found");
  EXPECT_FALSE(findExampleFile("", "top.dxf"));
}

}  // namespace
}  // namespace spindrake::server
