// Sessions of the earlier desktop application, imported at start-up, open
// again: the engine has never held them in this run, so the stored file goes
// back to it (hydration), whichever key the file names its session by.

#include <filesystem>
#include <fstream>
#include <string>

#include "app/services.h"
#include "base/json.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kBundle = "0f8e2b1a-1111-4aaa-8bbb-00000000000a";
constexpr const char* kModel = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n";

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The engine ids of an earlier run, as the earlier application kept them.
struct LegacyCase {
  const char* key;
  const char* id;
};
constexpr LegacyCase kLegacy[] = {{"processId", "sess-0a0b0c-7"}, {"process_id", "sess-0a0b0c-8"}};

class LegacySessions : public ::testing::TestWithParam<bool> {};

TEST_P(LegacySessions, ImportedSessionsReopen) {
  AppWithStandin app({.grpc = GetParam()});
  const fs::path legacy = app.dataDir() / "legacy";
  for (const LegacyCase& c : kLegacy) {
    writeFile(legacy / "sessions" / (std::string(c.id) + ".json"),
              Json{{c.key, c.id},
                   {"fileId", kBundle},
                   {"originalFilename", "rect-bracket.step"},
                   {"solidCount", 1},
                   {"status", "completed"}}
                  .dump());
  }
  writeFile(legacy / "bundles" / kBundle / "rect-bracket.step", kModel);
  auto imported = app.server().ensureServices()->sessionStore.MigrateLegacyDesktopStorage(base::Ctx::Background(), legacy.string());
  ASSERT_TRUE(imported.status) << imported.status.error().message();
  ASSERT_EQ(imported.imported, 2);

  for (const LegacyCase& c : kLegacy) {
    SCOPED_TRACE(c.key);
    auto page = app.Client().Get(std::string("/process/") + c.id, {{"HX-Request", "true"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << page->body;
    // The engine holds the session again, rebuilt from the imported model.
    auto detail = app.engine().sessions().Detail(c.id);
    ASSERT_TRUE(detail.has_value());
    EXPECT_FALSE(detail->value("solids", Json::array()).empty());
    EXPECT_FALSE(diagHasTag(app, "session:hydrate_engine")) << app.server().diagLog().Format();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, LegacySessions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "GRPC" : "HTTP"; });

}  // namespace
}  // namespace spindrake::testsupport
