/*
 * Checks the list of NAME=value entries that EngineEnv builds for the engine process. The table
 * feeds each inherited list in twice, once as the list to extend and once through a lookup over
 * it, then compares the whole ordered result. A second test uses a real temporary directory,
 * because the model entry depends on a file being there.
 */
#include "vexoapi/engine_env.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace spindrake::vexoapi {
namespace {

using ::testing::ElementsAreArray;

// The lookup the supervisor builds: the last entry of a name wins.
platform::EnvLookup LookupIn(const std::vector<std::string>& env) {
  // The list is captured by copy, so the lookup outlives a temporary argument such as the {} used
  // below. The "=" in the prefix keeps a lookup of "A" from matching "AB=1". A name that is absent
  // and one set to nothing both give an empty string.
  return [env](std::string_view name) {
    std::string prefix = std::string(name) + "=";
    std::string value;
    for (const auto& e : env) {
      if (e.starts_with(prefix)) {
        value = e.substr(prefix.size());
      }
    }
    return value;
  };
}

TEST(EngineEnv, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> inherited;
    std::string target, dir, token;
    bool release;
    std::vector<std::string> want;
  };
  // Order is part of the result: inherited entries come first and additions follow, so a later
  // entry overrides an earlier one. With LD_LIBRARY_PATH=/opt/x and directory /e, the old entry
  // stays and LD_LIBRARY_PATH=/e:/opt/x is appended. A new token and a release build work
  // differently: they remove every inherited entry of their name before adding their own. The
  // blank-target row expects the Linux result, so it holds only when built for Linux.
  const Case cases[] = {
      {"linux extends the inherited library path",
       {"PATH=/bin", "LD_LIBRARY_PATH=/opt/x"}, "linux", "/e", "", false,
       {"PATH=/bin", "LD_LIBRARY_PATH=/opt/x", "AUTH_DEV_MODE=false", "LD_LIBRARY_PATH=/e:/opt/x"}},
      {"linux without an inherited library path", {}, "linux", "/e", "", false,
       {"AUTH_DEV_MODE=false", "LD_LIBRARY_PATH=/e"}},
      {"blank target is the build platform (linux)", {}, "", "/e", "", false,
       {"AUTH_DEV_MODE=false", "LD_LIBRARY_PATH=/e"}},
      {"darwin adds the default fallback", {}, "darwin", "/e", "", false,
       {"AUTH_DEV_MODE=false", "DYLD_FALLBACK_LIBRARY_PATH=/e:/usr/local/lib:/usr/lib"}},
      {"darwin extends an inherited fallback", {"DYLD_FALLBACK_LIBRARY_PATH=/d"}, "darwin", "/e", "", false,
       {"DYLD_FALLBACK_LIBRARY_PATH=/d", "AUTH_DEV_MODE=false", "DYLD_FALLBACK_LIBRARY_PATH=/e:/d"}},
      {"windows adds no library path", {"LD_LIBRARY_PATH=/opt/x"}, "windows", "/e", "", false,
       {"LD_LIBRARY_PATH=/opt/x", "AUTH_DEV_MODE=false"}},
      {"no engine directory, no library path", {}, "linux", ".", "", false, {"AUTH_DEV_MODE=false"}},
      {"a token replaces the inherited one", {"VEXO_ENGINE_TOKEN=old", "A=1", "VEXO_ENGINE_TOKEN=older"}, "linux",
       "", " new ", false, {"A=1", "VEXO_ENGINE_TOKEN=new", "AUTH_DEV_MODE=false"}},
      {"no token keeps the inherited one", {"VEXO_ENGINE_TOKEN=old"}, "linux", "", "  ", false,
       {"VEXO_ENGINE_TOKEN=old", "AUTH_DEV_MODE=false"}},
      {"inherited AUTH_DEV_MODE=true suppresses the default", {"AUTH_DEV_MODE=true"}, "linux", "", "", false,
       {"AUTH_DEV_MODE=true"}},
      {"inherited empty AUTH_DEV_MODE gets the default after it", {"AUTH_DEV_MODE="}, "linux", "", "", false,
       {"AUTH_DEV_MODE=", "AUTH_DEV_MODE=false"}},
      {"release builds always send AUTH_DEV_MODE=false", {"AUTH_DEV_MODE=true", "B=2"}, "linux", "", "", true,
       {"B=2", "AUTH_DEV_MODE=false"}},
  };
  for (const Case& c : cases) {
    auto got = EngineEnv(c.inherited, LookupIn(c.inherited), c.target, c.dir, c.token, c.release);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.what;
  }
}

TEST(EngineEnv, PointsTheEngineAtItsVisionModel) {
  char tmpl[] = "/tmp/engine-env-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  std::string dir = mkdtemp(tmpl);
  // The "windows" target adds no library path, which leaves the model entry as the only difference
  // between the two calls.
  auto env = EngineEnv({}, LookupIn({}), "windows", dir);
  EXPECT_THAT(env, ElementsAreArray({"AUTH_DEV_MODE=false"}));
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // EngineEnv looks for it.
  std::ofstream(dir + "/vexo_libtorch.pt") << "model";
  env = EngineEnv({}, LookupIn({}), "windows", dir);
  EXPECT_THAT(env, ElementsAreArray({std::string("AUTH_DEV_MODE=false"), "VEXO_MODEL_PATH=" + dir + "/vexo_libtorch.pt"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::vexoapi
