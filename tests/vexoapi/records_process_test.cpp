// Session creation records: status words, settings with typed machine
// profiles, the HTTP create body and the inline model file name.

#include <gtest/gtest.h>

#include "base/json.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_process.h"
#include "vexoapi/session_files.h"
#include "spindrake/v1/machine.pb.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

TEST(ProcessStatusWords, NormalisedAfterTrimmingInAnyCase) {
  // Input words are trimmed and compared without regard to case, then folded into processing,
  // failed or completed. A word outside these groups, such as " paused ", is passed on trimmed,
  // and empty text stays empty.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  QUEUED ", "processing"}, {"progress", "processing"}, {"Processing", "processing"},
               {"Canceled", "failed"},      {"cancelled", "failed"},    {"ERROR", "failed"},
               {"failed", "failed"},        {"Ready", "completed"},     {"complete", "completed"},
               {"COMPLETED", "completed"},  {" paused ", "paused"},     {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeGRPCProcessStatus(c.in), c.want) << c.in;
  }
}

TEST(InlineCADFileName, KeepsOnlyASafeBaseName) {
  // Both slash kinds separate directories, so a Windows path works on any platform. Characters
  // such as colons, spaces and brackets each become one underscore: in "tube 1 (2).step" the space
  // and the opening bracket give two in a row. Names with nothing left but dots or separators fall
  // back to upload.step. The case of the extension is kept.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "upload.step"},        {" . ", "upload.step"},          {"\\", "upload.step"},
               {"..", "upload.step"},      {"part.STEP", "part.STEP"},      {"a/b/c.dxf", "c.dxf"},
               {"C:\\x\\y.svg", "y.svg"},  {"a.step:stream", "a.step_stream"}, {"../../etc/passwd", "passwd"},
               {"tube 1 (2).step", "tube_1__2_.step"}};
  for (const auto& c : cases) {
    EXPECT_EQ(InlineCADFileName(c.in), c.want) << c.in;
  }
}

TEST(CloneSettings, TypedProfileBecomesSnapshotOthersUnchanged) {
  // An absent settings map stays absent instead of turning into an empty one.
  EXPECT_FALSE(cloneSettingsWithProtoMachineConfig(std::nullopt).has_value());

  // A machine_config that is already JSON is copied as it is; being stored under that key does not
  // trigger the conversion.
  SettingsMap plain{{"kerf", Json(1.5)}, {"machine_config", Json{{"id", "m"}}}};
  auto same = cloneSettingsWithProtoMachineConfig(plain).value();
  EXPECT_EQ(same.at("machine_config"), (Json{{"id", "m"}}));
  EXPECT_EQ(same.at("kerf"), 1.5);

  MachineConfig cfg;
  cfg.ID = "mach-1";
  cfg.Name = "Bench";
  SettingsMap typed{{"machine_config", cfg}, {"unit", Json("mm")}};
  auto out = cloneSettingsWithProtoMachineConfig(typed).value();
  // The expected value is the parsed snapshot, so the setting must hold a JSON object and not the
  // snapshot's text.
  EXPECT_EQ(out.at("machine_config"), base::ParseJSON(MarshalMachineConfigSnapshotProtoJSON(&cfg).value()).value());
  EXPECT_EQ(out.at("unit"), "mm");
  EXPECT_TRUE(std::holds_alternative<MachineConfig>(typed.at("machine_config")));  // the caller's map is untouched
}

TEST(ExtractMachineConfig, FromTypedPlainAndNull) {
  MachineConfig cfg;
  cfg.ID = "m1";
  auto typed = extractMachineConfigFromAny(SettingValue(cfg));
  // The result has two layers: the outer one says whether the conversion worked, the inner one
  // whether there was a profile at all.
  ASSERT_TRUE(typed.has_value());
  ASSERT_TRUE(typed->has_value());
  EXPECT_EQ((*typed)->id(), "m1");
  auto plain = extractMachineConfigFromAny(SettingValue(Json{{"id", "m2"}, {"name", "N"}}));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ((*plain)->name(), "N");
  // JSON null is a success without a profile, while the numeric id below is a failure. Callers
  // have to check the outer layer before the inner one.
  auto none = extractMachineConfigFromAny(SettingValue(Json()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(extractMachineConfigFromAny(SettingValue(Json{{"id", 5}})).has_value());
}

TEST(ProcessCreateBody, LeavesOutEmptyValuesAndNeverSendsDigestOrBytes) {
  ProcessCreateRequest req;
  req.FileSHA256 = std::string(64, 'f');
  // The bytes are a recognisable phrase so that the finished body can be searched for it further
  // down.
  req.InlineBytes = "secret model";
  auto body = ProcessCreateBody(req, "", R"({"id":"m"})");
  ASSERT_TRUE(body.has_value());
  // Empty strings and zero sizes add no key, and neither does the empty second argument, but
  // generate_gcode and user_preferences are written even at their defaults.
  EXPECT_EQ(*body, R"({"machine_config":{"id":"m"},"generate_gcode":false,"user_preferences":{}})");

  req.ProcessID = " p ";
  req.SizeBytes = 12;
  req.IsSample = true;
  req.Settings["a"] = Json(1);
  body = ProcessCreateBody(req, "m", R"({"id":"m"})");
  ASSERT_TRUE(body.has_value());
  auto j = base::ParseJSON(*body).value();
  EXPECT_EQ(j["process_id"], " p ");  // sent as given
  EXPECT_EQ(j["size_bytes"], 12);
  EXPECT_EQ(j["is_sample"], true);
  EXPECT_EQ(j["settings"], (Json{{"a", 1}}));
  EXPECT_FALSE(j.contains("file_sha256"));
  // Searching the raw text would find the plain bytes under whatever key they were written, which
  // a lookup by name could not.
  EXPECT_EQ(body->find("secret"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::vexoapi
