/*
 * Exercises PostSourceChange on a real directory tree and on an in-memory map: a change takes
 * effect at once, Keep makes it last, and Undo or destruction without Keep brings the earlier
 * state back. The inner braces in the tests matter, because the end of such a block runs the
 * destructor and the checks after it see the outcome. File checks cover the text, the permission
 * bits and the full directory listing, so a leftover helper file fails a test too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "shopconfig/post_processors.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;

class PostSourceChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps runs in parallel processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("post_source_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Neither the directory nor its parent is created here, so the first WriteFile has to make
    // both.
    target_ = (dir_ / "post_processors" / "p.lua").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // With an error code, opening a missing directory yields an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "post_processors", ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which cannot pass for 0755 or 0644.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(PostSourceChangeTest, UndoRestoresThePreviousFileAndKeepDropsIt) {
  {
    auto first = PostSourceChange::WriteFile(target_, "old");
    ASSERT_TRUE(first) << first.error().message();
    first->Keep();
  }
  EXPECT_EQ(Mode(dir_ / "post_processors"), 0755u);
  EXPECT_EQ(Mode(target_), 0644u);

  {
    auto change = PostSourceChange::WriteFile(target_, "new");
    ASSERT_TRUE(change);
    EXPECT_EQ(*base::ReadFile(target_), "new");
    EXPECT_EQ(Entries().size(), 2u);  // the previous file is kept aside until the outcome is known
    // The destructor still runs after this explicit Undo, and "old" must survive that as well.
    ASSERT_TRUE(change->Undo());
  }
  EXPECT_EQ(*base::ReadFile(target_), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"p.lua"});

  {
    auto dropped = PostSourceChange::WriteFile(target_, "lost");
    ASSERT_TRUE(dropped);  // destroyed without Keep: undone
  }
  EXPECT_EQ(*base::ReadFile(target_), "old");

  {
    auto kept = PostSourceChange::WriteFile(target_, "new");
    ASSERT_TRUE(kept);
    kept->Keep();
  }
  EXPECT_EQ(*base::ReadFile(target_), "new");
  EXPECT_EQ(Mode(target_), 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"p.lua"});
}

TEST_F(PostSourceChangeTest, UndoOfANewFileRemovesIt) {
  {
    auto change = PostSourceChange::WriteFile(target_, "fresh");
    ASSERT_TRUE(change);
    EXPECT_TRUE(fs::exists(target_));
  }
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PostSourceChangeTest, AFailedWriteLeavesNothingBehind) {
  // The child directory makes the target non-empty, so a plain rename cannot replace it.
  fs::create_directories(fs::path(target_) / "sub");  // a directory stands where the file goes
  auto change = PostSourceChange::WriteFile(target_, "x");
  ASSERT_FALSE(change);
  EXPECT_EQ(Entries(), std::vector<std::string>{"p.lua"});
  EXPECT_TRUE(fs::is_directory(fs::path(target_) / "sub"));

  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so the blocking file exists before
  // WriteFile runs.
  std::ofstream(dir_ / "post_processors") << "a file, not a directory";
  auto blocked = PostSourceChange::WriteFile(target_, "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create post_processors directory "));
}

TEST_F(PostSourceChangeTest, MemoryEntriesComeBackToo) {
  std::mutex mu;
  std::map<std::string, std::string> map{{"a", "old"}};
  {
    auto change = PostSourceChange::SetMemory(mu, map, "a", "new");
    EXPECT_EQ(map["a"], "new");
  }
  EXPECT_EQ(map["a"], "old");
  {
    auto change = PostSourceChange::SetMemory(mu, map, "b", "new");
    EXPECT_EQ(map.count("b"), 1u);
  }
  // count is used because map["b"] would itself insert the key.
  EXPECT_EQ(map.count("b"), 0u);
  {
    auto change = PostSourceChange::SetMemory(mu, map, "a", "kept");
    // Both objects are destroyed at the end of the block, so the moved-from one must not undo what
    // the other kept.
    PostSourceChange moved = std::move(change);
    moved.Keep();
  }
  EXPECT_EQ(map["a"], "kept");
}

}  // namespace
}  // namespace spindrake::shopconfig
