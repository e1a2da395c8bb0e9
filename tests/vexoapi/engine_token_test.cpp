/*
 * Covers the engine token from generation through the private directory that holds it to reading
 * the record back. The file tests use real files and modes inside a temporary directory, since the
 * permission bits are part of what is checked. Environment lookups go through a lambda over a map,
 * which lets one test step through the fallbacks. The failure table also guards that error texts
 * do not reveal the token.
 */
#include "vexoapi/engine_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include "support/temp_dir.h"

namespace spindrake::vexoapi {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode changes. The mode is set by chmod because the one given at creation depends on the umask. A
// failed ASSERT leaves only this helper, not the calling test.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes 0600. If stat failed, the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST(GenerateEngineToken, SixtyFourLowerHexDigitsEachTimeNew) {
  auto a = GenerateEngineToken();
  auto b = GenerateEngineToken();
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (const auto& t : {*a, *b}) {
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(*a, *b);
}

TEST(EnsurePrivateDir, CreatesOwnerOnlyAndTightensExisting) {
  TempDir tmp{"engine-token"};
  std::string nested = tmp.str() + "/a/b/spindrake";
  ASSERT_TRUE(ensurePrivateDir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  // Only the group and other bits are looked at here; the exact mode is checked for the existing
  // directory below.
  EXPECT_EQ(ModeOf(nested) & 077, 0u);

  std::string loose = tmp.str() + "/loose";
  ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod makes sure the directory really starts at 0755
  // and the tightening to 0700 can be seen.
  ASSERT_EQ(chmod(loose.c_str(), 0755), 0);
  ASSERT_TRUE(ensurePrivateDir(loose + "/").has_value());
  EXPECT_EQ(ModeOf(loose), 0700u);

  auto blank = ensurePrivateDir("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "empty engine runtime directory");

  std::string file = tmp.str() + "/file";
  WriteFile(file, "x", 0600);
  // A regular file in the parent position makes the directory creation fail whatever the user's
  // rights, so this also holds when run as root.
  auto onFile = ensurePrivateDir(file + "/sub");
  ASSERT_FALSE(onFile.has_value());
  EXPECT_TRUE(onFile.error().message().starts_with("mkdir ")) << onFile.error().message();
}

TEST(DefaultEngineRuntimeDir, ConfigDirElseCacheDir) {
  TempDir tmp{"engine-token"};
  std::map<std::string, std::string> vars{{"XDG_CONFIG_HOME", tmp.str() + "/cfg"},
                                          {"XDG_CACHE_HOME", tmp.str() + "/cache"}};
  // Captures vars by reference, so the erase and clear below take effect without building a new
  // lookup. An unset variable reads as an empty string.
  auto env = [&vars](std::string_view n) {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::string() : it->second;
  };
  auto dir = DefaultEngineRuntimeDir(env);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, tmp.str() + "/cfg/spindrake");
  // Nothing in this test creates the directory, so a mode of 0700 also shows that the call made
  // it.
  EXPECT_EQ(ModeOf(*dir), 0700u);

  vars.erase("XDG_CONFIG_HOME");  // and no HOME: the cache dir is next
  dir = DefaultEngineRuntimeDir(env);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, tmp.str() + "/cache/spindrake");

  vars.clear();
  dir = DefaultEngineRuntimeDir(env);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("resolve user-private runtime directory: ")) << dir.error().message();
}

TEST(ReadEngineToken, ReadsTheRecord) {
  TempDir tmp{"engine-token"};
  // The unknown key "extra" must be ignored, not refused.
  WriteFile(tmp.str() + "/engine.token", R"({"port": 50123, "pid": 4242, "token": "t0k", "extra": [1]})", 0600);
  auto rec = ReadEngineToken(tmp.str());
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->Port, 50123);
  EXPECT_EQ(rec->PID, 4242);
  EXPECT_EQ(rec->Token, "t0k");
}

TEST(ReadEngineToken, Failures) {
  const std::string secret = "f00dfeedf00dfeedf00dfeedf00dfeed";
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    mode_t mode;
    std::string wantPrefix;
    bool notExist;
  };
  // The secret sits where a careless message would quote it: broken lacks the comma right after
  // it, and typed has it as the value of port, which must be a number. The strings are named
  // variables because the table keeps only their c_str() pointers.
  const std::string broken = R"({"port": 1, "token": ")" + secret + R"(" "pid": 2})";
  const std::string typed = R"({"port": ")" + secret + R"(", "token": 5})";
  const std::string good = R"({"token": ")" + secret + R"("})";
  const Case cases[] = {
      {"missing file", nullptr, 0, "open ", true},
      {"broken JSON", broken.c_str(), 0600, "parse engine token file: invalid JSON at byte", false},
      {"wrong types", typed.c_str(), 0600, "parse engine token file: field ", false},
      {"readable by others", good.c_str(), 0644, "engine token file ", false},
      {"writable by group", good.c_str(), 0620, "engine token file ", false},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so no token file is left over from the row before.
    TempDir tmp{"engine-token"};
    if (c.content != nullptr) {
      WriteFile(tmp.str() + "/engine.token", c.content, c.mode);
    }
    auto rec = ReadEngineToken(tmp.str());
    ASSERT_FALSE(rec.has_value()) << c.what;
    const std::string& msg = rec.error().message();
    EXPECT_TRUE(msg.starts_with(c.wantPrefix)) << c.what << ": " << msg;
    // Checked in both directions: the missing file must match ErrNotExist, and a file that is
    // present but unusable must not, so callers can tell the two apart.
    EXPECT_EQ(base::Is(rec.error(), base::ErrNotExist), c.notExist) << c.what;
    // Whatever went wrong, the token never shows up in the error text.
    EXPECT_EQ(msg.find(secret), std::string::npos) << c.what << ": " << msg;
  }
  // A blank directory counts as "no token there" and not as an error of its own kind.
  auto blank = ReadEngineToken("");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace spindrake::vexoapi
