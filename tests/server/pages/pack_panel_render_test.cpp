// Golden fragments of the pack panel for one tube pack and one flat pack,
// rendered from engine-shaped pack JSON after the panel's view step.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/server.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_pack.h"
#include "support/template_server.h"
#include "server/pages.h"
#include "server/pack/pack_view.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Feeds pack JSON through the same steps as a pack handler and searches the resulting HTML for
// exact fragments. The builders below return plain JSON that a test may alter before calling
// render, so one base pack serves several cases. The template server base class supplies server_,
// whose pages do the rendering. Fragments are matched byte for byte, so attribute order and number
// formatting in the template are part of what is tested.
class PackPanelRenderTest : public testsupport::TemplateServerTest {
 protected:

  // The panel as a pack handler renders it: engine JSON, the view step, the template.
  std::string render(const Json& engine) {
    // Decoding into the typed response first means that the fields pass through the record codec
    // both ways, as they do in the handler, instead of reaching the template straight from the
    // test's JSON.
    vexoapi::PackResponse pack;
    auto st = vexoapi::UnmarshalJSON(engine.dump(), pack);
    // Checks in this function are EXPECT, not ASSERT, because gtest's ASSERT macros need a
    // function that returns void.
    EXPECT_TRUE(st) << st.error().message();
    // The view step comes between decoding and encoding. Its output, not the raw pack, is what the
    // template reads.
    auto view = server::populatePackProfiles(pack);
    auto data = vexoapi::ToJSONValue(*view);
    EXPECT_TRUE(data) << data.error().message();
    auto out = server_->pages().renderToString("pack_panel.html", *data);
    EXPECT_TRUE(out) << out.error().message();
    // With PACK_PANEL_DUMP naming a writable file, each rendered panel is appended to it, which
    // helps when golden fragments have to be updated. Append mode keeps the panels of earlier
    // renders in the same run.
    if (const char* d = std::getenv("PACK_PANEL_DUMP"); d != nullptr && out) {
      std::FILE* f = std::fopen(d, "a");
      std::fputs(out->c_str(), f);
      std::fclose(f);
    }
    // After a failed render the empty string makes the expectAll checks fail as well, while
    // expectNone would pass on it. The EXPECT above is what reports the cause.
    return out ? *out : std::string();
  }

  // Each fragment is searched for from the start of the page, so neither order nor number of
  // occurrences is checked. All missing fragments are reported, not just the first.
  static void expectAll(const std::string& html, const std::vector<std::string>& fragments) {
    for (const auto& f : fragments) {
      EXPECT_NE(html.find(f), std::string::npos) << "missing: " << f;
    }
  }
  // Absence is only as strong as the fragment's spelling: a changed attribute order in the
  // template would let a check here pass without meaning. Keep these strings in step with the
  // positive ones.
  static void expectNone(const std::string& html, const std::vector<std::string>& fragments) {
    for (const auto& f : fragments) {
      EXPECT_EQ(html.find(f), std::string::npos) << "unexpected: " << f;
    }
  }

};

// The total is quantity times length, 2 * 600 = 1200. Both tube parts get length 600, though the
// Post entry on the stick is 1200 long: the parts table and the stick layout are separate inputs
// here.
Json tubePart(const std::string& id, const std::string& name, bool matches) {
  return Json{{"solid_id", id},   {"name", name},       {"profile", "Round"},        {"dimensions", "42.2 x 3.6"},
              {"length", 600.0},  {"enabled", true},    {"quantity", 2},             {"matches_active", matches},
              {"total_length", 1200.0}};
}

// Builds a tube pack whose sticks all hold the same two entries, so the piece count is 2 * sticks.
// The numbers are chosen to meet the floors and fallbacks of the track.
Json tubePack(int sticks) {
  // Rail ends at 620 and Post starts at 626, which leaves a 6 mm gap, and Post's end at 1826 is
  // the used length. Only Post carries its own inter-part gap, so Rail has to fall back to the
  // pack's part_spacing.
  Json entries = Json::array({
      Json{{"entry_index", 0}, {"solid_id", "s1"}, {"name", "Rail"}, {"length", 600.0}, {"pack_start_x", 20.0},
           {"pack_end_x", 620.0}, {"roll_offset_deg", 90.0}, {"is_flipped_x", true}},
      Json{{"entry_index", 1}, {"solid_id", "s2"}, {"name", "Post"}, {"length", 1200.0}, {"pack_start_x", 626.0},
           {"pack_end_x", 1826.0}, {"inter_part_gap_mm", 4.5}},
  });
  Json stickList = Json::array();
  for (int i = 0; i < sticks; ++i) {
    // The stick leaves its tube length out: the track falls back to 6000 mm.
    stickList.push_back(Json{{"stick_index", i}, {"used_length", 1826.0}, {"efficiency_percent", 30.0},
                             {"entries", entries}});
  }
  // Plate Nine has another profile and does not match the active solid, so it must not count among
  // the parts of the selected profile or get a row.
  return Json{{"process_id", "p-tube"},
              {"active_solid_id", "s1"},
              {"is_flat", false},
              {"part_spacing", 6.0},
              {"stock_tube_length", 6000.0},
              {"total_sticks", sticks},
              {"active_stick_index", 0},
              {"sticks", stickList},
              {"parts", Json::array({tubePart("s1", "Rail", true), tubePart("s2", "Post", true),
                                     Json{{"solid_id", "s9"}, {"name", "Plate Nine"}, {"profile", "Flat"},
                                          {"matches_active", false}, {"enabled", true}, {"quantity", 1}}})},
              {"summary", Json{{"total_pieces", 2 * sticks}, {"total_sticks", sticks}, {"is_valid", true}}},
              {"chuck_dead_zone_mm", 150.0}};
}

// Covers the one-stick panel: segment shares, entry attributes, form fields and the parts table.
// The parts add up to 1800 mm on 6000, the 30 percent stated in the pack.
TEST_F(PackPanelRenderTest, TubePackTrackSegmentsWithFloors) {
  const std::string html = render(tubePack(1));
  // Because small segments are raised to a floor, the shares need not add up to 100: here 2.50 +
  // 1.00 + 10.00 + 1.00 + 20.00 + 67.07 = 101.57. The hidden "false" input stands before its
  // checkbox because browsers do not submit an unchecked box; without it, turning the option off
  // would send nothing.
  expectAll(html, {
      "id=\"pack-panel\"",
      "data-process-id=\"p-tube\"",
      "2 Pieces • 1 Stick</span>",
      "class=\"pack-profile active\"",
      ">Round Tube (42.2 x 3.6) — 2 parts</option>",
      // Track over 6000 mm with the dead zone copied from the pack.
      "class=\"stick-track\" id=\"stick-track\" data-process-id=\"p-tube\" data-stick-index=\"0\" "
      "data-tube-length=\"6000\" data-chuck-dead-zone-mm=\"150\" data-part-spacing=\"6\" "
      "data-has-manual-overrides=\"false\" data-entry-count=\"2\"",
      // 150 on 6000 is 2.5 %, above the 2 % floor.
      "class=\"stick-seg stick-seg-chuck\" data-share=\"2.50\"",
      "🚫 Chuck <span data-pack-mm=\"150\">150.0 mm</span>",
      // 20 mm leading waste on 6000 is 0.33 %: the 1 % floor.
      "class=\"stick-seg stick-seg-lead-waste\" data-share=\"1.00\"",
      // Parts are 10 % and 20 %; the active solid is marked.
      "class=\"stick-seg stick-seg-part is-active-solid\" data-pack-entry data-share=\"10.00\"",
      "data-share=\"20.00\"",
      // The entry's own gap, else the pack's spacing.
      "data-entry-index=\"0\" data-solid-id=\"s1\" data-part-name=\"Rail\" data-roll-offset-deg=\"90\" "
      "data-flipped-x=\"true\" data-inter-part-gap-mm=\"6\"",
      "data-inter-part-gap-mm=\"4.5\"",
      // The 6 mm gap between the parts is 0.1 %: floor 1 %, named after both neighbours.
      "class=\"stick-seg stick-seg-gap\" data-share=\"1.00\"",
      "title=\"Waste Gap: Rail → Post (6.0 mm)\"",
      // Remainder 6000 - 150 - 1826 = 4024, no floor.
      "class=\"stick-seg stick-seg-remainder\" data-share=\"67.07\"",
      "0 mm (Chuck)",
      "Free End",
      "#1 Rail ⇄ ↻90°",
      "Chuck Dead Zone: <b>150</b>",
      "Cuttable Capacity: <b>5850</b>",
      "Tube Length: <input type=\"number\" name=\"stock_tube_length\"",
      "name=\"part_spacing\" min=\"0\" step=\"any\" value=\"6\" data-canonical-mm=\"6\"",
      "hx-put=\"/process/p-tube/pack?stick_index=0\"",
      "<input type=\"hidden\" name=\"enable_common_line_sever\" value=\"false\"><input type=\"checkbox\" "
      "name=\"enable_common_line_sever\" value=\"true\"",
      "📐 Weld Marks",
      "data-profile=\"Round\" data-dimensions=\"42.2 x 3.6\"",
      "0° Top",
      "id=\"pack-smart-cam-panel\" class=\"pack-smart-cam-panel\" data-process-id=\"p-tube\" data-stick-index=\"0\" "
      "data-solid-id=\"s1\"",
      "<th>Length</th>",
      "id=\"pack-qty-s1\" value=\"2\"",
      "<script type=\"application/json\" id=\"pack-collision-warnings-data\">[]</script>",
  });
  // One stick: neither pager nor ZIP link; a part of another profile has no row.
  expectNone(html, {"id=\"pack-pager\"", "pack-zip-link", "download.zip", "Plate Nine</a>", "pack-on-stick-badge",
                    "Sheet Length (X):"});
}

// Stick numbers are zero-based in the data and the URLs but one-based in the text: active index 1
// reads "Stick 2 of 3", with links to sticks 0 and 2.
TEST_F(PackPanelRenderTest, TubePackOfSeveralSticksHasPagerZipAndStickBadges) {
  Json pack = tubePack(3);
  pack["active_stick_index"] = 1;
  // A tube length on the stick itself wins over the pack's 6000.
  pack["sticks"][1]["tube_length"] = 7000.0;
  const std::string html = render(pack);
  expectAll(html, {
      "6 Pieces • 3 Sticks</span>",
      "href=\"/process/p-tube/pack/download.zip\"",
      "hx-get=\"/process/p-tube/pack/stick/0\">◀ Prev Stick</button>",
      "Stick 2 of 3",
      "hx-get=\"/process/p-tube/pack/stick/2\">Next Stick ▶</button>",
      "Stick 2 Layout",
      "data-tube-length=\"7000\"",
      "hx-put=\"/process/p-tube/pack?stick_index=1\"",
      "hx-post=\"/process/p-tube/pack/clear?stick_index=1\"",
      "<span class=\"pack-on-stick-badge\">on stick 1</span>",
  });
  // On the last stick the next button stays in the page but is disabled, although its URL still
  // names the index after the end.
  Json last = tubePack(3);
  last["active_stick_index"] = 2;
  expectAll(render(last), {"hx-get=\"/process/p-tube/pack/stick/3\" disabled>Next Stick ▶</button>"});
}

// The bounding box repeats the start position and size, so the two agree. No outline points are
// given, which makes the template draw each part as its box.
Json flatEntry(int index, const std::string& id, double x, double y, double w, double h) {
  return Json{{"entry_index", index}, {"solid_id", id},    {"name", "Bracket " + std::to_string(index)},
              {"length", w},          {"width", h},        {"pack_start_x", x},
              {"pack_start_y", y},    {"bbox_min_x", x},   {"bbox_min_y", y},
              {"bbox_width", w},      {"bbox_height", h}};
}

// Builds a one-sheet flat pack that is deliberately invalid: a small part flagged as colliding and
// out of bounds, and a larger rotated one. It states no sheet length or width, so the default
// sheet applies unless a test adds them.
Json flatPack() {
  Json small = flatEntry(0, "f1", 10, 10, 100, 50);
  small["has_collision"] = true;
  small["is_out_of_bounds"] = true;
  // This part fixes the used envelope: 200 + 400 = 600 long and 20 + 300 = 320 wide, matching
  // used_length and used_width below.
  Json big = flatEntry(1, "f2", 200, 20, 400, 300);
  big["pack_rotation"] = 90.0;
  // The cut at x 620 runs parallel to the sheet's short side, 20 mm past the used length. The step
  // rotation mode comes without a step value, and chain mode without bridge sizes, so the form has
  // to fill in its defaults.
  return Json{
      {"process_id", "p-flat"},
      {"active_solid_id", "f1"},
      {"is_flat", true},
      {"part_spacing", 3.0},
      {"total_sticks", 1},
      {"active_stick_index", 0},
      {"sticks", Json::array({Json{{"stick_index", 0},
                                   {"used_length", 600.0},
                                   {"used_width", 320.0},
                                   {"efficiency_percent", 42.5},
                                   {"entries", Json::array({small, big})},
                                   {"guillotine_cuts", Json::array({Json{{"axis", "x"},
                                                                         {"coordinate_mm", 620.0},
                                                                         {"start_x", 620.0},
                                                                         {"end_x", 620.0},
                                                                         {"end_y", 1219.2}}})}}})},
      {"parts", Json::array({Json{{"solid_id", "f1"}, {"name", "Bracket"}, {"profile", "Flat"}, {"length", 100.0},
                                  {"width", 50.0}, {"enabled", true}, {"quantity", 1}, {"matches_active", true},
                                  {"total_length", 100.0}}})},
      {"summary", Json{{"total_pieces", 2}, {"total_sticks", 1}, {"is_valid", false},
                       {"validation_error", "Part exceeds sheet"}}},
      {"collision_warnings", Json::array({"Bracket 0 overlaps Bracket 1"})},
      {"chain_bridge_mode", "chain"},
      {"nest_rotation_mode", "stepDeg"},
  };
}

// Covers the sheet drawing: view boxes, y flip, part flags, warnings and form defaults. Entry
// positions count up from the bottom edge while SVG counts down from the top.
TEST_F(PackPanelRenderTest, FlatPackViewBoxAndParts) {
  const std::string html = render(flatPack());
  // The view box adds fixed margins to the sheet: 2438.4 + 92 = 2530.4 wide and 1219.2 + 64 =
  // 1283.2 high. The envelope's top is 1219.2 - 320 = 899.2. The collision count stays 0 despite a
  // listed warning and a flagged entry, so it is not derived from either.
  expectAll(html, {
      "2 Pieces • 1 Sheet</span>",
      "class=\"pack-badge is-invalid\"",
      ">Flat Sheet — 1 part</option>",
      "⚠️ Pack Conflict: Part exceeds sheet",
      "🚫 Sheet Bounds / Part Overlap Warning",
      "<li>Bracket 0 overlaps Bracket 1</li>",
      "id=\"pack-collision-warnings-data\">[\"Bracket 0 overlaps Bracket 1\"]</script>",
      // No lengths anywhere: a 2438.4 × 1219.2 sheet.
      "id=\"flat-sheet-svg-wrap\" class=\"flat-sheet-svg-wrap\" data-process-id=\"p-flat\" data-stick-index=\"0\" "
      "data-sheet-length=\"2438.4\" data-sheet-width=\"1219.2\" data-part-spacing=\"3.0000\" "
      "data-has-manual-overrides=\"false\" data-collision-count=\"0\"",
      "viewBox=\"-64 -28 2530.4 1283.2\"",
      // W - used width - 20 = 879.2; used + 48 and used + 44.
      "data-used-viewbox=\"-24 879.2 648 364\"",
      "<rect class=\"sheet-plate\" x=\"0\" y=\"0\" width=\"2438.4\" height=\"1219.2\"",
      // Grid at the quarter points of each axis.
      "x1=\"609.6\"", "x1=\"1828.8\"",
      // Used envelope drawn with y flipped.
      "class=\"sheet-used-envelope\" x=\"0\" y=\"899.2\" width=\"600\" height=\"320\"",
      // A part's outline in sheet coordinates with y flipped: bottom edge 1219.2 - 10.
      "d=\"M10.00,1209.20 L110.00,1209.20 L110.00,1159.20 L10.00,1159.20 Z\"",
      "class=\"sheet-part-halo\"",
      "⚠ COLLISION / OOB",
      "Bracket 1 (90°)",
      "class=\"sheet-part-group is-active-solid\" data-pack-entry data-solid-id=\"f1\" data-entry-index=\"0\" "
      "data-part-name=\"Bracket 0\" data-bbox-min-x=\"10\" data-bbox-min-y=\"10\" data-bbox-width=\"100\" "
      "data-bbox-height=\"50\" data-pack-rotation=\"0\" data-flipped-x=\"false\" data-flipped-y=\"false\" "
      "data-manually-placed=\"false\" data-needs-manual-placement=\"false\" data-has-collision=\"true\" "
      "data-is-out-of-bounds=\"true\"",
      ">CROP</text>",
      "(0, 0) Origin",
      "Sheet Length (X): <input type=\"number\" name=\"stock_tube_length\" min=\"0.1\" step=\"any\" value=\"2438.4\"",
      "Sheet Width (Y): <input type=\"number\" name=\"sheet_width\" min=\"0.1\" step=\"any\" value=\"1219.2\"",
      "<option value=\"chain\" selected>Daisy-Chain (Single Pierce)</option>",
      "name=\"chain_bridge_width_mm\" min=\"0.5\" max=\"25\" step=\"any\" value=\"3\"",
      "name=\"chain_bridge_max_link_dist_mm\" min=\"1\" max=\"250\" step=\"any\" value=\"25\"",
      // Step mode shows the step input with 15 when none is stored.
      "<label class=\"pack-nest-step\">Step (°): <input type=\"number\" name=\"nest_rotation_step_deg\" "
      "class=\"pack-nest-field\" data-default=\"15\" min=\"1\" max=\"180\" step=\"any\" value=\"15\">",
      "<th>Size (L × W)</th>",
      "Used: <b data-pack-mm-pair=\"600,320\"",
  });
  // The largest part is drawn first so smaller ones stay on top.
  EXPECT_LT(html.find("data-entry-index=\"1\""), html.find("data-entry-index=\"0\""));
  // These parts of the panel depend on data this pack lacks: more than one sheet, an entry waiting
  // for manual placement, and a guillotine crop mode. The tube controls must not show for a flat
  // pack.
  expectNone(html, {"id=\"pack-pager\"", "pack-zip-link", "Manual Staging", "name=\"guillotine_margin_mm\"",
                    "Tube Length:", "id=\"stick-track\""});
}

// Changes the base flat pack so that the branches left out above appear: staging, oversized part
// controls and the guillotine margin, on a sheet with a stated size.
TEST_F(PackPanelRenderTest, FlatPackStagingIndexingAndSheetSize) {
  Json pack = flatPack();
  // For a flat pack stock_tube_length is the sheet's length. With 3000 by 1500 the same margins
  // give a view box of 3092 by 1564.
  pack["stock_tube_length"] = 3000.0;
  pack["sheet_width"] = 1500.0;
  // One flagged entry is enough to bring up the staging area, which the drawing places beyond the
  // sheet's right edge at x 3016, 16 past its length.
  pack["sticks"][0]["entries"][0]["needs_manual_placement"] = true;
  pack["has_oversized_flat_part"] = true;
  pack["oversized_part_summary"] = "Bracket 1 is 3200 mm long";
  // Choosing a crop mode brings in the margin field, which shows 5 because the pack stores none.
  pack["guillotine_crop_mode"] = "best_single";
  // Outside step mode the step field is still rendered, but its label is hidden.
  pack["nest_rotation_mode"] = "auto";
  const std::string html = render(pack);
  expectAll(html, {
      "data-sheet-length=\"3000\" data-sheet-width=\"1500\"",
      "viewBox=\"-64 -28 3092 1564\"",
      "x1=\"3016\"",
      "Manual Staging — drag onto sheet",
      "STAGED — DRAG",
      "📐 Oversized Part Exceeds Sheet Envelope",
      "Bracket 1 is 3200 mm long",
      "id=\"pack-oversized-index-controls\" data-process-id=\"p-flat\"",
      "name=\"sheet_index_overlap_mm\" class=\"sheet-index-field\" data-default=\"25\" min=\"0\" max=\"500\" "
      "step=\"any\" value=\"25\"",
      "<label class=\"sheet-index-pin\" hidden>",
      "✂ Split into Indexed Tiles",
      "name=\"guillotine_margin_mm\" min=\"0\" max=\"100\" step=\"any\" value=\"5\"",
      "<label class=\"pack-nest-step\" hidden>",
  });
}

// Renders an empty object directly, skipping the decode and view steps of render, so the template
// itself has to cope with each missing field. ASSERT works here because a test body returns void.
TEST_F(PackPanelRenderTest, EmptyPackRenders) {
  auto out = server_->pages().renderToString("pack_panel.html", Json::object());
  ASSERT_TRUE(out) << out.error().message();
  // Zero takes the plural, and with no sticks there is no track to draw.
  EXPECT_NE(out->find("0 Pieces • 0 Sticks"), std::string::npos) << *out;
  EXPECT_EQ(out->find("id=\"stick-track\""), std::string::npos);
}

}  // namespace
}  // namespace spindrake::server
