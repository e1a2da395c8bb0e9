// The G-code request and reply conversions of the gRPC road, and the
// settling of a traced remnant.

#include <gtest/gtest.h>

#include "base/json.h"
#include "vexoapi/grpc_gcode.h"
#include "vexoapi/grpc_geometry.h"

namespace spindrake::vexoapi {
namespace {

namespace pb = spindrake::v1;
using base::Json;

// An option can be unset, set to false or set to true, and the has_ calls are what separate the
// first two. Pack mode is sent even when off, whereas a blank text option is left unset.
TEST(GRPCGCodeRequest, PresenceOfEachOption) {
  struct Case {
    const char* name;
    GenerateGCodeOptions opts;
    // Each case carries its own check, because presence and value must be tested on different
    // fields each time.
    std::function<void(const pb::GenerateGCodeRequest&)> check;
  } cases[] = {
      {"pack mode drops the solid", {.PackMode = true, .SolidID = "S1"},
       [](const pb::GenerateGCodeRequest& r) {
         EXPECT_TRUE(r.has_pack_mode() && r.pack_mode());
         EXPECT_FALSE(r.has_solid_id());
       }},
      {"pack mode off is sent, blank units are not", {.SolidID = " S1 ", .Units = "  "},
       [](const pb::GenerateGCodeRequest& r) {
         EXPECT_TRUE(r.has_pack_mode());
         EXPECT_FALSE(r.pack_mode());
         EXPECT_FALSE(r.has_units());
         EXPECT_EQ(r.solid_id(), "S1");
       }},
      {"false first-cut option is sent, false overrides are not",
       {.OmitFirst90DegreeCut = false, .OverrideChuckJawBlock = false},
       [](const pb::GenerateGCodeRequest& r) {
         // A false value is still sent for this option, but the two overrides are left out when
         // false. With no extra options and no dies, the extra JSON stays empty text and not "{}".
         EXPECT_TRUE(r.has_omit_first_90_degree_cut());
         EXPECT_FALSE(r.has_override_chuck_jaw_block());
         EXPECT_FALSE(r.has_override_steady_rest_pause());
         EXPECT_TRUE(r.extra_options_json().empty());
       }},
      {"post id trimmed, post source untrimmed", {.CustomPostID = " p1 ", .CustomPostSource = " post = {} "},
       [](const pb::GenerateGCodeRequest& r) {
         EXPECT_EQ(r.custom_post_id(), "p1");
         EXPECT_EQ(r.custom_post_source(), " post = {} ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildGenerateGCodeRequest(" s-1 ", c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->session_id(), "s-1");
    c.check(*r);
  }
  // A blank session id is refused before any message is returned. The error speaks of process_id,
  // though the message field is session_id.
  EXPECT_EQ(buildGenerateGCodeRequest("  ", {}).error().message(), "process_id is required");
}

// The dies travel twice: as a repeated field, and as an object in the extra options keyed by the
// caller's names. Keys and ids differ ("a" and "die-a"), so the test can tell which one is used
// where.
TEST(GRPCGCodeRequest, DieTableInKeyOrderAndInExtraOptions) {
  GenerateGCodeOptions o;
  o.BenderDies["b"] = BenderDie{.ID = "die-b", .Name = "B"};
  o.BenderDies["a"] = BenderDie{.ID = "die-a", .Name = "A"};
  // The caller's own value under this key gives way to the die table, while other extras such as
  // feed pass through.
  o.ExtraOptions["bender_dies"] = "replaced";
  o.ExtraOptions["feed"] = 3;
  auto r = buildGenerateGCodeRequest("s", o);
  ASSERT_TRUE(r.has_value());
  // The size is asserted first because indexing past the end of a repeated field is not allowed.
  ASSERT_EQ(r->bender_dies_size(), 2);
  EXPECT_EQ(r->bender_dies(0).id(), "die-a");
  EXPECT_EQ(r->bender_dies(1).id(), "die-b");
  Json extra = base::ParseJSON(r->extra_options_json()).value();
  EXPECT_EQ(extra["feed"], 3);
  ASSERT_TRUE(extra["bender_dies"].is_object());
  EXPECT_EQ(extra["bender_dies"]["a"]["id"], "die-a");
  EXPECT_EQ(extra["bender_dies"]["b"]["id"], "die-b");
}

// Without record JSON, the result is built from the plain message fields, the process id comes
// from the trimmed second argument, and the program text becomes a single file entry named
// program.nc.
TEST(GRPCGCodeReply, GapsFilledFromTheMessage) {
  pb::GenerateGCodeResponse reply;
  reply.set_gcode_id("g1");
  reply.set_gcode("G21\nG90\nM30\n");
  reply.set_line_count(3);
  auto r = decodeGenerateGCodeResponse(&reply, " s-1 ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->GCodeID, "g1");
  EXPECT_EQ(r->ProcessID, "s-1");
  EXPECT_EQ(r->LineCount, 3);
  ASSERT_TRUE(r->Files && r->Files->size() == 1);
  EXPECT_EQ((*r->Files)[0].Name, "program.nc");
  EXPECT_EQ((*r->Files)[0].LineCount, 3);
  EXPECT_EQ(r->FilesCount, 1);

  // The record's own values win.
  reply.set_record_json(R"({"gcode_id":"g2","process_id":"p","line_count":9,"files":[{"name":"a.nc"},{"name":"b.nc"}]})");
  // The message still says g1 and 3 lines, so g2 and 9 can only come from the record. The record
  // gives no file count, so 2 comes from the length of its list.
  r = decodeGenerateGCodeResponse(&reply, "s-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->GCodeID, "g2");
  EXPECT_EQ(r->LineCount, 9);
  EXPECT_EQ(r->FilesCount, 2);

  // Broken record JSON is an error, not a reason to fall back on the message fields. A null reply
  // also comes back as an error.
  reply.set_record_json("[");
  EXPECT_TRUE(decodeGenerateGCodeResponse(&reply, "s").error().message().starts_with("decode GenerateGCode record_json: "));
  EXPECT_EQ(decodeGenerateGCodeResponse(nullptr, "s").error().message(), "GenerateGCode returned nil response");
}

// Settings and files must be present but empty when the reply has no record, so callers can tell
// "none" from an absent value.
TEST(GRPCGCodeReply, RecordWithoutRecordJSON) {
  pb::GetGCodeRecordResponse reply;
  reply.set_gcode_id("g1");
  reply.set_gcode("M30\n");
  auto r = decodeGCodeRecordDetail(reply);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, "g1");
  EXPECT_EQ(r->GCode, "M30\n");
  ASSERT_TRUE(r->SettingsUsed.has_value());
  EXPECT_TRUE(r->SettingsUsed->empty());
  ASSERT_TRUE(r->Files.has_value());
  EXPECT_TRUE(r->Files->empty());
}

// Accepts bare base64 or a data URL, whose base64 marker may be in any case. A URL with nothing
// after the comma counts as missing pixels. Unlike decodeBase64Flexible, this decoder refuses text
// without its padding, as "AAE" shows.
TEST(GRPCRemnant, PixelText) {
  struct Case {
    std::string text;
    // The expected bytes are built with an explicit length, since the first is zero and a plain C
    // string would end there.
    std::string want;
    std::string want_error;
  } cases[] = {
      {"AAEC", std::string("\x00\x01\x02", 3), ""},
      {" data:image/x-gray;BASE64, AAEC ", std::string("\x00\x01\x02", 3), ""},
      {"data:image/x-gray;base64,", "", "gray_base64 is required"},
      {"   ", "", "gray_base64 is required"},
      {"AAE", "", "decode gray_base64 pixels: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeBase64Pixels(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
    }
  }
}

// With a boundary, width and height come from its extent, and the area is the boundary less its
// voids: 100 * 50 - 10 * 10 = 4900. Without one, the spans give the size and the engine's area
// stands.
TEST(GRPCRemnant, SettledResult) {
  const Json boundary = Json::parse(R"([{"x":0,"y":0},{"x":100,"y":0},{"x":100,"y":50},{"x":0,"y":50}])");
  const Json void_ccw = Json::parse(R"([{"x":10,"y":10},{"x":20,"y":10},{"x":20,"y":20},{"x":10,"y":20}])");
  // The same square as void_ccw, walked in the opposite direction. Its signed area is -100, so
  // subtracting it without taking the size first would give 5100 instead of 4900.
  const Json void_cw = Json::parse(R"([{"x":10,"y":10},{"x":10,"y":20},{"x":20,"y":20},{"x":20,"y":10}])");
  // This void covers 210 * 210 = 44100, more than the sheet's 5000. The difference would be
  // negative, so the engine's figure of 0 is kept.
  const Json huge = Json::parse(R"([{"x":-10,"y":-10},{"x":200,"y":-10},{"x":200,"y":200},{"x":-10,"y":200}])");
  struct Case {
    const char* name;
    Json result;
    double width, height, area;
    std::vector<double> corners;
  } cases[] = {
      {"area from the boundary less its void", {{"sheet_boundary", boundary}, {"sheet_voids", {void_ccw}}}, 100, 50,
       4900, {}},
      {"void traced the other way", {{"sheet_boundary", boundary}, {"sheet_voids", {void_cw}}}, 100, 50, 4900, {}},
      {"voids larger than the sheet keep the engine's area",
       {{"sheet_boundary", boundary}, {"sheet_voids", {huge}}, {"usable_area_mm2", 0}}, 100, 50, 0, {}},
      {"spans fill width and height", {{"span_width_mm", 400}, {"span_height_mm", 300}, {"usable_area_mm2", 7}},
       400, 300, 7, {}},
      {"corners as pairs are flattened", {{"detected_corners_px", {{0, 0}, {10, 0}}}}, 0, 0, 0, {0, 0, 10, 0}},
      {"flat corners stay", {{"detected_corners_px", {1, 2, 3, 4}}}, 0, 0, 0, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRemnantResult(base::DumpJSON(c.result));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_DOUBLE_EQ(r->WidthMm, c.width);
    EXPECT_DOUBLE_EQ(r->HeightMm, c.height);
    EXPECT_DOUBLE_EQ(r->UsableAreaMm2, c.area);
    // Corners are read as one flat list, x then y, so {0, 0} and {10, 0} become 0, 0, 10, 0.
    // Absent corners compare as an empty list.
    EXPECT_EQ(r->DetectedCornersPx.value_or(std::vector<double>{}), c.corners);
    // Both lists must be set even in the cases whose input names neither.
    EXPECT_TRUE(r->SheetBoundary.has_value());
    EXPECT_TRUE(r->SheetVoids.has_value());
  }
  // Blank text has its own message, apart from text that is not a JSON object. Corners that are
  // not a list at all fail under their own field name.
  EXPECT_EQ(decodeRemnantResult("  ").error().message(), "ExtractRemnantFromPhoto returned empty result_json");
  EXPECT_TRUE(decodeRemnantResult("[]").error().message().starts_with("decode ExtractRemnantFromPhoto result_json: "));
  EXPECT_TRUE(decodeRemnantResult(R"({"detected_corners_px":"x"})")
                  .error()
                  .message()
                  .starts_with("decode detected_corners_px: "));
}

}  // namespace
}  // namespace spindrake::vexoapi
