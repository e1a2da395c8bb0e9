/*
 * Checks how the config, cache and data directories are derived from environment variables, and
 * that the running program can find its own path. The directory functions take a lookup function,
 * so the cases run against a map and the real environment plays no part. One table drives all
 * three directories, with an empty expected path standing for an error.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/env.h"

namespace spindrake::platform {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    // An unset name gives an empty string, so through this lookup unset and empty look the same.
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UserDirs, FollowXDGVariablesThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string config, cache, data;  // empty: expect an error
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache", "/home/u/.local/share"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config", "/home/u/.cache", "/home/u/.local/share"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_DATA_HOME", "/x/data"}},
       "/x/cfg", "/x/cache", "/x/data"},
      // A relative XDG value is not a usable base directory.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel/cfg"}}, "", "/home/u/.cache", "/home/u/.local/share"},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    auto env = FakeEnv(c.env);
    // Each directory is judged alone: a relative XDG_CONFIG_HOME fails the config lookup while
    // cache and data still come from HOME.
    auto check = [&](const base::Result<std::string>& got, const std::string& want, const char* what) {
      if (want.empty()) {
        EXPECT_FALSE(got.has_value()) << what << " gave " << got.value_or("");
      } else {
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
        EXPECT_EQ(*got, want) << what;
      }
    };
    check(UserConfigDir(env), c.config, "config");
    check(UserCacheDir(env), c.cache, "cache");
    check(UserDataDir(env), c.data, "data");
  }
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(exe->front(), '/');
  // The expected ending is the name of the test binary, so renaming that binary breaks this check.
  EXPECT_TRUE(exe->ends_with("/platform_test")) << *exe;
}

}  // namespace
}  // namespace spindrake::platform
