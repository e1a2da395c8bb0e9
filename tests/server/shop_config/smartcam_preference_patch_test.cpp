// The rewrite of preference patches before they reach the store: camel-case
// Smart CAM defaults, the merged clear list, and blank defaults that clear.

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/shop_config/shop_config_handlers.h"

namespace spindrake::server {
namespace {

using base::Json;

// Each case is rewritten in place and compared as parsed JSON, so the spacing of the texts does
// not matter, but the order inside clear_keys does.
TEST(SmartCAMPreferencePatch, RewritesTheTopLevel) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Take the blank defaults: both keys leave the top level and are listed in clear_keys, the
  // camel-case one first although it was sent second. SmartCAM becomes smart_cam in the new key.
  // Null is not treated alike for all keys: for the gas mix it turns into a clear, while for the
  // center spot flag it stays a null under the snake-case key.
  const Case cases[] = {
      {"camel moves to snake", R"({"defaultWeldIntent":"mechanicalSlipFit","defaultEnableAutoZeroBevel":true})",
       R"({"default_weld_intent":"mechanicalSlipFit","default_enable_auto_zero_bevel":true})"},
      {"snake sent too wins", R"({"defaultWeldIntent":"a","default_weld_intent":"b"})", R"({"default_weld_intent":"b"})"},
      {"a null camel still moves, then clears", R"({"defaultGasMix":null})",
       R"({"clear_keys":["default_gas_mix"]})"},
      {"null camel of a flag is kept for the store", R"({"defaultEnableCenterSpotDowngrade":null})",
       R"({"default_enable_center_spot_downgrade":null})"},
      {"blank defaults clear", R"({"default_gas_mix":"  ","defaultSmartCAMExecutionMode":""})",
       R"({"clear_keys":["default_smart_cam_execution_mode","default_gas_mix"]})"},
      {"other blank values stay", R"({"part_label_scribe_mode":" "})", R"({"part_label_scribe_mode":" "})"},
      {"clear lists merged, trimmed, without repeats",
       R"({"clear_keys":[" material ","material",5,"",null],"clearKeys":["tabs_count","material"]})",
       R"({"clear_keys":["material","tabs_count"]})"},
      {"a clear list that is no list is dropped", R"({"clear_keys":"material","clearKeys":{"a":1}})", R"({})"},
      {"an explicit clear comes before a blank default", R"({"clearKeys":["default_weld_intent"],"defaultWeldIntent":" "})",
       R"({"clear_keys":["default_weld_intent"]})"},
      {"nested objects are left alone", R"({"pack":{"defaultGasMix":""}})", R"({"pack":{"defaultGasMix":""}})"},
  };
  for (const Case& c : cases) {
    Json patch = Json::parse(c.in);
    // The patch is changed in place, so every case parses its own copy.
    normalizeSmartCAMPreferencePatch(patch);
    EXPECT_EQ(patch, Json::parse(c.want)) << c.name << ": " << patch.dump();
  }
  // A patch that is no object must pass through unchanged and must not throw, since the function
  // has no return value to report it with.
  Json notAnObject = Json::array({1});
  normalizeSmartCAMPreferencePatch(notAnObject);
  EXPECT_EQ(notAnObject, Json::array({1}));
}

}  // namespace
}  // namespace spindrake::server
