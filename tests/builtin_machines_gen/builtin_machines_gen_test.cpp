// The committed catalogue is exactly what the generator writes, and it holds
// the profiles and settings the rest of the system relies on.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "assets/assets.h"
#include "base/json.h"
#include "generator.h"

namespace spindrake::tools {
namespace {

using base::Json;

std::string Embedded() {
  auto bytes = assets::EmbeddedData().ReadFile("data/builtin_machines.json");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::string();
}

TEST(BuiltInMachinesGenerator, ReproducesTheEmbeddedFileByteForByte) {
  const std::string generated = GenerateBuiltInMachinesJSON();
  EXPECT_EQ(generated, GenerateBuiltInMachinesJSON());
  ASSERT_EQ(generated.size(), Embedded().size()) << "regenerate data/builtin_machines.json";
  EXPECT_TRUE(generated == Embedded()) << "regenerate data/builtin_machines.json";
}

TEST(BuiltInMachinesGenerator, CatalogueShape) {
  auto doc = base::ParseJSON(Embedded());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_array());
  ASSERT_EQ(doc->size(), 21u);
  std::set<std::string> keys;
  std::set<std::string> ids;
  int defaults = 0;
  const std::set<std::string> ywrap = {"mach_firecontrol_default", "builtin_torchmate_vmd", "builtin_hypertherm_eia",
                                       "builtin_starfire_fangling"};
  for (size_t i = 0; i < doc->size(); ++i) {
    const Json& m = (*doc)[i];
    const std::string id = m.at("id");
    ids.insert(id);
    defaults += m.at("isDefault").get<bool>() ? 1 : 0;
    const Json& a = m.at("advanced");
    size_t want = 198 + (id == "mach_generic_mach4" ? 1 : 0) + (ywrap.contains(id) ? 1 : 0);
    EXPECT_EQ(a.size(), want) << id;
    for (const auto& [k, v] : a.items()) {
      keys.insert(k);
    }
    EXPECT_EQ(a.at("maxAmperage"), 105);
    EXPECT_EQ(a.at("cornerLoopRadiusMm"), 3);
    EXPECT_EQ(a.at("chuckJawDeadZoneMm"), 65);
    EXPECT_EQ(a.at("pierceTimeSeconds"), 0.25);
    EXPECT_EQ(a.at("rollerKeepOutZonesMm"), Json::array());
    EXPECT_EQ(a.at("leadOutByHole").at("strategy"), "circular");
    EXPECT_EQ(a.at("enableG93InverseTime").get<bool>(), i != 0 && a.at("feedrateMode") == "inverseTimeG93") << id;
    const bool verified = id == "mach_simcnc_default" || id == "mach_flashcut_default";
    EXPECT_EQ(m.at("verification_status"), verified ? "verified" : "beta");
    EXPECT_EQ(m.contains("verification_program_summary"), !verified);
  }
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_EQ(ids.size(), 21u);
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE((*doc)[0].at("isDefault").get<bool>());
  EXPECT_EQ((*doc)[0].at("id"), "mach_simcnc_default");
  EXPECT_EQ((*doc)[4].at("advanced").at("maxVelX"), 7620);
  EXPECT_EQ((*doc)[6].at("advanced").at("mach4THCMode"), "warp9_tmc3in1");
}

}  // namespace
}  // namespace spindrake::tools
