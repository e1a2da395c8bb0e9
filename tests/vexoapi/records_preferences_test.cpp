/*
 * Pins the way user preferences travel between JSON, C++ records and protocol messages, and how
 * recent sessions are dated for display. Lead patches start as loose key maps with several
 * spellings per setting; conversion to a message picks one value for each setting, and conversion
 * back yields a map with one canonical key for each. Presence matters throughout: zero, false and
 * an empty record are different from an absent value. The timestamp table passes a fixed current
 * time, so its results do not depend on the clock.
 */
#include "vexoapi/records_preferences.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "spindrake/v1/preferences.pb.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
namespace pb = spindrake::v1;

// Builds a patch map from JSON text. Going through the parser keeps each number's integer or
// floating kind, and the integer reader treats the two differently when a value is out of range.
LeadPatchMap Map(const char* json) {
  auto j = base::ParseJSON(json);
  EXPECT_TRUE(j.has_value()) << json;
  return j->get<LeadPatchMap>();
}

TEST(LeadPatches, LeadInKeysTypesAndOrder) {
  // An empty optional means that the message field must stay unset, not that it holds a zero or an
  // empty string.
  struct Case {
    const char* json;
    std::optional<std::string> strategy;
    std::optional<double> sweep_angle;
    std::optional<double> linear_angle_deg;
    std::optional<bool> ramp;
  };
  // Keys are tried in a fixed order, and the first one with a non-null value decides. A value of
  // the wrong type ends the search instead of passing it on: strategy 5 hides type "hook", and
  // sweep_angle "30" hides sweepAngle 40. For the linear angle, linearAngleDeg beats angle_deg,
  // which beats angleDeg, so 11 and 12 under the last two give 11.
  const Case cases[] = {
      {R"({"type":"hook"})", "hook", {}, {}, {}},
      {R"({"strategy":5,"type":"hook"})", {}, {}, {}, {}},
      {R"({"strategy":null,"type":"arc"})", "arc", {}, {}, {}},
      {R"({"sweepAngle":30})", {}, 30, {}, {}},
      {R"({"sweep_angle":null,"sweepAngle":30})", {}, 30, {}, {}},
      {R"({"sweep_angle":"30","sweepAngle":40})", {}, {}, {}, {}},
      {R"({"angleDeg":12})", {}, {}, 12, {}},
      {R"({"angle_deg":11,"angleDeg":12})", {}, {}, 11, {}},
      {R"({"linearAngleDeg":9,"angle_deg":11})", {}, {}, 9, {}},
      {R"({"enable3DRampLeadIn":true})", {}, {}, {}, true},
      {R"({"enable_3d_ramp":"true","enable3DRamp":false})", {}, {}, {}, {}},
      {R"({"enable_3d_ramp_lead_in":false})", {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    pb::BatchFeatureLeadInPatch p = LeadInPatchToProto(Map(c.json));
    // The getter of an unset field returns its default, so presence has to be folded into the
    // compared value; otherwise an unset angle and an angle of 0 would look the same.
    EXPECT_EQ(p.has_strategy() ? std::optional(p.strategy()) : std::nullopt, c.strategy) << c.json;
    EXPECT_EQ(p.has_sweep_angle() ? std::optional(p.sweep_angle()) : std::nullopt, c.sweep_angle) << c.json;
    EXPECT_EQ(p.has_linear_angle_deg() ? std::optional(p.linear_angle_deg()) : std::nullopt, c.linear_angle_deg)
        << c.json;
    EXPECT_EQ(p.has_enable_3d_ramp() ? std::optional(p.enable_3d_ramp()) : std::nullopt, c.ramp) << c.json;
  }
  pb::BatchFeatureLeadInPatch empty = LeadInPatchToProto({});
  // A serialised size of zero shows that no field with presence was set, not even to its default
  // value, because such a field would still be written.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(LeadPatches, NumberReaders) {
  struct Case {
    const char* json;
    std::optional<std::int32_t> i32;
    std::optional<double> f64;
  };
  // Fractions are cut toward zero, so -3.9 gives -3. Out-of-range integers keep their low 32 bits:
  // 4294967299 is 2^32 + 3 and gives 3, and 2^64 - 1 has all bits set and gives -1. The floating
  // value 1e12 is clamped to 2147483647 instead. Null passes on to the second key, while text,
  // booleans and arrays give nothing.
  const Case cases[] = {
      {R"({"n":3.9})", 3, 3.9},
      {R"({"n":-3.9})", -3, -3.9},
      {R"({"n":7})", 7, 7},
      {R"({"n":4294967299})", 3, 4294967299.0},        // low 32 bits of an integer
      {R"({"n":18446744073709551615})", -1, 18446744073709551615.0},
      {R"({"n":1e12})", 2147483647, 1e12},             // a fraction beyond the range is held at the bound
      {R"({"n":"3"})", {}, {}},
      {R"({"n":true})", {}, {}},
      {R"({"n":null,"m":2.5})", 2, 2.5},
      {R"({"m":[1]})", {}, {}},
      {R"({})", {}, {}},
  };
  for (const Case& c : cases) {
    LeadPatchMap m = Map(c.json);
    EXPECT_EQ(extractInt32Ptr(m, {"n", "m"}), c.i32) << c.json;
    EXPECT_EQ(extractFloat64Ptr(m, {"n", "m"}), c.f64) << c.json;
    // The readers also accept a JSON object directly, and both overloads must agree on each row.
    Json obj = *base::ParseJSON(c.json);
    EXPECT_EQ(extractInt32Ptr(obj, {"n", "m"}), c.i32) << c.json;
    EXPECT_EQ(extractFloat64Ptr(obj, {"n", "m"}), c.f64) << c.json;
  }
  // The step counts of a lead-in must go through the same truncation, under the snake_case and the
  // camelCase key alike.
  EXPECT_EQ(LeadInPatchToProto(Map(R"({"spiral_steps":3.9})")).spiral_steps(), 3);
  EXPECT_EQ(LeadInPatchToProto(Map(R"({"spiralSteps":-3.9})")).spiral_steps(), -3);
  EXPECT_EQ(LeadInPatchToProto(Map(R"({"center_pierce_steps":7})")).center_pierce_steps(), 7);
}

TEST(LeadPatches, RoundTripGivesTheCanonicalMap) {
  pb::BatchFeatureLeadOutPatch out = LeadOutPatchToProto(Map(R"({"overcutLength":2})"));
  ASSERT_TRUE(out.has_overcut_length());
  EXPECT_EQ(out.overcut_length(), 2);
  LeadPatchMap back = LeadOutPatchFromProto(&out);
  // A field that was not set does not come back as a null or zero entry, so a patch that changes
  // one setting still changes just that one.
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(back.count("overcut_length"));
  // The input was the integer 2, but the message field is a double, so the value returns as a
  // float.
  EXPECT_TRUE(back["overcut_length"].is_number_float());
  EXPECT_EQ(back["overcut_length"].get<double>(), 2.0);

  // One patch mixes the cases: aliases that get renamed, 4.7 that is cut to 4, an unknown key and
  // a text hook length that are both dropped, and an overhang of 0 that must survive as a set
  // value.
  LeadPatchMap in = Map(R"({"type":"arc","arcRadius":2,"centerPierceSteps":4.7,"enable3DRamp":true,)"
                        R"("unknown":1,"hook_length":"long","spiral_turns":1.5,"edgeOverhangMm":0})");
  pb::BatchFeatureLeadInPatch msg = LeadInPatchToProto(in);
  LeadPatchMap canon = LeadInPatchFromProto(&msg);
  EXPECT_EQ(Json(canon), Json::parse(R"({"strategy":"arc","arc_radius":2.0,"center_pierce_steps":4,)"
                                     R"("enable_3d_ramp":true,"spiral_turns":1.5,"edge_overhang_mm":0.0})"));
  // Number kinds are checked on their own: the int32 field returns as an integer and the double
  // field as a float, even though arcRadius was given as 2.
  EXPECT_TRUE(canon["center_pierce_steps"].is_number_integer());
  EXPECT_TRUE(canon["arc_radius"].is_number_float());

  // Lead-out accepts "type" for the strategy and its camelCase keys.
  LeadPatchMap lo = LeadOutPatchFromProto(
      std::make_unique<pb::BatchFeatureLeadOutPatch>(LeadOutPatchToProto(
          Map(R"({"type":"line","extensionAngleDeg":15,"scrapClearanceXMm":3,"radius":"1"})")))
          .get());
  // The radius was sent as text, so it is dropped and leaves no entry, while the other three
  // settings are kept under their canonical keys.
  EXPECT_EQ(Json(lo), Json::parse(R"({"strategy":"line","extension_angle_deg":15.0,"scrap_clearance_x_mm":3.0})"));

  // A null message is accepted and means a patch without changes.
  EXPECT_TRUE(LeadInPatchFromProto(nullptr).empty());
  EXPECT_TRUE(LeadOutPatchFromProto(nullptr).empty());
}

TEST(UserPreferencesRecords, ProtocolForm) {
  UserFeaturePreferences f;
  // A default record must convert to a message that takes no bytes on the wire, so sending it
  // cannot overwrite anything with a default.
  pb::UserFeaturePreferences none = ToProto(f);
  EXPECT_EQ(none.lead_in_by_type_size(), 0);
  EXPECT_EQ(none.lead_out_by_type_size(), 0);
  EXPECT_EQ(none.ByteSizeLong(), 0u);

  // The patches stored per feature type go through the same alias rules as a single patch, so type
  // and arcRadius reach strategy and arc_radius.
  f.LeadInByType["hole"] = Map(R"({"type":"arc","arcRadius":1.5})");
  f.LeadOutByType["notch"] = Map(R"({"overcutLength":0.5})");
  f.TabsCount = (std::int64_t{1} << 32) + 5;  // cut to 32 bits
  f.CornerLoopEnabled = false;
  f.RoundBevelMode = "auto";
  pb::UserFeaturePreferences fm = ToProto(f);
  ASSERT_EQ(fm.lead_in_by_type().count("hole"), 1u);
  EXPECT_EQ(fm.lead_in_by_type().at("hole").strategy(), "arc");
  EXPECT_EQ(fm.lead_in_by_type().at("hole").arc_radius(), 1.5);
  EXPECT_EQ(fm.lead_out_by_type().at("notch").overcut_length(), 0.5);
  // The count was 4294967301; dropping 2^32 leaves 5.
  EXPECT_EQ(fm.tabs_count(), 5);
  // An explicit false has to reach the message as a set field, or turning the feature off could
  // not be told from saying nothing about it.
  ASSERT_TRUE(fm.has_corner_loop_enabled());
  EXPECT_FALSE(fm.corner_loop_enabled());
  EXPECT_EQ(fm.round_bevel_mode(), "auto");
  EXPECT_FALSE(fm.has_tabs_width_mm());

  UserPreferences p;
  // Absent pack and feature records must not be created as empty submessages, since even an empty
  // submessage takes bytes and reads as present.
  pb::UserPreferencesConfig empty = ToProto(p);
  EXPECT_FALSE(empty.has_pack());
  EXPECT_FALSE(empty.has_features());
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  p.Material = "Mild Steel";
  // Zero is chosen because it equals the protocol default: the field must still be reported as
  // set.
  p.Amperage = 0;
  p.DefaultSmartCAMExecutionMode = "assist";
  p.UpdatedAt = "2025-04-01T10:00:00Z";
  // Engaging the record with one member set leaves its other members unset in the message too.
  p.Pack.emplace().PartSpacing = 3;
  p.Features = f;
  pb::UserPreferencesConfig c = ToProto(p);
  EXPECT_EQ(c.material(), "Mild Steel");
  ASSERT_TRUE(c.has_amperage());
  EXPECT_EQ(c.amperage(), 0);
  EXPECT_FALSE(c.has_consumable_type());
  EXPECT_EQ(c.default_smart_cam_execution_mode(), "assist");
  EXPECT_EQ(c.updated_at(), "2025-04-01T10:00:00Z");
  ASSERT_TRUE(c.has_pack());
  EXPECT_EQ(c.pack().part_spacing(), 3);
  EXPECT_FALSE(c.pack().has_auto_tab_seams());
  ASSERT_TRUE(c.has_features());
  EXPECT_EQ(c.features().tabs_count(), 5);
}

TEST(UserPreferencesRecords, JSONLeavesOutWhatIsAbsent) {
  UserPreferences p;
  EXPECT_EQ(MarshalJSON(p).value(), "{}");
  p.AutoScribePartLabels = false;
  // An engaged record without values is written as an empty object, unlike an absent one, which
  // leaves out its key.
  p.Features.emplace();
  p.Pack.emplace().FlatSheetWidthMm = 1219.2;
  EXPECT_EQ(MarshalJSON(p).value(),
            R"({"auto_scribe_part_labels":false,"pack":{"flat_sheet_width_mm":1219.2},"features":{}})");

  UserPreferences read;
  ASSERT_TRUE(UnmarshalJSON(R"({"material":"Aluminum","features":{"lead_in_by_type":{"hole":{"type":"arc",)"
                            R"("radius":2}},"tabs_count":2,"enable_3d_ramp":true},"unknown":1})",
                            read));
  EXPECT_EQ(read.Material, "Aluminum");
  ASSERT_TRUE(read.Features.has_value());
  EXPECT_EQ(read.Features->TabsCount, 2);
  // Reading JSON keeps the patch keys as they were sent: type stays type and radius stays radius.
  // The renaming takes place in the conversion to the protocol message.
  EXPECT_EQ(read.Features->LeadInByType.at("hole").at("type"), "arc");
  // Record members follow the encoder's fixed order, not the order of the input, and the patch,
  // being a map, lists radius before type.
  EXPECT_EQ(MarshalJSON(*read.Features).value(),
            R"({"lead_in_by_type":{"hole":{"radius":2,"type":"arc"}},"enable_3d_ramp":true,"tabs_count":2})");

  UserPreferences keep;
  keep.Material = "kept";
  // Text for a numeric field fails the read, and the material already in the target must survive
  // the failure.
  EXPECT_FALSE(UnmarshalJSON(R"({"amperage":"45"})", keep));
  EXPECT_EQ(keep.Material, "kept");

  // The response writes its keys even when there is nothing to say: the preference sets become
  // empty objects and the names empty strings.
  EXPECT_EQ(MarshalJSON(PreferencesResponse{}).value(),
            R"({"preferences":{},"factory_defaults":{},"active_machine_defaults":{},"active_machine_id":"",)"
            R"("active_machine_name":"","active_machine_supports_dynamic_amperage":false,"active_machine_units":""})");
}

// Builds a UTC time point by adding the clock time to the day count, so the tests depend on
// neither the local time zone nor a text parser.
std::chrono::system_clock::time_point UTC(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

TEST(RecentTimestamp, RelativeText) {
  const auto now = UTC(2026, 3, 10, 12, 0, 0);
  struct Case {
    // Text that is not a valid time comes back trimmed but otherwise unchanged. That covers
    // impossible dates such as February 30, hour 25, and the space-separated form with a trailing
    // Z, although the same form without a zone is read as UTC.
    const char* text;
    const char* want;
  };
  // Ages are cut, not rounded: 11:54:30.5 is 5 min 29.5 s old and gives 5m, and 09:00:00.250 falls
  // just short of three hours and gives 2h. A bare date means midnight, hence 12h. Future times
  // give "just now". From 24 hours on a date is shown, with the year if it differs from the
  // current one. It uses the written zone: 23:30-02:00 on December 31 is already 2026 in UTC but
  // still prints 2025.
  const Case cases[] = {
      {"2026-03-10T11:59:30Z", "just now"},
      {"2026-03-10T11:55:00Z", "5m ago"},
      {"2026-03-10T11:54:30.5Z", "5m ago"},
      {"2026-03-10T09:00:00Z", "3h ago"},
      {"2026-03-09T12:00:00Z", "Mar 9, 12:00"},
      {"2024-03-09T12:00:00Z", "Mar 9, 2024, 12:00"},
      {"2026-03-10T12:05:00Z", "just now"},
      {"2026-03-10", "12h ago"},
      {"2026-03-10T09:00:00", "3h ago"},
      {"2026-03-10T09:00:00.250", "2h ago"},
      {"2026-03-10 09:00:00", "3h ago"},
      {"2026-03-10T13:00:00+02:00", "1h ago"},
      {"2026-03-05T09:07:00+05:30", "Mar 5, 09:07"},   // the date keeps its own zone
      {"2025-12-31T23:30:00-02:00", "Dec 31, 2025, 23:30"},
      {"  2026-03-10T11:55:00Z\n", "5m ago"},
      {"not a time", "not a time"},
      {"  yesterday  ", "yesterday"},
      {"2026-02-30", "2026-02-30"},
      {"2026-03-10 09:00:00Z", "2026-03-10 09:00:00Z"},
      {"2026-03-10T25:00:00Z", "2026-03-10T25:00:00Z"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecentTimestampAt(c.text, now), c.want) << '"' << c.text << '"';
  }
}

TEST(RecentTimestamp, RowDisplayAndJSON) {
  RecentSessionSummary r;
  r.CreatedAt = "2020-01-02T03:04:00Z";
  EXPECT_EQ(r.LastAccessedDisplay(), "Jan 2, 2020, 03:04");  // never reopened: creation time
  // The access time takes precedence over the creation time as soon as it is set. Both dates lie
  // in past years, so the text carries the year and does not change with the day the test runs.
  r.LastAccessedAt = "2021-07-08T09:10:00Z";
  EXPECT_EQ(r.LastAccessedDisplay(), "Jul 8, 2021, 09:10");
  r.LastAccessedLabel = "Opened by the import";
  // A ready-made label beats both times and is returned without being parsed.
  EXPECT_EQ(r.LastAccessedDisplay(), "Opened by the import");

  RecentSessionSummary row;
  row.ProcessID = "p1";
  row.SolidCount = 2;
  // Metadata and the label are left out while empty, whereas the plain members are written even
  // when empty, zero or false.
  EXPECT_EQ(MarshalJSON(row).value(),
            R"({"process_id":"p1","file_id":"","original_filename":"","status":"","created_at":"",)"
            R"("last_accessed_at":"","solid_count":2,"primary_profile":"","machine_id":"","is_sample":false,)"
            R"("is_2d_vector":false})");
  row.Metadata["customer"] = "ACME";
  row.LastAccessedLabel = "5m ago";
  RecentSessionsResponse list{{row}};
  RecentSessionsResponse back;
  // The round trip through text checks that the two optional parts, once set, are written under
  // keys the decoder reads back.
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(list).value(), back));
  ASSERT_EQ(back.Sessions.size(), 1u);
  EXPECT_EQ(back.Sessions[0].Metadata.at("customer"), "ACME");
  EXPECT_EQ(back.Sessions[0].LastAccessedLabel, "5m ago");
}

}  // namespace
}  // namespace spindrake::vexoapi
