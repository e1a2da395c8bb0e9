// A cut preset put on a session, against the stand-in engine over HTTP and
// gRPC: the engine's settings reply and detail show the preset's values (the
// card and form read them), the program cuts at them, a change of material,
// amperage or consumables matches the preset again, and values the user
// overrode stay as they are.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/json.h"
#include "engine_standin/standin.h"
#include "support/standin_client.h"
#include "vexoapi/client.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::app {
namespace {

using base::Json;

constexpr const char* kCutToken = "cut-settings-token";
constexpr const char* kCutSession = "cut-fold";

Json Row(const char* id, double amps, double thickness, double feed) {
  return {{"id", id},
          {"name", std::string("Row ") + id},
          {"material", "Mild Steel"},
          {"amperage", amps},
          {"consumable_type", "Standard"},
          {"thickness_mm", thickness},
          {"feed_rate", feed},
          {"kerf_width", 1.2},
          {"cut_height", 1.1},
          {"pierce_height", 3.3},
          {"pierce_time_seconds", 0.4},
          {"cut_voltage", 120}};
}

class CutSettingsRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start(kCutToken, GetParam()));
    ASSERT_TRUE(standin_.engine().sessions().AddFromFixture("rect_tube", kCutSession));  // 2 mm wall
  }

  // The settings of the engine's reply to a settings change.
  Json Put(const Json& patch) {
    vexoapi::SettingsMap settings;
    for (const auto& [k, v] : patch.items()) {
      settings.emplace(k, v);
    }
    auto reply = standin_.client().UpdateSettings(base::Ctx::Background(), kCutSession, settings);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    const Json body = reply ? base::ParseJSON(*reply).value_or(Json::object()) : Json::object();
    return body.value("settings", body);
  }

  testsupport::StandinWithClient standin_;
};

TEST_P(CutSettingsRoads, TheSettingsShowThePresetTheProgramCutsWith) {
  Json s = Put({{"preset_id", "a"}, {"cut_preset", Row("a", 45, 2, 3333)}, {"cut_settings_overridden", false}});
  EXPECT_EQ(s.value("cut_preset_name", ""), "Row a");
  EXPECT_EQ(s.value("feed_rate", 0.0), 3333);
  EXPECT_EQ(s.value("cut_height", 0.0), 1.1);
  EXPECT_EQ(s.value("pierce_height", 0.0), 3.3);
  EXPECT_EQ(s.value("pierce_time_seconds", 0.0), 0.4);
  EXPECT_EQ(s.value("kerf_width", 0.0), 1.2);
  // The session as read again (a reload of the page) says the same.
  auto detail = standin_.client().GetProcessDetail(base::Ctx::Background(), kCutSession);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Settings.value("feed_rate", 0.0), 3333);
  EXPECT_EQ(detail->Settings.value("cut_preset_name", ""), "Row a");

  // The program pierces at its height and cuts at its feed.
  vexoapi::GenerateGCodeOptions opts;
  auto gen = standin_.client().GenerateGCodeWithOptions(base::Ctx::Background(), kCutSession, opts);
  ASSERT_TRUE(gen) << gen.error().message();
  auto raw = standin_.client().GetGCodeRaw(base::Ctx::Background(), gen->GCodeID);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_NE(raw->find(" F3333"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("Z3.3\n"), std::string::npos) << *raw;

  // New criteria match again among the machine's rows: the one nearest the wall.
  const Json rows = Json::array({Row("a", 45, 2, 3333), Row("b", 65, 2.5, 4444), Row("c", 65, 10, 1000)});
  s = Put({{"amperage", 65}, {"material", "Mild Steel"}, {"cut_settings_overridden", false}, {"cut_presets", rows}});
  EXPECT_EQ(s.value("cut_preset_name", ""), "Row b");
  EXPECT_EQ(s.value("feed_rate", 0.0), 4444);
  // None of the rows fits: no preset is named, the values stay what is cut.
  s = Put({{"amperage", 105}, {"cut_settings_overridden", false}});
  EXPECT_EQ(s.value("cut_preset_name", Json("absent")), "");
  EXPECT_EQ(s.value("feed_rate", 0.0), 4444);

  // Values the user set stay, whatever preset comes along.
  s = Put({{"cut_settings_overridden", true}, {"feed_rate", 1234}});
  s = Put({{"cut_preset", Row("a", 45, 2, 3333)}});
  EXPECT_EQ(s.value("feed_rate", 0.0), 1234);
}

INSTANTIATE_TEST_SUITE_P(Transports, CutSettingsRoads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "GRPC" : "HTTP"; });

}  // namespace
}  // namespace spindrake::app
