// Feature, G-code, geometry and pack calls over gRPC against the in-process
// stand-in: what goes on the wire, and what comes back on both roads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "grpc_fixture.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_stock_metrics.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi::testing {
namespace {

using base::Json;

constexpr const char* kUpdateFeature = "/spindrake.v1.FeatureService/UpdateFeature";
constexpr const char* kBatch = "/spindrake.v1.FeatureService/BatchUpdateFeatures";
constexpr const char* kOverlay = "/spindrake.v1.FeatureService/ApplyTubeOverlay";
constexpr const char* kScale = "/spindrake.v1.FeatureService/ScalePart";
constexpr const char* kUpdateBend = "/spindrake.v1.FeatureService/UpdateBend";
constexpr const char* kGetPack = "/spindrake.v1.PackService/GetPack";
constexpr const char* kPhoto = "/spindrake.v1.GeometryService/ExtractRemnantFromPhoto";
constexpr const char* kStock = "/spindrake.v1.GeometryService/EvaluateStockMetrics";
constexpr const char* kGenerate = "/spindrake.v1.GCodeService/GenerateGCode";
constexpr const char* kRecord = "/spindrake.v1.GCodeService/GetGCodeRecord";

// Each test starts with client_ attached to the gRPC backend and a session s-rect in the engine,
// made from the rect_tube fixture. Most checks pair a canned or real reply with the request
// message that caused it.
class GRPCEditCallsTest : public GRPCTest {
 protected:
  void SetUp() override {
    GRPCTest::SetUp();
    Attach();
    auto id = engine_->sessions().AddFromFixture("rect_tube", "s-rect");
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }

  template <class M>
  M Last(const std::string& method) {
    auto r = engine_->controls().LastRequest("POST", method);
    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value. A missing call is reported here and the caller goes on with a default
    // message.
    EXPECT_TRUE(r.has_value()) << method << " was not called";
    M msg;
    if (r) {
      EXPECT_TRUE(UnmarshalProtoJSON(r->body, &msg).has_value());
    }
    return msg;
  }

  // A canned whole-session reply for the next call of `method`.
  template <class Reply>
  void DetailNext(const std::string& method, const Json& detail) {
    Reply reply;
    reply.set_detail_json(base::DumpJSON(detail));
    ReplyNext(method, reply);
  }
};

// Feature ids and bend indexes do not overlap between the solids: S1 holds f1, f2 and bends 0 and
// 1, S2 holds f9 and bend 4. So the solid in a reply shows which id or index it was picked by.
Json TwoSolids() {
  return {{"process_id", "s"},
          {"units", "mm"},
          {"settings", {{"kerf", 1}}},
          {"solids",
           {{{"id", "S1"}, {"features", {{{"id", "f1"}}, {{"id", "f2"}}}}, {"stock", {{"bend_segments", {{{"bend_index", 0}}, {{"bend_index", 1}}}}}}},
            {{"id", "S2"}, {"features", {{{"id", "f9"}}}}, {"stock", {{"bend_segments", {{{"bend_index", 4}}}}}}}}}};
}

TEST_F(GRPCEditCallsTest, PatchKeysBecomeWireFields) {
  struct Case {
    const char* name;
    // The solid id may come under solid_id or solidId. The first key decides as soon as it is
    // present and not null, even with a value of the wrong type, so 7 hides S1 and no solid id is
    // sent.
    Json patch;
    bool want_solid;
    std::string solid;
  } cases[] = {
      {"a number under the first key hides the second", {{"solid_id", 7}, {"solidId", "S1"}, {"enabled", false}}, false, ""},
      {"a null first key lets the second decide", {{"solid_id", nullptr}, {"solidId", " S1 "}}, true, "S1"},
      {"a blank id is no id", {{"solid_id", "  "}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetailNext<pb::UpdateFeatureResponse>(kUpdateFeature, TwoSolids());
    auto r = client_.UpdateFeature(base::Ctx(), "s-rect", "f9", c.patch.get<std::map<std::string, Json>>());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto sent = Last<pb::UpdateFeatureRequest>(kUpdateFeature);
    EXPECT_EQ(sent.has_solid_id(), c.want_solid);
    EXPECT_EQ(sent.solid_id(), c.solid);
    EXPECT_EQ(sent.feature_id(), "f9");
    EXPECT_EQ(base::ParseJSON(sent.patch_json()).value(), c.patch);  // whole patch, keys sorted
  }

  DetailNext<pb::BatchUpdateFeaturesResponse>(kBatch, TwoSolids());
  // feature_ids wins over featureIds even though parts of it are unusable: f1 is trimmed, the
  // empty text and the number 3 are dropped, and f1 and f2 go out.
  Json batch = {{"feature_ids", {" f1 ", "", 3, "f2"}}, {"featureIds", {"x"}}, {"enabled", false}};
  ASSERT_TRUE(client_.BatchUpdateFeatures(base::Ctx(), "s-rect", batch.get<std::map<std::string, Json>>()).has_value());
  auto sent = Last<pb::BatchUpdateFeaturesRequest>(kBatch);
  EXPECT_EQ(std::vector<std::string>(sent.feature_ids().begin(), sent.feature_ids().end()),
            (std::vector<std::string>{"f1", "f2"}));

  DetailNext<pb::UpdateBendResponse>(kUpdateBend, TwoSolids());
  // Both key spellings are read. 3.9 is cut to 3, not rounded to 4, and the text yes is no
  // boolean, so that field stays unset instead of becoming true.
  Json bend = {{"slotCount", 3.9}, {"bridge_width_mm", 2.5}, {"include_inner_clearance", "yes"}};
  ASSERT_TRUE(client_.UpdateBend(base::Ctx(), "s-rect", 1, bend.get<std::map<std::string, Json>>()).has_value());
  auto sb = Last<pb::UpdateBendRequest>(kUpdateBend);
  EXPECT_EQ(sb.bend_index(), 1);
  EXPECT_EQ(sb.slot_count(), 3);
  EXPECT_DOUBLE_EQ(sb.bridge_width_mm(), 2.5);
  EXPECT_FALSE(sb.has_include_inner_clearance());
}

TEST_F(GRPCEditCallsTest, RepliesCutToTheNamedRecord) {
  using Patch = std::map<std::string, Json>;
  // The feature reply: the solid holding the feature, the detail's settings.
  DetailNext<pb::UpdateFeatureResponse>(kUpdateFeature, TwoSolids());
  // No solid is named and the case differs, yet F9 finds f9 in S2: ids are matched without regard
  // to case.
  auto f = client_.UpdateFeature(base::Ctx(), "s-rect", "F9", Patch{});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->SolidID, "S2");
  EXPECT_EQ(f->Feature.ID, "f9");
  EXPECT_EQ(f->Units, "mm");
  EXPECT_EQ(f->Settings, (Json{{"kerf", 1}}));

  // The engine made the change but its reply lacks the feature: the change
  // is answered, not reported as a failure.
  DetailNext<pb::UpdateFeatureResponse>(kUpdateFeature, TwoSolids());
  // With the feature missing, the solid id is taken from the patch and Feature keeps an empty id.
  f = client_.UpdateFeature(base::Ctx(), "s-rect", "gone", Patch{{"solid_id", "S2"}});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->SolidID, "S2");
  EXPECT_TRUE(f->Feature.ID.empty());

  // The batch reply follows the engine's first updated feature.
  pb::BatchUpdateFeaturesResponse batch;
  batch.set_detail_json(base::DumpJSON(TwoSolids()));
  // The request asks for f1, which is in S1, but the reply names f9, so S2 must be returned.
  batch.add_updated_feature_ids("f9");
  ReplyNext(kBatch, batch);
  auto b = client_.BatchUpdateFeatures(base::Ctx(), "s-rect", Patch{{"feature_ids", Json::array({"f1"})}});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->SolidID, "S2");
  EXPECT_EQ(b->UpdatedFeatureIDs, std::vector<std::string>{"f9"});
  // Without ids in the reply the solid is found by the requested f9. The list in the result stays
  // unset and is not filled from the request.
  DetailNext<pb::BatchUpdateFeaturesResponse>(kBatch, TwoSolids());
  b = client_.BatchUpdateFeatures(base::Ctx(), "s-rect", Patch{{"feature_ids", Json::array({"f9"})}});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->SolidID, "S2");
  EXPECT_FALSE(b->UpdatedFeatureIDs.has_value());

  // The bend reply: that bend, or none; never another one.
  struct BendCase {
    std::int64_t index;
    std::string solid;
    bool want_bend;
  } bends[] = {{1, "", true}, {7, "", false}, {4, "S2", true}, {0, "S2", false}};
  // Bend 1 is found in S1 and 4 in S2. Bend 7 exists nowhere, and 0 exists in S1 alone, so naming
  // S2 must not return it.
  for (const BendCase& c : bends) {
    SCOPED_TRACE(c.index);
    DetailNext<pb::UpdateBendResponse>(kUpdateBend, TwoSolids());
    Patch p;
    if (!c.solid.empty()) {
      p["solid_id"] = c.solid;
    }
    auto r = client_.UpdateBend(base::Ctx(), "s-rect", c.index, p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A bend that is not found leaves the index at 0, while a stock with its bend segments is
    // still returned.
    EXPECT_EQ(r->Bend.BendIndex, c.want_bend ? c.index : 0);
    EXPECT_EQ(r->Stock.BendSegments.empty(), false);
  }

  // An empty detail_json is no JSON document at all, so here the call fails; a readable detail
  // that lacks the bend is answered.
  pb::UpdateBendResponse empty;
  ReplyNext(kUpdateBend, empty);
  auto e = client_.UpdateBend(base::Ctx(), "s-rect", 0, Patch{});
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("decode UpdateBend session detail JSON: ")) << e.error().message();
}

TEST_F(GRPCEditCallsTest, OverlayAndScaleChecksBeforeTheCall) {
  TubeOverlayRequest o;
  // Ten bytes encode to 16 characters, the last two of them padding. Cutting at 14 removes it, and
  // the decoder must still return the ten bytes.
  o.FileDataBase64 = base::Base64Encode("0\nSECTION\n").substr(0, 14);  // unpadded
  o.Filename = "logo.dxf";
  o.OffsetXMm = 12;
  auto ok = client_.ApplyTubeOverlay(base::Ctx::Background(), "s-rect", o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto sent = Last<pb::ApplyTubeOverlayRequest>(kOverlay);
  EXPECT_EQ(sent.file_data(), "0\nSECTION\n");
  Json placement = base::ParseJSON(sent.overlay_config_json()).value();
  EXPECT_EQ(placement.size(), 4u) << placement.dump();

  // Counted after the good call; the comparison below proves that neither refused request reached
  // the engine.
  const int calls = Calls(kOverlay);
  // JSON has no form for NaN, so the placement cannot be written.
  o.OffsetXMm = std::numeric_limits<double>::quiet_NaN();
  auto nan = client_.ApplyTubeOverlay(base::Ctx::Background(), "s-rect", o);
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(nan.error().message().starts_with("marshal overlay_config_json: ")) << nan.error().message();
  // The offset is still NaN, so this request is wrong in two ways. The file data is the one
  // reported, which makes it the first check.
  o.FileDataBase64 = "  ";
  EXPECT_EQ(client_.ApplyTubeOverlay(base::Ctx::Background(), "s-rect", o).error().message(),
            "decode tube overlay file_data_base64: file_data_base64 is empty");
  EXPECT_EQ(Calls(kOverlay), calls);

  // ScalePart returns a reply and not a result, so failures are read from StatusCode and Err. A
  // blank session id gives 400 without a call.
  RawEngineReply blank = client_.ScalePart(base::Ctx(), "  ", "", false, 2);
  EXPECT_EQ(blank.StatusCode, 400);
  EXPECT_EQ(Calls(kScale), 0);
  // 13 is gRPC's INTERNAL and becomes 500.
  FailNext(kScale, 13, "boom");
  RawEngineReply failed = client_.ScalePart(base::Ctx(), "s-rect", "", false, 2);
  EXPECT_TRUE(failed.Err.has_value());
  EXPECT_EQ(failed.StatusCode, 500);
  RawEngineReply scaled = client_.ScalePart(base::Ctx(), "s-rect", "solid-1", false, 2);
  ASSERT_FALSE(scaled.Err.has_value()) << scaled.Err->message();
  EXPECT_EQ(scaled.StatusCode, 200);
  // The false passed above is sent as a set field, not left out as a default.
  EXPECT_TRUE(Last<pb::ScalePartRequest>(kScale).has_apply_to_all());
}

TEST_F(GRPCEditCallsTest, ClearOneOverlayNeedsTheGRPCRoad) {
  VexoClient http = VexoClient::New(engine_->BaseURL(), kGRPCToken);
  // The HTTP road cannot clear a single overlay, so the call is refused with the id in its
  // message. A blank id names no particular overlay, and that the HTTP road accepts.
  auto named = http.ClearTubeOverlayByID(base::Ctx::Background(), "s-rect", "solid-1", "ov-2");
  ASSERT_FALSE(named.has_value());
  EXPECT_NE(named.error().message().find("\"ov-2\""), std::string::npos);
  auto all = http.ClearTubeOverlayByID(base::Ctx::Background(), "s-rect", "solid-1", " ");
  EXPECT_TRUE(all.has_value()) << all.error().message();
  auto grpc = client_.ClearTubeOverlayByID(base::Ctx::Background(), "s-rect", "solid-1", " ov-2 ");
  ASSERT_TRUE(grpc.has_value()) << grpc.error().message();
  EXPECT_EQ(Last<pb::ClearTubeOverlayRequest>("/spindrake.v1.FeatureService/ClearTubeOverlay").overlay_id(), "ov-2");
}

TEST_F(GRPCEditCallsTest, BothRoadsReturnEqualRecords) {
  VexoClient http = VexoClient::New(engine_->BaseURL(), kGRPCToken);
  // Turning the feature off twice leaves the same state, so the second call returns what the first
  // did and the answers can be compared.
  std::map<std::string, Json> patch = {{"enabled", false}};
  auto g = client_.UpdateFeature(base::Ctx(), "s-rect", "f-hole-1", patch);
  auto h = http.UpdateFeature(base::Ctx(), "s-rect", "f-hole-1", patch);
  ASSERT_TRUE(g.has_value() && h.has_value());
  EXPECT_EQ(MarshalJSON(*g).value(), MarshalJSON(*h).value());
  auto gp = client_.GetPack(base::Ctx(), "s-rect", 0);
  auto hp = http.GetPack(base::Ctx(), "s-rect", 0);
  ASSERT_TRUE(gp.has_value() && hp.has_value()) << (gp ? hp.error().message() : gp.error().message());
  EXPECT_EQ(MarshalJSON(*gp).value(), MarshalJSON(*hp).value());
}

TEST_F(GRPCEditCallsTest, PackStickIndexAndEmptyPayload) {
  // A negative index means no stick and leaves the field out. Stick 0 is a real index and has to
  // be sent with presence, or it would look the same as none.
  ASSERT_TRUE(client_.GetPackJSON(base::Ctx::Background(), " s-rect ", -1).has_value());
  auto sent = Last<pb::GetPackRequest>(kGetPack);
  EXPECT_EQ(sent.session_id(), "s-rect");
  EXPECT_FALSE(sent.has_stick_index());
  ASSERT_TRUE(client_.GetPackJSON(base::Ctx::Background(), "s-rect", 0).has_value());
  sent = Last<pb::GetPackRequest>(kGetPack);
  EXPECT_TRUE(sent.has_stick_index());
  EXPECT_EQ(sent.stick_index(), 0);

  pb::GetPackResponse blank;
  // Blank text counts as empty and gets its own error, in place of a JSON parse error.
  blank.set_pack_json(" \n ");
  ReplyNext(kGetPack, blank);
  EXPECT_EQ(client_.GetPack(base::Ctx(), "s-rect", 0).error().message(), "GetPack returned empty pack_json payload");

  PackUpdateRequest u;
  // Set but empty: the boundary goes out as a patch, while the voids, never set, are left out.
  u.SheetBoundary = std::vector<RemnantPointDTO>{};
  auto updated = client_.UpdatePack(base::Ctx(), "s-rect", 0, u);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  auto su = Last<pb::UpdatePackRequest>("/spindrake.v1.PackService/UpdatePack");
  EXPECT_TRUE(su.has_sheet_boundary_patch());
  EXPECT_FALSE(su.has_sheet_voids_patch());

  ASSERT_TRUE(client_.SelectMatchingPackJSON(base::Ctx::Background(), "s-rect", "   ", -1).has_value());
  EXPECT_FALSE(Last<pb::SelectMatchingPackRequest>("/spindrake.v1.PackService/SelectMatchingPack").has_solid_id());

  // Kept so that the attachment can be restored at the end. With no backend, the missing gRPC road
  // is reported although the session id is blank too.
  GRPCBackend* attached = client_.GRPCBackend();
  client_.AttachGRPC(nullptr);
  EXPECT_EQ(client_.ClearPackJSON(base::Ctx::Background(), "  ").error().message(),
            "ClearPackJSON requires a gRPC-backed VexoClient");
  client_.AttachGRPC(attached);
}

TEST_F(GRPCEditCallsTest, GCodeWireAndRecords) {
  GenerateGCodeOptions o;
  o.SolidID = "solid-1";
  o.Units = "in";
  // Added in the order b, a, and expected on the wire as a, b: the dies go out by key. They also
  // travel under bender_dies in the extra options.
  o.BenderDies["b"] = BenderDie{.ID = "die-b"};
  o.BenderDies["a"] = BenderDie{.ID = "die-a"};
  auto gen = client_.GenerateGCodeWithOptions(base::Ctx::Background(), "s-rect", o);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  auto sent = Last<pb::GenerateGCodeRequest>(kGenerate);
  // PackMode was never set, yet the gRPC request states it; the HTTP body leaves a false pack mode
  // out.
  EXPECT_TRUE(sent.has_pack_mode());
  ASSERT_EQ(sent.bender_dies_size(), 2);
  EXPECT_EQ(sent.bender_dies(0).id(), "die-a");
  EXPECT_TRUE(base::ParseJSON(sent.extra_options_json()).value().contains("bender_dies"));
  ASSERT_TRUE(gen->Files && !gen->Files->empty());

  auto rec = client_.GetGCodeRecord(base::Ctx(), gen->GCodeID);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_TRUE(Last<pb::GetGCodeRecordRequest>(kRecord).include_files());
  EXPECT_EQ(rec->ID, gen->GCodeID);
  ASSERT_TRUE(rec->Files.has_value());

  // A program kept only in a later file is still the download.
  pb::GetGCodeRecordResponse later;
  later.set_gcode_id("g1");
  // The file a.nc has no program text, so the download goes on to b.nc and returns its M30. The
  // next reply has no record text at all, and the download fails.
  later.set_record_json(R"({"id":"g1","files":[{"name":"a.nc"},{"name":"b.nc","gcode":"M30\n"}]})");
  ReplyNext(kRecord, later);
  auto raw = client_.GetGCodeRaw(base::Ctx(), "g1");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(*raw, "M30\n");
  pb::GetGCodeRecordResponse none;
  none.set_gcode_id("g2");
  ReplyNext(kRecord, none);
  EXPECT_FALSE(client_.GetGCodeRaw(base::Ctx(), "g2").has_value());
  EXPECT_EQ(client_.GetGCodeRecord(base::Ctx(), "  ").error().message(), "gcode_id is required");
}

TEST_F(GRPCEditCallsTest, PhotoChecksAndScale) {
  auto pixels = [](size_t n) { return base::Base64Encode(std::string(n, '\x80')); };
  auto photo = [&](std::string text, std::int64_t w, std::int64_t h) {
    ExtractRemnantPhotoRequest r;
    r.GrayBase64 = std::move(text);
    r.Width = w;
    r.Height = h;
    return r;
  };
  ExtractRemnantPhotoRequest corners = photo(pixels(4), 2, 2);
  corners.ManualCornersPx = {0, 0, 1, 1};
  ExtractRemnantPhotoRequest data_url = photo("data:image/gray;base64," + pixels(800 * 2), 800, 2);
  // 800 pixels over a span of 400 mm give 2 pixels per mm, the scale checked in the request; the
  // returned width is 800 / 2 = 400 mm. The 1600 decoded bytes show that the data URL prefix was
  // stripped.
  data_url.SpanWidthMm = 400;
  struct Case {
    const char* name;
    ExtractRemnantPhotoRequest req;
    std::string want_error;  // empty: the call is made
  } cases[] = {
      {"zero width", photo(pixels(4), 0, 4), "width and height must be positive non-zero integers"},
      {"no pixels", photo(" ", 2, 2), "gray_base64 is required"},
      {"pixel count differs from width x height", photo(pixels(3), 2, 2),
       "gray_base64 holds 3 bytes, want width x height = 4"},
      {"data URL prefix", data_url, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Calls(kPhoto);
    auto r = client_.ExtractRemnantFromPhoto(base::Ctx(), c.req);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto sent = Last<pb::ExtractRemnantFromPhotoRequest>(kPhoto);
      EXPECT_DOUBLE_EQ(sent.px_per_mm(), 2);
      EXPECT_EQ(sent.grayscale_pixels().size(), 1600u);
      EXPECT_DOUBLE_EQ(r->WidthMm, 400);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The client's own refusals have the same form as the engine's 400 answers, so callers can
    // treat both alike, and the call count shows that nothing was sent.
    const APIError* api = base::As<APIError>(r.error());
    ASSERT_NE(api, nullptr) << r.error().message();
    EXPECT_EQ(api->StatusCode, 400);
    EXPECT_EQ(api->Code, "INVALID_ARGUMENT");
    EXPECT_EQ(api->Message, c.want_error);
    EXPECT_EQ(Calls(kPhoto), before);
  }
  // Corners that are not four points are not sent; the trace goes ahead.
  const int before = Calls(kPhoto);
  auto traced = client_.ExtractRemnantFromPhoto(base::Ctx(), corners);
  ASSERT_TRUE(traced.has_value()) << traced.error().message();
  EXPECT_EQ(Calls(kPhoto), before + 1);
  EXPECT_EQ(Last<pb::ExtractRemnantFromPhotoRequest>(kPhoto).grayscale_pixels().size(), 4u);
  EXPECT_EQ(Last<pb::ExtractRemnantFromPhotoRequest>(kPhoto).manual_corners_px_size(), 0);

  // Four placed corners with their spans go to the engine, and the scale is
  // theirs, whatever the page says (it always says 1): 200 px over 400 mm
  // across, 100 px over 200 mm down.
  ExtractRemnantPhotoRequest placed = photo(pixels(300 * 200), 300, 200);
  // x, y pairs running from one corner around the rectangle. The corners are 200 px apart in an
  // image 300 px wide, so a scale taken from the image width would be 0.75 and not the expected
  // 0.5.
  placed.ManualCornersPx = {50, 50, 250, 50, 250, 150, 50, 150};
  placed.SpanWidthMm = 400;
  placed.SpanHeightMm = 200;
  placed.PxPerMm = 1;
  auto rectified = client_.ExtractRemnantFromPhoto(base::Ctx(), placed);
  ASSERT_TRUE(rectified.has_value()) << rectified.error().message();
  auto sent = Last<pb::ExtractRemnantFromPhotoRequest>(kPhoto);
  EXPECT_EQ(std::vector<double>(sent.manual_corners_px().begin(), sent.manual_corners_px().end()),
            placed.ManualCornersPx);
  EXPECT_DOUBLE_EQ(sent.span_width_mm(), 400);
  EXPECT_DOUBLE_EQ(sent.span_height_mm(), 200);
  EXPECT_DOUBLE_EQ(sent.px_per_mm(), 0.5);
  EXPECT_DOUBLE_EQ(rectified->WidthMm, 400);
  EXPECT_DOUBLE_EQ(rectified->HeightMm, 200);
}

TEST_F(GRPCEditCallsTest, StockMetricsCountMustMatch) {
  std::vector<StockMetricsRequestItem> items(2);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].Profile = "round";
    items[i].OuterDiameterMm = 40.0 / static_cast<double>(i + 1);
    items[i].LengthMm = 100;
  }
  auto ok = client_.EvaluateStockMetrics(base::Ctx::Background(), items);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 2u);
  pb::EvaluateStockMetricsResponse short_reply;
  // One default item for two requests. The call fails as a whole instead of returning a shorter
  // list.
  short_reply.add_items();
  ReplyNext(kStock, short_reply);
  EXPECT_EQ(client_.EvaluateStockMetrics(base::Ctx::Background(), items).error().message(),
            "stock metrics response count mismatch: got 1, want 2");
  const int calls = Calls(kStock);
  // No items means no call: the empty list is answered by the client.
  EXPECT_TRUE(client_.EvaluateStockMetrics(base::Ctx::Background(), {})->empty());
  EXPECT_EQ(Calls(kStock), calls);
}

TEST_F(GRPCEditCallsTest, EvictedSessionIsHydratedOnce) {
  GRPCTestHydrator hydrator(backend_.get());
  // The order matters: the session is persisted while the engine still has it, then evicted.
  // UpdateFeature meets the missing session, has it restored through Hydrator once and completes;
  // Enabled false shows that the change reached the restored session.
  ASSERT_TRUE(hydrator.Persist("s-rect").has_value());
  client_.Hydrator = hydrator.Func();
  ASSERT_TRUE(engine_->sessions().Evict("s-rect"));
  auto r = client_.UpdateFeature(base::Ctx(), "s-rect", "f-hole-1", {{"enabled", false}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(hydrator.calls(), 1);
  EXPECT_FALSE(r->Feature.Enabled);
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
