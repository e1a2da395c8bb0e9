/*
 * Pins how session details are decoded from mixed key spellings and encoded again in one canonical
 * form. A large fixture goes through decode, encode and a second decode to show that the canonical
 * text is stable; smaller tables then isolate the rules for single records. The recurring question
 * is when a canonical key gives way to its alias: for some fields null is enough, for others a
 * zero, an empty string or an empty list is too. Failed decoding must leave the target record
 * unchanged, which several tests check with a value set beforehand.
 */
#include "vexoapi/records_session.h"

#include <string>

#include <gtest/gtest.h>

#include "records_json_test_util.h"

#include "vexoapi/records_bend.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {
namespace {

// A detail as the engine may send it: snake_case and camelCase keys mixed,
// unknown keys, nulls and empty lists.
constexpr const char* kDetailFixture = R"({
  "process_id": "p1", "status": "complete", "file_id": "f1", "machine_id": "m1", "machine_name": "Rotary 1",
  "engine_private": {"x": 1},
  "solids": [{
    "id": "s1", "name": "",
    "stock": {
      "profile": "Round", "profile_source": "AI", "od": 60.3, "thickness": 3.2, "length": 1200,
      "axis": [0, 0, 1], "u_axis": [0.1, 0, 0], "is_bent_tube": true,
      "bend_segments": [{"id": "b1", "bendIndex": 1, "bend_radius": 0, "bendRadius": 90,
                         "slot_count": 0, "slotCount": 3, "featureIds": ["f9"]}],
      "spine_segments": [{"isBend": true, "sStart": 0, "s_end": 141.4, "startPoint": [0, 0, 0],
                          "end_point": [1, 2, 3]}],
      "mandrel_lra_card": {"die_name": "D1", "rows": [{"bend_index": 1, "label": "B1"}]}
    },
    "features": [
      {"id": "h1", "type": "hole", "shape": "circle", "x_center": 100, "a_center_deg": 90, "confidence": 0.1,
       "dimensions": {"diameter": 12.5},
       "lead_in": {"strategy": ""}, "leadIn": {"strategy": "linear", "linearLength": 3, "angle_deg": 45},
       "leadOut": {"strategy": "linear", "extensionMm": 2},
       "tabs": {"enabled": true, "count": 2, "widthMm": 1.5, "manual_positions": [], "manualPositions": [0.25]},
       "zero_bevel": {},
       "eccentricCutting": {"enabled": true, "maxBevelAngle": 30},
       "cornerLoop": false, "rawPath": [{"x": 1, "a": 2}], "scribeTarget": "center", "openPathKerf": "left",
       "plannedCutLengthMm": 40.5},
      {"id": "e1", "type": "sever", "enabled": false}
    ],
    "cut_preview": null
  }],
  "settings": {"feed_rate": 2540, "unit": "mm", "post_options": {"b": 1, "a": [true, null]}},
  "diagnostics": [],
  "chuck_jaw_dead_zone_mm": 25, "min_chuck_grip_length_mm": 50.5,
  "roller_keep_out_zones_mm": [{"start_x_mm": 5, "startX": 7, "endX": 9}],
  "collision_warnings": [], "keep_out_collisions": [], "is_2d_vector": false, "tube_wrap": null
})";

// The canonical text for the fixture. The unknown engine_private is gone, as are the empty solid
// name, the empty collision lists, the false is_2d_vector and the null tube_wrap. The empty
// diagnostics list stays, and cut_preview stays as null. A zero bend_radius gave way to bendRadius
// 90 and a zero slot_count to slotCount 3. Settings keys are sorted, including the nested ones.
// Keep-out zones are the exception to snake_case and are written as startXMm and endXMm.
constexpr const char* kDetailExpected =
    R"({"process_id":"p1","status":"complete","file_id":"f1","machine_id":"m1","machine_name":"Rotary 1",)"
    R"("solids":[{"id":"s1","stock":{"profile":"Round","profile_source":"AI","od":60.3,"thickness":3.2,)"
    R"("length":1200,"axis":[0,0,1],"u_axis":[0.1,0,0],"is_bent_tube":true,)"
    R"("bend_segments":[{"id":"b1","bend_index":1,"bend_radius":90,"bend_angle_deg":0,"arc_length":0,)"
    R"("start_x":0,"end_x":0,"center_x":0,"intrados_angle_deg":0,"extrados_hinge_angle_deg":0,"slot_count":3,)"
    R"("bridge_width_mm":0,"inner_clearance_mm":0,"include_inner_clearance":true,"feature_ids":["f9"]}],)"
    R"("spine_segments":[{"is_bend":true,"s_start":0,"s_end":141.4,"start_point":[0,0,0],"end_point":[1,2,3],)"
    R"("start_tangent":null,"end_tangent":null,"u_start":null,"v_start":null,"u_end":null,"v_end":null}],)"
    R"("mandrel_lra_card":{"die_name":"D1","profile_summary":"","wall_thickness_mm":0,"material_grade":"",)"
    R"("nominal_clr_mm":0,"achieved_clr_mm":0,"elongation_factor":0,"is_uncalibrated_elongation":false,)"
    R"("springback_const_deg":0,"springback_deg_per_90":0,"min_clamp_grip_mm":0,"reverse_sequence":false,)"
    R"("initial_clocking_deg":0,"total_developed_length_mm":0,"leading_straight_mm":0,"trailing_straight_mm":0,)"
    R"("d_factor":0,"wall_factor":0,"mandrel_type":"","mandrel_nose_projection_mm":0,"wiper_die_required":false,)"
    R"("wiper_rake_angle_deg":0,"weld_seam_orientation":"","pda_boost_mode":"","clamp_warnings":null,)"
    R"("rows":[{"bend_index":1,"label":"B1","start_x_mm":0,"center_x_mm":0,"end_x_mm":0,"feed_distance_mm":0,)"
    R"("rotation_deg":0,"absolute_intrados_deg":0,"target_angle_deg":0,"overbend_angle_deg":0,"bend_radius_mm":0,)"
    R"("developed_arc_mm":0}]}},)"
    R"("features":[{"id":"h1","enabled":true,"type":"hole","shape":"circle","x_center":100,"a_center_deg":90,)"
    R"("confidence":0.1,"dimensions":{"diameter":12.5},)"
    R"("lead_in":{"strategy":"linear","linear_length":3,"linear_angle_deg":45},)"
    R"("lead_out":{"strategy":"linear","extension_mm":2},"tabs":{"enabled":true,"count":2,"width_mm":1.5},)"
    R"("zero_bevel":{"enabled":false,"intensity":0,"fade_angle":0,"side_gap":0,"is_cope_or_fishmouth":false},)"
    R"("eccentric_cutting":{"enabled":true,"is_overridden":false,"max_bevel_angle":30,"invert_direction":false},)"
    R"("corner_loop":false,"raw_path":[{"x":1,"a":2}],"scribe_mode":"cut","scribe_target":"center",)"
    R"("open_path_kerf":"left","planned_cut_length_mm":40.5},)"
    R"({"id":"e1","enabled":true,"type":"sever","shape":"","x_center":0,"a_center_deg":0,"confidence":0,)"
    R"("dimensions":null,"lead_in":{"strategy":""},"lead_out":{"strategy":""},)"
    R"("tabs":{"enabled":false,"count":0,"width_mm":0},)"
    R"("zero_bevel":{"enabled":false,"intensity":0,"fade_angle":0,"side_gap":0,"is_cope_or_fishmouth":false},)"
    R"("eccentric_cutting":{"enabled":false,"is_overridden":false,"max_bevel_angle":0,"invert_direction":false},)"
    R"("scribe_mode":"cut","scribe_target":"contour"}],"cut_preview":null}],)"
    R"("settings":{"feed_rate":2540,"post_options":{"a":[true,null],"b":1},"unit":"mm"},"diagnostics":[],)"
    R"("chuck_jaw_dead_zone_mm":25,"min_chuck_grip_length_mm":50.5,"min_required_stock_length_mm":0,)"
    R"("roller_keep_out_zones_mm":[{"startXMm":5,"endXMm":9,"label":"Roller"}]})";

TEST(SessionDetailRecords, FixtureWithBothKeyFormsReencodesCanonically) {
  auto d = MustDecode<SessionDetailResponse>(kDetailFixture);
  EXPECT_EQ(MustEncode(d), kDetailExpected);

  // the canonical output reads back to the same record
  auto again = MustDecode<SessionDetailResponse>(kDetailExpected);
  // Encoding has to be a fixed point: defaults that were written out, such as the Roller label,
  // must not change anything on the second pass.
  EXPECT_EQ(MustEncode(again), kDetailExpected);

  // The checks from here on look at the decoded record, because an absent value and an empty one
  // can produce the same text or the same gap in it.
  ASSERT_TRUE(d.Solids.has_value());
  const SolidDetail& s = d.Solids->at(0);
  EXPECT_FALSE(s.CutPreview.has_value());
  ASSERT_TRUE(s.Features.has_value());
  const FeatureDetail& h = s.Features->at(0);
  // The member is a float, so it is compared with a float literal; 0.1F widened to double differs
  // from 0.1. The encoder still has to write the short form 0.1 and not the widened digits.
  EXPECT_EQ(h.Confidence, 0.1F);
  // The angle came from angle_deg inside the leadIn alias, so two alias steps had to work
  // together: first the choice of record, then that of the key within it.
  ASSERT_TRUE(h.LeadIn.LinearAngleDeg.has_value());
  EXPECT_EQ(*h.LeadIn.LinearAngleDeg, 45);
  EXPECT_EQ(h.RawPath.size(), 1U);
  EXPECT_TRUE(h.Tabs.ManualPositions.empty());  // an empty canonical list stands
  ASSERT_TRUE(s.Stock.MandrelLRACard.has_value());
  // An absent die_id must remain distinguishable from an empty one, because the encoder writes the
  // latter.
  EXPECT_FALSE(s.Stock.MandrelLRACard->DieID.has_value());
  EXPECT_TRUE(d.Settings.is_object());
}

TEST(SessionDetailRecords, EmptyDetailKeepsNestedRecordsAndDropsOmittedLists) {
  // The empty tube_wrap object counts as present, in contrast to the null in the large fixture, so
  // it is written with its full set of keys.
  auto d = MustDecode<SessionDetailResponse>(R"({"solids":[{"features":[{}]}],"tube_wrap":{}})");
  // An empty feature still gets its sub-records, is enabled and has its scribe defaults. Absent
  // lists and maps split into two groups: dimensions, settings and diagnostics are written as
  // null, while collision lists and keep-out zones lose their key, as do the empty status and the
  // solid's empty name.
  EXPECT_EQ(MustEncode(d),
            R"({"process_id":"","file_id":"","machine_id":"","machine_name":"","solids":[{"id":"",)"
            R"("stock":{"profile":"","profile_source":"","length":0},"features":[{"id":"","enabled":true,"type":"",)"
            R"("shape":"","x_center":0,"a_center_deg":0,"confidence":0,"dimensions":null,"lead_in":{"strategy":""},)"
            R"("lead_out":{"strategy":""},"tabs":{"enabled":false,"count":0,"width_mm":0},)"
            R"("zero_bevel":{"enabled":false,"intensity":0,"fade_angle":0,"side_gap":0,"is_cope_or_fishmouth":false},)"
            R"("eccentric_cutting":{"enabled":false,"is_overridden":false,"max_bevel_angle":0,"invert_direction":false},)"
            R"("scribe_mode":"cut","scribe_target":"contour"}],"cut_preview":null}],"settings":null,)"
            R"("diagnostics":null,"chuck_jaw_dead_zone_mm":0,"min_chuck_grip_length_mm":0,)"
            R"("min_required_stock_length_mm":0,"tube_wrap":{"mode":"","outer_diameter_mm":0,"od_x_mm":0,)"
            R"("od_y_mm":0,"wall_thickness_mm":0,"scale_mode":"","swap_xy":false,"perimeter_mm":0}})");
}

TEST(SessionDetailRecords, KeepOutZoneAliases) {
  // One row gives the two ends and the label expected after decoding; an end that no key supplies
  // is 0.
  struct Case {
    const char* json;
    double start;
    double end;
    const char* label;
  };
  // The order is startXMm, start_x_mm, startX, and likewise for the end. With 2 and 5 under the
  // first two, 2 wins. Zero does not hold its place: startXMm 0 gives way to startX 7. Null is
  // skipped as well, and an empty label becomes "Roller" just like an absent one.
  const Case cases[] = {
      {R"({"start_x_mm":5,"startX":7,"endX":9})", 5, 9, "Roller"},
      {R"({"startXMm":0,"startX":7})", 7, 0, "Roller"},
      {R"({"startXMm":2,"start_x_mm":5,"endXMm":3,"end_x_mm":4,"label":"Steady rest"})", 2, 3, "Steady rest"},
      {R"({"start_x_mm":null,"startX":6,"label":""})", 6, 0, "Roller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto z = MustDecode<KeepOutZone>(c.json);
    EXPECT_EQ(z.StartXMm, c.start);
    EXPECT_EQ(z.EndXMm, c.end);
    EXPECT_EQ(z.Label, c.label);
  }
  // Input in snake_case is still written in camelCase, so the output does not depend on the
  // spelling that was read.
  EXPECT_EQ(MustEncode(MustDecode<KeepOutZone>(R"({"start_x_mm":1.5,"end_x_mm":2})")),
            R"({"startXMm":1.5,"endXMm":2,"label":"Roller"})");
}

TEST(SessionDetailRecords, BendSegmentAliases) {
  struct Case {
    const char* json;
    bool include;
    std::int64_t slots;
  };
  // The two fields follow different rules. The clearance flag defaults to true, so an explicit
  // false has to stand and only null or absence passes to the alias. The slot count treats 0 as
  // unset: 0 with slotCount 3 gives 3, whereas 2 with slotCount 3 gives 2.
  const Case cases[] = {
      {R"({})", true, 0},
      {R"({"include_inner_clearance":false,"includeInnerClearance":true})", false, 0},
      {R"({"include_inner_clearance":null,"includeInnerClearance":false})", false, 0},
      {R"({"includeInnerClearance":false})", false, 0},
      {R"({"include_inner_clearance":null})", true, 0},
      {R"({"slot_count":0,"slotCount":3})", true, 3},
      {R"({"slot_count":2,"slotCount":3})", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto b = MustDecode<BendSegmentInfo>(c.json);
    EXPECT_EQ(b.IncludeInnerClearance, c.include);
    EXPECT_EQ(b.SlotCount, c.slots);
  }
  BendSegmentInfo b;
  // An alias is type-checked like the canonical key; text for the flag fails the record and does
  // not fall back to the default true.
  EXPECT_FALSE(UnmarshalJSON(R"({"includeInnerClearance":"yes"})", b).has_value());
}

TEST(SessionDetailRecords, FeatureDefaultsAndForcedEnabling) {
  struct Case {
    const char* json;
    bool enabled;
    const char* scribe_mode;
    const char* scribe_target;
  };
  // A feature is enabled unless told otherwise, and the types sever, startCut and endCut ignore
  // even an explicit false. The default scribe mode depends on the type: "mark" for a scribe and
  // "cut" for the rest. An explicit "cut" on a scribe is kept, also when the alias says "mark".
  const Case cases[] = {
      {R"({"type":"hole"})", true, "cut", "contour"},
      {R"({"type":"hole","enabled":null})", true, "cut", "contour"},
      {R"({"type":"hole","enabled":false})", false, "cut", "contour"},
      {R"({"type":"sever","enabled":false})", true, "cut", "contour"},
      {R"({"type":"startCut","enabled":false})", true, "cut", "contour"},
      {R"({"type":"endCut","enabled":false})", true, "cut", "contour"},
      // only the exact forms are forced; the engine's own flag stands otherwise
      {R"({"type":"start_cut","enabled":false})", false, "cut", "contour"},
      {R"({"type":"Sever","enabled":false})", false, "cut", "contour"},
      {R"({"type":"scribe"})", true, "mark", "contour"},
      {R"({"type":"scribe","scribeMode":"plasma_mark","scribe_target":"center"})", true, "plasma_mark", "center"},
      {R"({"type":"scribe","scribe_mode":"cut","scribeMode":"mark"})", true, "cut", "contour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = MustDecode<FeatureDetail>(c.json);
    EXPECT_EQ(f.Enabled, c.enabled);
    EXPECT_EQ(f.ScribeMode, c.scribe_mode);
    EXPECT_EQ(f.ScribeTarget, c.scribe_target);
  }
}

TEST(SessionDetailRecords, FeatureSubRecordsReplacedWhole) {
  // an empty canonical strategy gives way to the whole camelCase record
  auto f = MustDecode<FeatureDetail>(
      R"({"lead_in":{"strategy":"","arc_radius":2},"leadIn":{"strategy":"hook","hookLength":4},)"
      R"("lead_out":{"strategy":"circular"},"leadOut":{"strategy":"linear","extensionMm":9},)"
      R"("eccentric_cutting":{"max_bevel_angle":0},"eccentricCutting":{"isOverridden":true}})");
  EXPECT_EQ(f.LeadIn.Strategy, "hook");
  // The arc radius 2 sat beside the empty canonical strategy. It must not leak into the hook
  // lead-in, since the records are swapped as a whole and not merged key by key.
  EXPECT_FALSE(f.LeadIn.ArcRadius.has_value());
  EXPECT_EQ(f.LeadIn.HookLength, 4);
  EXPECT_EQ(f.LeadOut.Strategy, "circular");
  // The reverse case: a canonical strategy is present, so the alias record is ignored entirely and
  // its extension of 9 is not used to fill the gap.
  EXPECT_FALSE(f.LeadOut.ExtensionMm.has_value());
  // A canonical record that holds nothing but a zero angle counts as empty and gives way to its
  // alias.
  EXPECT_TRUE(f.EccentricCutting.IsOverridden);

  auto g = MustDecode<FeatureDetail>(
      R"({"eccentric_cutting":{"invert_direction":true},"eccentricCutting":{"maxBevelAngle":30}})");
  EXPECT_TRUE(g.EccentricCutting.InvertDirection);
  // One true flag is enough to keep the canonical record, so the alias angle of 30 is dropped and
  // the angle stays at 0.
  EXPECT_EQ(g.EccentricCutting.MaxBevelAngle, 0);

  // a wrong type inside an alias record fails the whole feature
  FeatureDetail h;
  h.ID = "kept";
  // The canonical strategy is set, so the alias record would not be used here; it is decoded all
  // the same, and its wrong type must still surface.
  auto s = UnmarshalJSON(R"({"id":"x","lead_in":{"strategy":"linear"},"leadIn":{"hookLength":"4"}})", h);
  ASSERT_FALSE(s.has_value());
  // The message names the key as it was spelled in the input, and callers may see this text, so it
  // is compared in full.
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal string into field LeadInConfig.hookLength of type float64");
  // The id "x" comes before the faulty part in the input, yet it must not have reached the target.
  EXPECT_EQ(h.ID, "kept");
}

TEST(SessionDetailRecords, LeadInAngleAliases) {
  struct Case {
    const char* json;
    double angle;
  };
  // The order is linear_angle_deg, linearAngleDeg, angle_deg, angleDeg. With 20, 30 and 40 under
  // the last three, 20 wins. The angle is optional, so unlike the plain numbers elsewhere a zero
  // does not give way.
  const Case cases[] = {
      {R"({"angle_deg":30})", 30},
      {R"({"angle_deg":30,"angleDeg":40})", 30},
      {R"({"angleDeg":40})", 40},
      {R"({"linearAngleDeg":20,"angle_deg":30,"angleDeg":40})", 20},
      {R"({"linear_angle_deg":10,"linearAngleDeg":20,"angle_deg":30})", 10},
      {R"({"linear_angle_deg":0,"angle_deg":30})", 0},  // a present optional 0 is a value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto l = MustDecode<LeadInConfig>(c.json);
    ASSERT_TRUE(l.LinearAngleDeg.has_value());
    EXPECT_EQ(*l.LinearAngleDeg, c.angle);
  }
  auto none = MustDecode<LeadInConfig>(R"({"strategy":"linear","angle_deg":null})");
  // A null alias is the same as no alias: the angle stays absent and is not turned into 0, so the
  // encoded lead-in holds the strategy alone.
  EXPECT_FALSE(none.LinearAngleDeg.has_value());
  EXPECT_EQ(MustEncode(none), R"({"strategy":"linear"})");
}

TEST(SessionDetailRecords, TabManualPositions) {
  struct Case {
    const char* json;
    std::vector<double> positions;
  };
  // Presence decides here, not content: an empty canonical list means that there are no manual
  // positions and blocks the alias, while null lets [1] through.
  const Case cases[] = {
      {R"({"manual_positions":[],"manualPositions":[1]})", {}},
      {R"({"manual_positions":null,"manualPositions":[1]})", {1}},
      {R"({"manualPositions":[1,2]})", {1, 2}},
      {R"({"manual_positions":[3],"manualPositions":[1]})", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MustDecode<TabConfig>(c.json).ManualPositions, c.positions);
  }
}

TEST(SessionDetailRecords, OtherSubRecordAliases) {
  // The gap is a plain number, so side_gap 0 is taken as unset and sideGap 0.5 is used, whereas an
  // optional zero would have stood.
  auto z = MustDecode<ZeroBevelDetail>(R"({"fadeAngle":12,"side_gap":0,"sideGap":0.5,"isCopeOrFishmouth":true})");
  EXPECT_EQ(z.FadeAngle, 12);
  EXPECT_EQ(z.SideGap, 0.5);
  EXPECT_TRUE(z.IsCopeOrFishmouth);

  auto o = MustDecode<LeadOutConfig>(R"({"earlyTorchOutMm":1,"scrap_clearance_x_mm":2,"scrapClearanceXMm":3})");
  EXPECT_EQ(o.EarlyTorchOutMm, 1);
  // With both spellings filled, the canonical 2 beats the alias 3.
  EXPECT_EQ(o.ScrapClearanceXMm, 2);

  // Vectors follow the opposite rule to manual tab positions: an empty bend_axis gives way to
  // bendAxis, since an axis without components carries no direction.
  auto s = MustDecode<SpineSegment3DInfo>(R"({"bendCenter":[1,2,3],"bend_axis":[],"bendAxis":[0,0,1]})");
  EXPECT_EQ(s.BendCenter, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(s.BendAxis, (std::vector<float>{0, 0, 1}));
}

TEST(SessionDetailRecords, BendCardWritesEveryKeyButAbsentDieID) {
  MandrelLRACard c;
  // A default card shows the encoder's choices: the absent die_id loses its key, while the two
  // unset lists are written as null.
  std::string plain = MustEncode(c);
  EXPECT_EQ(plain.find("die_id"), std::string::npos);
  EXPECT_NE(plain.find(R"("clamp_warnings":null,"rows":null)"), std::string::npos);
  // An engaged but empty id must be written, which shows that the encoder looks at presence and
  // not at the length of the text.
  c.DieID = "";
  EXPECT_NE(MustEncode(c).find(R"("die_name":"","die_id":"",)"), std::string::npos);
}

TEST(SessionDetailRecords, KeepOutCollisionsDecodeStrictly) {
  auto d = MustDecode<SessionDetailResponse>(
      R"({"keep_out_collisions":[{"id":"k1","zone_start_x_mm":1,"blocked":true,)"
      R"("suggestions":[{"action":"shift","delta_mm":0}]}]})");
  ASSERT_EQ(d.KeepOutCollisions.size(), 1U);
  EXPECT_TRUE(d.KeepOutCollisions[0].Blocked);
  std::string out = MustEncode(d);
  // Keys that the input left out come back as zeros, false or empty strings. The suggestion's
  // delta of 0 is also written, so a reader sees the full set of fields for a collision.
  EXPECT_NE(out.find(R"("keep_out_collisions":[{"id":"k1","kind":"","severity":"","zone_label":"",)"
                     R"("zone_start_x_mm":1,"zone_end_x_mm":0,"overlap_start_x_mm":0,"overlap_end_x_mm":0,)"
                     R"("feature_label":"","blocked":true,"m0_pause_injected":false,"message":"",)"
                     R"("suggestions":[{"action":"shift","label":"","detail":"","delta_mm":0}]}])"),
            std::string::npos)
      << out;

  // The faulty value sits two levels down and after process_id in the text. The decoder must
  // therefore finish the whole detail before it assigns anything, or the target would be left half
  // updated.
  SessionDetailResponse kept;
  kept.ProcessID = "kept";
  EXPECT_FALSE(UnmarshalJSON(R"({"process_id":"x","keep_out_collisions":[{"blocked":"yes"}]})", kept).has_value());
  EXPECT_EQ(kept.ProcessID, "kept");
}

}  // namespace
}  // namespace spindrake::vexoapi
