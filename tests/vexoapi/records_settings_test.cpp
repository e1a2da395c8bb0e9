/*
 * Checks how two API records, the session settings and the batch feature update response, turn
 * into JSON text and back. Records are filled in memory and their encoding is compared with exact
 * strings, so key order, left-out keys, nulls and escaping all belong to the expectation. Decoding
 * goes the other way through UnmarshalJSON or DecodeValue, and two tests then encode the decoded
 * record again to show what survived. The tests share no state and can run in any order.
 */
#include "vexoapi/records_settings.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

#include "vexoapi/records_feature_update.h"

namespace spindrake::vexoapi {
namespace {

TEST(SessionSettingsRecord, WritesOnlyPresentFields) {
  SessionSettings s;
  EXPECT_EQ(MustEncode(s), "{}");
  s.FeedRate = 2540.5;
  EXPECT_EQ(MustEncode(s), R"({"feed_rate":2540.5})");

  // Being set, not being non-zero, decides what is written: false, 0 and an empty string all
  // appear. Post option keys come out sorted, alpha before zeta although zeta was added first, and
  // a null inside an option's array is kept.
  SessionSettings t;
  t.EnableKerfComp = false;
  t.FlashCutTorchOnMCode = 0;
  t.Unit = "";
  t.PostOptions["zeta"] = 1;
  t.PostOptions["alpha"] = base::Json::array({"x", nullptr});
  EXPECT_EQ(MustEncode(t),
            R"({"unit":"","enable_kerf_comp":false,"flash_cut_torch_on_mcode":0,)"
            R"("post_options":{"alpha":["x",null],"zeta":1}})");
}

TEST(SessionSettingsRecord, ReadsEngineSettingsMap) {
  SessionSettings s;
  // The input also holds an unknown key and a null collision_warnings; both are accepted, and
  // neither shows up when the record is encoded again below.
  ASSERT_TRUE(UnmarshalJSON(R"({"preset_id":"p","amperage":45,"enable_kerf_comp":false,"unknown":1,)"
                            R"("roller_keep_out_zones_mm":[{"startX":1}],"flash_cut_plasma_head_id":2,)"
                            R"("collision_warnings":null,"post_options":{"k":{"n":1}}})",
                            s));
  EXPECT_EQ(s.PresetID, "p");
  EXPECT_EQ(s.Amperage, 45);
  ASSERT_TRUE(s.EnableKerfComp.has_value());
  EXPECT_FALSE(*s.EnableKerfComp);
  EXPECT_FALSE(s.CutVoltage.has_value());
  ASSERT_EQ(s.RollerKeepOutZonesMm.size(), 1U);
  // The zone gave no label, so the reader fills in "Roller". It is read from startX but written as
  // startXMm, with the absent end written as 0.
  EXPECT_EQ(s.RollerKeepOutZonesMm[0].Label, "Roller");
  EXPECT_EQ(s.FlashCutPlasmaHeadId, 2);
  EXPECT_EQ(MustEncode(s),
            R"({"preset_id":"p","amperage":45,"enable_kerf_comp":false,)"
            R"("roller_keep_out_zones_mm":[{"startXMm":1,"endXMm":0,"label":"Roller"}],)"
            R"("flash_cut_plasma_head_id":2,"post_options":{"k":{"n":1}}})");

  // the detail's generic settings value reads into the record
  SessionSettings from_value;
  ASSERT_TRUE(DecodeValue(base::Json::parse(R"({"feed_rate":12})"), from_value));
  EXPECT_EQ(from_value.FeedRate, 12);

  SessionSettings kept;
  kept.Material = "steel";
  // 1.5 does not fit the whole-number head id, so decoding fails. The valid material stands before
  // it in the text, so "steel" surviving shows that a failed read applies nothing, not even the
  // fields already seen.
  EXPECT_FALSE(UnmarshalJSON(R"({"material":"x","flash_cut_plasma_head_id":1.5})", kept).has_value());
  EXPECT_EQ(kept.Material, "steel");
}

TEST(BatchFeatureUpdateRecord, EncodesBothKeyFormsInByteOrder) {
  BatchFeatureUpdateResponse empty;
  // Unlike the settings record, this one writes its keys even when nothing is set, with unset
  // lists as null. Upper-case letters sort before the underscore in byte order, which puts
  // cutPreview ahead of cut_preview.
  EXPECT_EQ(MustEncode(empty),
            R"({"cutPreview":null,"cut_preview":null,"features":null,"solidId":"","solid_id":"",)"
            R"("stock":{"profile":"","profile_source":"","length":0},"updatedFeatureIds":null,)"
            R"("updated_feature_ids":null,"visualizerHtml":"","visualizer_html":""})");

  BatchFeatureUpdateResponse r;
  r.SolidID = "s1";
  r.Stock.Profile = "Round";
  // A list that is set but empty encodes as [], while an unset one encodes as null.
  r.Features = std::vector<FeatureDetail>{};
  CutPreviewFeature preview_feature;
  preview_feature.FeatureID = "f1";
  r.CutPreview = std::vector<CutPreviewFeature>{preview_feature};
  r.UpdatedFeatureIDs = std::vector<std::string>{"f1", "f2"};
  r.VisualizerHTML = "<div id=\"v\">&</div>";
  const std::string preview =
      R"([{"feature_id":"f1","lead_in_points":null,"cut_points":null,"cut_segments":null,"lead_out_points":null,)"
      R"("tab_gaps":null}])";
  const std::string html = R"("\u003cdiv id=\"v\"\u003e\u0026\u003c/div\u003e")";
  EXPECT_EQ(MustEncode(r), R"({"cutPreview":)" + preview + R"(,"cut_preview":)" + preview +
                               R"(,"features":[],"solidId":"s1","solid_id":"s1",)"
                               R"("stock":{"profile":"Round","profile_source":"","length":0},)"
                               R"("updatedFeatureIds":["f1","f2"],"updated_feature_ids":["f1","f2"],)"
                               R"("visualizerHtml":)" +
                               html + R"(,"visualizer_html":)" + html + "}");
}

TEST(BatchFeatureUpdateRecord, ReadsEitherKeyForm) {
  struct Case {
    const char* json;
    const char* solid;
    size_t updated;
    const char* html;
  };
  // With both spellings given, solid_id wins over solidId. An empty updated_feature_ids does not
  // win, though: the count of 1 in the last row comes from updatedFeatureIds.
  const Case cases[] = {
      {R"({"solid_id":"a","updated_feature_ids":["x"],"visualizer_html":"<p>"})", "a", 1, "<p>"},
      {R"({"solidId":"b","updatedFeatureIds":["x","y"],"visualizerHtml":"<i>"})", "b", 2, "<i>"},
      {R"({"solid_id":"a","solidId":"b","updated_feature_ids":[],"updatedFeatureIds":["y"]})", "a", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    BatchFeatureUpdateResponse r;
    ASSERT_TRUE(UnmarshalJSON(c.json, r));
    EXPECT_EQ(r.SolidID, c.solid);
    ASSERT_TRUE(r.UpdatedFeatureIDs.has_value());
    EXPECT_EQ(r.UpdatedFeatureIDs->size(), c.updated);
    EXPECT_EQ(r.VisualizerHTML, c.html);
  }
  // its own output reads back to the same record
  BatchFeatureUpdateResponse r;
  ASSERT_TRUE(UnmarshalJSON(R"({"cutPreview":[{"feature_id":"f"}],"features":[{"id":"f","type":"hole"}]})", r));
  // The encoded text carries both spellings of the doubled keys, so the second read meets them
  // together and must still give the same record.
  auto first = MustEncode(r);
  BatchFeatureUpdateResponse again;
  ASSERT_TRUE(UnmarshalJSON(first, again));
  EXPECT_EQ(MustEncode(again), first);
  ASSERT_TRUE(r.CutPreview.has_value());
  EXPECT_EQ(r.CutPreview->at(0).FeatureID, "f");
}

}  // namespace
}  // namespace spindrake::vexoapi
