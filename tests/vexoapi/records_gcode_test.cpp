/*
 * Pins the JSON of the G-code, bender die, remnant photo and stock metrics records, and the
 * conversion of dies and stock items to protobuf. Much of it concerns presence: a zero or false
 * that was assigned must stay distinct from a value that was never given. Encoding goes through
 * MustEncode, which reports a failure and returns an empty string, so the comparison after it
 * fails as well. Decodes that are meant to fail call UnmarshalJSON directly, because MustDecode
 * would report them as test failures.
 */
#include "vexoapi/records_gcode.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

#include "base/base64.h"
#include "spindrake/v1/bender_die.pb.h"
#include "spindrake/v1/telemetry.pb.h"
#include "vexoapi/protojson.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::vexoapi {
namespace {

// WiperDieRequired is set to false explicitly, while the mandrel type and PDA boost mode stay
// unset. The tests below depend on that difference, so do not fill in the unset fields here.
BenderDie SampleDie() {
  BenderDie d;
  d.ID = "die-1";
  d.Name = "38 x 100";
  d.ProfileType = "round";
  d.TubeSizeMm = 38.1;
  d.NominalCLRMm = 100;
  d.WiperDieRequired = false;
  return d;
}

TEST(BenderDieRecords, OptionalKeysOnlyWhenSet) {
  BendModeUpdateRequest only_mode;
  only_mode.BendMode = "mandrel_bender";
  EXPECT_EQ(MustEncode(only_mode), R"({"bend_mode":"mandrel_bender"})");

  BendModeUpdateRequest with_die;
  with_die.BenderDie = SampleDie();
  with_die.ReverseSequence = false;
  // Plain numbers such as achieved_clr_mm are written as 0 even though the sample never sets them.
  // The unset mandrel_type is left out, and both explicit false values are kept.
  EXPECT_EQ(MustEncode(with_die),
            R"({"bender_die":{"id":"die-1","name":"38 x 100","profile_type":"round","tube_size_mm":38.1,)"
            R"("nominal_clr_mm":100,"achieved_clr_mm":0,"elongation_factor":0,"springback_const_deg":0,)"
            R"("springback_deg_per_90":0,"min_clamp_grip_mm":0,"is_built_in":false,"wiper_die_required":false},)"
            R"("reverse_sequence":false})");

  EXPECT_EQ(MustEncode(BenderDieUpsertRequest{}), "{}");
  BenderDieUpsertRequest zero;
  // Assigning 0 is enough to make the key appear; the default request just above writes no keys at
  // all.
  zero.MinClampGripMm = 0;
  EXPECT_EQ(MustEncode(zero), R"({"min_clamp_grip_mm":0})");
}

TEST(BenderDieRecords, ToProtoKeepsPresence) {
  spindrake::v1::BenderDieConfig pb = ToProto(SampleDie());
  EXPECT_EQ(pb.id(), "die-1");
  EXPECT_DOUBLE_EQ(pb.tube_size_mm(), 38.1);
  EXPECT_FALSE(pb.has_mandrel_type());
  // The accessor returns false for an unset field too, so the has_ check is what proves that the
  // explicit false was carried over.
  ASSERT_TRUE(pb.has_wiper_die_required());
  EXPECT_FALSE(pb.wiper_die_required());
  EXPECT_FALSE(pb.has_pda_boost_mode());

  BenderDie full = SampleDie();
  full.MandrelType = "ball";
  full.PDABoostMode = "auto";
  full.WiperRakeAngleDeg = 1.5;
  pb = ToProto(full);
  EXPECT_EQ(pb.mandrel_type(), "ball");
  EXPECT_EQ(pb.pda_boost_mode(), "auto");
  EXPECT_DOUBLE_EQ(pb.wiper_rake_angle_deg(), 1.5);
}

TEST(GCodeRecords, RecordWithoutFilesKeepsTheListAbsent) {
  GCodeRecordDetail r;
  ASSERT_TRUE(UnmarshalJSON(R"({"id":"g","gcode":"M30\n","settings_used":{"amperage":"45"},"line_count":1})", r));
  EXPECT_FALSE(r.Files.has_value());
  EXPECT_EQ(r.SettingsUsed->at("amperage"), "45");
  // The input had no files key, yet the output says null rather than an empty list, so a reader
  // can still tell that no list was given.
  EXPECT_EQ(MustEncode(r),
            R"({"id":"g","process_id":"","file_id":"","line_count":1,"settings_used":{"amperage":"45"},)"
            R"("features_count":0,"created_at":"","gcode":"M30\n","files":null})");
  // A wrongly typed number fails the record as a whole.
  GCodeRecordDetail bad;
  EXPECT_FALSE(UnmarshalJSON(R"({"line_count":1.5})", bad));
}

TEST(GCodeRecords, GenerateOptionsReadFromABrowserBody) {
  GenerateGCodeOptions o;
  ASSERT_TRUE(UnmarshalJSON(R"({"pack_mode":true,"units":"in","omit_first_90_degree_cut":false,)"
                            R"("bender_dies":{"a":{"id":"a","mandrel_type":"plug"}},"extra_options":{"k":1}})",
                            o));
  EXPECT_TRUE(o.PackMode);
  // Presence is asserted before the value, because the request gave an explicit false that must
  // not be taken for a missing option.
  ASSERT_TRUE(o.OmitFirst90DegreeCut.has_value());
  EXPECT_FALSE(*o.OmitFirst90DegreeCut);
  EXPECT_EQ(o.BenderDies.at("a").MandrelType, "plug");
  EXPECT_EQ(MustEncode(GenerateGCodeOptions{}), "{}");
}

// A trace that is not JSON must not make the whole answer unwritable.
TEST(GCodeRecords, IRTraceIsEmbeddedOrKeptAsText) {
  struct Case {
    const char* trace;
    const char* want;
  };
  // Valid JSON is embedded as an object with the outer spaces removed. The truncated trace in the
  // second row becomes an escaped string, and a trace that is empty or only whitespace drops the
  // key.
  const Case cases[] = {
      {R"( {"ops":[1,2]} )", R"({"gcode_id":"g","ir_trace_json":{"ops":[1,2]}})"},
      {R"({"ops":[1,)", R"({"gcode_id":"g","ir_trace_json":"{\"ops\":[1,"})"},
      {"  \n", R"({"gcode_id":"g"})"},
      {"", R"({"gcode_id":"g"})"},
  };
  for (const Case& c : cases) {
    GenerateGCodeIRTraceResponse r;
    r.GCodeID = "g";
    r.IRTraceJSON.bytes = c.trace;
    EXPECT_EQ(MustEncode(r), c.want) << c.trace;
  }
  GenerateGCodeIRTraceResponse back;
  ASSERT_TRUE(UnmarshalJSON(R"({"gcode_id":"g","ir_trace_json":{"b":[true]}})", back));
  // Reading goes the other way: the embedded object is kept as JSON text, not as a parsed tree.
  EXPECT_EQ(back.IRTraceJSON.bytes, R"({"b":[true]})");
}

TEST(GCodeRecords, ControllerXMLBytesTravelAsBase64) {
  ImportControllerXMLRequest r;
  r.Controller = "hypertherm";
  // The length is passed because the text contains a zero byte, where a plain literal would end.
  // The count is 3 for the opening tag, 1 for the zero, 1 for 0xff and 4 for the closing tag, 9 in
  // all; change it together with the literal.
  r.XMLBytes.bytes = std::string("<a>\0\xff</a>", 9);
  std::string json = MustEncode(r);
  EXPECT_EQ(json, R"({"controller":"hypertherm","xml_bytes":")" + base::Base64Encode(r.XMLBytes.bytes) + R"("})");
  ImportControllerXMLRequest back;
  ASSERT_TRUE(UnmarshalJSON(json, back));
  EXPECT_EQ(back.XMLBytes.bytes, r.XMLBytes.bytes);

  ImportControllerXMLRequest text_only;
  ASSERT_TRUE(UnmarshalJSON(R"({"controller":"c","xml":"<x/>"})", text_only));
  EXPECT_TRUE(text_only.XMLBytes.bytes.empty());
  // Text that is not valid base64 fails the decode instead of giving partial or empty bytes.
  EXPECT_FALSE(UnmarshalJSON(R"({"xml_bytes":"not base64!"})", text_only));

  // Lengths 0 to 6 cover every remainder of a division by three, and so no padding, one padding
  // sign and two.
  for (const char* s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = base::Base64Decode(base::Base64Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
  // The decoder is strict about padding: "Zm8" lacks the final sign that "Zm8=" has, and "Z=8="
  // has one in the middle.
  EXPECT_FALSE(base::Base64Decode("Zm8"));
  EXPECT_FALSE(base::Base64Decode("Z=8="));
}

TEST(GCodeRecords, RemnantReplyTakesFlatCornersOnly) {
  ExtractRemnantPhotoResponse r;
  ASSERT_TRUE(UnmarshalJSON(R"({"detected_corners_px":[1,2,3,4],"sheet_boundary":[{"x":1,"y":2}],)"
                            R"("sheet_voids":[[{"x":0,"y":0}]],"usable_area_mm2":5})",
                            r));
  EXPECT_EQ(r.DetectedCornersPx->size(), 4u);
  EXPECT_EQ((*r.SheetVoids)[0].size(), 1u);
  ExtractRemnantPhotoResponse pairs;
  // Corners are a flat run of numbers, so a list of pairs is rejected and not flattened.
  EXPECT_FALSE(UnmarshalJSON(R"({"detected_corners_px":[[1,2],[3,4]]})", pairs));

  ExtractRemnantPhotoRequest req;
  req.GrayBase64 = "AAAA";
  req.Width = 2;
  req.Height = 2;
  req.ManualThreshold = 0;
  // The two span sizes were never set and are still written as 0.
  EXPECT_EQ(MustEncode(req),
            R"({"gray_base64":"AAAA","width":2,"height":2,"span_width_mm":0,"span_height_mm":0,"manual_threshold":0})");
}

TEST(StockMetricsRecords, NetAreaPresenceAndZeroMetrics) {
  StockMetricsRequestItem item;
  item.Profile = "round";
  item.OuterDiameterMm = 48.3;
  spindrake::v1::StockMetricsRequestItem without = ToProto(item);
  auto absent = MarshalProtoJSON(&without);
  ASSERT_TRUE(absent);
  // The search is for the bare name, so the key fails the test whatever value it has.
  EXPECT_EQ(absent->find("net_area_mm2"), std::string::npos) << *absent;
  item.NetAreaMm2 = 0;
  spindrake::v1::StockMetricsRequestItem zero = ToProto(item);
  ASSERT_TRUE(zero.has_net_area_mm2());
  auto present = MarshalProtoJSON(&zero);
  ASSERT_TRUE(present);
  // An explicit 0 has to survive both steps, the conversion to protobuf and the JSON written from
  // it, and not be dropped as a default value.
  EXPECT_NE(present->find("\"net_area_mm2\":0"), std::string::npos) << *present;

  EXPECT_EQ(MustEncode(StockGeometryTelemetry{}), "{}");
  EXPECT_EQ(MustEncode(StockGeometryTelemetry{.NetVolumeMm3 = 12.5}), R"({"net_volume_mm3":12.5})");
}

}  // namespace
}  // namespace spindrake::vexoapi
