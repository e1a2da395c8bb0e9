// The session page and the G-code result panel rendered through the real
// template set: the attributes and JSON blocks the page scripts read, outside
// text kept as text, and the panel's tabs, badges and download links.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "server/server.h"
#include "support/template_server.h"
#include "server/pages.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Feeds session.html a view model built from one fixture and searches the returned text. Each test
// takes a fresh view from tubeSessionView, changes the keys it is about and passes it to render.
// It then reads the page with attr for the workspace tag, dataBlock for embedded JSON, or a plain
// find. The helpers record a failure without stopping and hand back a placeholder, so a broken
// page can show up in several expectations of one test. The views share nothing, so the tests can
// run in any order.
class SessionTemplatesTest : public testsupport::TemplateServerTest {
 protected:

  // Taking data by value leaves the caller's view intact, so a test can change it and render
  // again. A failed render gives an empty string, on which a check that some text is absent would
  // pass; the failure recorded here is what still turns the test red.
  std::string render(const std::string& name, Json data) {
    auto out = server_->pages().renderToString(name, std::move(data));
    EXPECT_TRUE(out) << name << ": " << out.error().message();
    return out ? *out : std::string();
  }

};

// The view model of the session page for a fixture session of the stand-in,
// keyed as the session view builder fills it.
Json tubeSessionView(const std::string& labelText) {
  // An unreadable or unparsable fixture is recorded as a failure, and the function goes on with an
  // empty object. The non-const operator[] below creates the members it does not find.
  auto text = base::ReadFile(std::string(SPINDRAKE_FIXTURES_DIR) + "/round_tube.json");
  EXPECT_TRUE(text);
  auto detail = base::ParseJSON(text ? *text : "{}");
  EXPECT_TRUE(detail);
  Json d = detail ? *detail : Json::object();
  // This is a copy, so the label goes into solids and not into d. The entries below that show a
  // solid read from solids for that reason, and the label has to be set before they copy it.
  Json solids = d["solids"];
  solids[0]["features"][0]["label_text"] = labelText;
  // ActiveSolid, Stock, Features and CutPreview are separate copies taken from solid 0, in step
  // with SelectedSolidIndex 0. A test that picks another solid has to replace them itself. The
  // collision warning holds a closing script tag on purpose, to show whether a data block can be
  // cut short by its own text.
  return Json{{"ProcessID", d["process_id"]},
              {"FileID", d["file_id"]},
              {"Solids", solids},
              {"ActiveSolid", solids[0]},
              {"Stock", solids[0]["stock"]},
              {"Features", solids[0]["features"]},
              {"CutPreview", solids[0]["cut_preview"]},
              {"SelectedSolidIndex", 0},
              {"Settings", d["settings"]},
              {"SessionMetadata", Json::object()},
              {"OneShot", false},
              {"InitialGCode", false},
              {"InitialGCodeHTML", ""},
              {"DevMode", false},
              {"Machines", Json::array({{{"id", "mach_simcnc_default"}, {"name", "SimCNC"}, {"isDefault", true}}})},
              {"CurrentMachineID", "mach_simcnc_default"},
              {"CurrentMachineName", "SimCNC"},
              {"ChuckJawDeadZoneMm", d["chuck_jaw_dead_zone_mm"]},
              {"MinChuckGripLengthMm", d["min_chuck_grip_length_mm"]},
              {"MinRequiredStockLengthMm", d["min_required_stock_length_mm"]},
              {"RollerKeepOutZonesMm", Json::array({{{"start_x_mm", 100.0}, {"end_x_mm", 180.0}, {"label", "Roller"}}})},
              {"CollisionWarnings", Json::array({"Chuck overlaps </script> cut"})},
              {"Is2DVector", false},
              {"NeedsThicknessPrompt", false},
              {"Units", "mm"},
              {"UpdateAvailable", false}};
}

// Looks only inside the opening tag of the workspace div, because [^>]* cannot run past its end,
// and expects id to be the first attribute. The value comes back as written, with entities
// undecoded. "<missing>" tells an absent attribute from one that is present but empty.
std::string attr(const std::string& page, const std::string& name) {
  std::smatch m;
  std::regex re("<div id=\"workspace\"[^>]*\\s" + name + "=\"([^\"]*)\"");
  if (!std::regex_search(page, m, re)) {
    return "<missing>";
  }
  // The match holds iterators into page; the conversion to std::string makes a copy the caller can
  // keep.
  return m[1];
}

// Takes the text from the exact opening tag to the first closing script tag, which is also where a
// browser ends the block. An unescaped closing tag inside a JSON string would cut the text there
// and make the parse fail.
Json dataBlock(const std::string& page, const std::string& id) {
  const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
  const auto at = page.find(open);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no data block " << id;
    // The nullptr becomes a JSON null, so a caller's is_array or is_object check fails as well.
    return nullptr;
  }
  const auto from = at + open.size();
  const auto to = page.find("</script>", from);
  auto parsed = base::ParseJSON(page.substr(from, to - from));
  EXPECT_TRUE(parsed) << id << ": " << page.substr(from, to - from);
  return parsed ? *parsed : Json();
}

TEST_F(SessionTemplatesTest, TubePageCarriesWorkspaceAttributesAndDataBlocks) {
  const std::string page = render("session.html", tubeSessionView("<img src=x onerror=alert(1)>"));
  EXPECT_EQ(attr(page, "data-process-id"), "fx-round-tube");
  EXPECT_EQ(attr(page, "data-units"), "mm");
  EXPECT_EQ(attr(page, "data-is-2d-vector"), "false");
  EXPECT_EQ(attr(page, "data-needs-thickness-prompt"), "false");
  EXPECT_EQ(attr(page, "data-current-machine-id"), "mach_simcnc_default");

  const Json active = dataBlock(page, "active-solid-data");
  EXPECT_EQ(active["id"], "solid-1");
  // The label must survive the JSON round trip unchanged, while the search for the raw tag further
  // down must find nothing. Both hold only if the block escapes the angle bracket in a way JSON
  // decodes again.
  EXPECT_EQ(active["features"][0]["label_text"], "<img src=x onerror=alert(1)>");
  // The list names every solid; the active one's features travel once, in its own block.
  const Json all = dataBlock(page, "all-solids-data");
  ASSERT_TRUE(all.is_array());
  // Stops the test before all[0], since reading a missing element of a const array is undefined.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["name"], "Handrail post");
  EXPECT_EQ(all[0]["id"], "solid-1");
  // The view passes whole solids, features included, so their absence here shows that rendering
  // strips them from the list.
  EXPECT_FALSE(all[0].contains("features"));
  EXPECT_FALSE(all[0].contains("cut_preview"));
  EXPECT_EQ(page.find("id=\"session-solids-data\""), std::string::npos);
  const Json keepout = dataBlock(page, "session-keepout-data");
  ASSERT_TRUE(keepout.is_object());
  EXPECT_EQ(keepout["roller_keep_out_zones_mm"].size(), 1u);
  // The view has no key of this name, yet the block must hold an empty array and not null.
  EXPECT_EQ(keepout["keep_out_collisions"], Json::array());
  EXPECT_EQ(keepout["collision_warnings"], Json::array({"Chuck overlaps </script> cut"}));

  // Outside text never becomes markup: the label only appears escaped.
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  // The trailing word tells the warning's text from the page's own closing tags.
  EXPECT_EQ(page.find("</script> cut"), std::string::npos);
  EXPECT_NE(page.find("Handrail post"), std::string::npos);
  EXPECT_NE(page.find("id=\"gcode-pane\""), std::string::npos);
  EXPECT_NE(page.find("Chuck / Workholding No-Cut Collision Warning"), std::string::npos);
}

TEST_F(SessionTemplatesTest, EmptyAndDegenerateViewsStillRender) {
  struct Case {
    const char* name;
    Json view;
    const char* needle;
  };
  Json flat = tubeSessionView("x");
  flat["Is2DVector"] = true;
  flat["NeedsThicknessPrompt"] = true;
  flat["Units"] = "in";
  Json none = tubeSessionView("x");
  // An empty array and a missing key are different inputs: this view keeps Solids but empty, while
  // the "no keys" case lacks it altogether.
  none["Solids"] = Json::array();
  none.erase("ActiveSolid");
  none.erase("Stock");
  none.erase("Features");
  none.erase("CutPreview");
  const Case cases[] = {
      {"no keys", Json::object(), "No solids were found"},
      {"no solids", none, "No solids were found"},
      {"flat awaiting thickness", flat, "Awaiting Thickness"},
  };
  // Even a view without solids must leave both data blocks in place as parseable JSON with arrays
  // in them.
  for (const Case& c : cases) {
    const std::string page = render("session.html", c.view);
    EXPECT_NE(page.find(c.needle), std::string::npos) << c.name;
    const Json all = dataBlock(page, "all-solids-data");
    EXPECT_TRUE(all.is_array()) << c.name;
    EXPECT_TRUE(dataBlock(page, "session-keepout-data")["keep_out_collisions"].is_array()) << c.name;
  }
  const std::string page = render("session.html", flat);
  EXPECT_EQ(attr(page, "data-is-2d-vector"), "true");
  EXPECT_EQ(attr(page, "data-needs-thickness-prompt"), "true");
  EXPECT_NE(page.find("Confirm Thickness"), std::string::npos);
  EXPECT_NE(page.find("id=\"sheet-thickness-input\""), std::string::npos);
}

TEST_F(SessionTemplatesTest, SeveralSolidsGetThePickerAndPartCounter) {
  Json view = tubeSessionView("x");
  // The second solid is a copy of the first with its own id and name, so Stock and Features of the
  // view still fit it.
  Json second = view["Solids"][0];
  second["id"] = "solid-2";
  second["name"] = "Second <b>part</b>";
  view["Solids"].push_back(second);
  view["SelectedSolidIndex"] = 1;
  // Changing the index alone is not enough, as ActiveSolid is its own copy in the view. Index 1
  // counts from zero and shows as part 2; the total of 2 is the length of Solids.
  view["ActiveSolid"] = second;
  const std::string page = render("session.html", view);
  EXPECT_NE(page.find("id=\"solid-picker\""), std::string::npos);
  EXPECT_NE(page.find("data-solid-id=\"solid-2\""), std::string::npos);
  EXPECT_NE(page.find("Part <span id=\"active-part-number\">2</span> of <span id=\"part-total\">2</span>"),
            std::string::npos);
  EXPECT_NE(page.find("Second &lt;b&gt;part&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>part"), std::string::npos);
}

// The page reaches the browser as an htmx swap after the upload's progress;
// an out-of-band element in it has no target yet and htmx drops it, so the
// pane's feature drawers must be plain content.
TEST_F(SessionTemplatesTest, FeatureDrawersInThePaneAreNotOutOfBand) {
  const Json view = tubeSessionView("x");
  const std::string page = render("session.html", view);
  // Without any feature the loop below would check nothing and the test would pass.
  ASSERT_FALSE(view["Features"].empty());
  for (const Json& f : view["Features"]) {
    const std::string id = f["id"].get<std::string>();
    EXPECT_NE(page.find("<tr id=\"drawer-" + id + "\" class=\"feature-drawer\""), std::string::npos) << id;
  }
  EXPECT_EQ(page.find("hx-swap-oob"), std::string::npos);
}

TEST_F(SessionTemplatesTest, InitialProgramPanelIsEmbeddedAsRendered) {
  Json view = tubeSessionView("x");
  view["OneShot"] = true;
  view["InitialGCode"] = true;
  // Unlike labels and names, this value is finished HTML and must reach the page unescaped.
  view["InitialGCodeHTML"] = "<div class=\"gcode-ide-wrap\" data-gcode-id=\"g-9\">panel</div>";
  const std::string page = render("session.html", view);
  // The newline and four blanks belong to the expected text, so a change of indentation in the
  // template breaks this check.
  EXPECT_NE(page.find("<div id=\"gcode-pane\" class=\"gcode-pane\">\n    <div class=\"gcode-ide-wrap\" data-gcode-id=\"g-9\">panel</div>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Awaiting Thickness"), std::string::npos);
  EXPECT_EQ(attr(page, "data-initial-gcode"), "true");
  EXPECT_EQ(attr(page, "data-one-shot"), "true");

  // InitialGCodeHTML still holds the panel here, so the flag alone has to keep it out and bring up
  // the waiting text.
  view["InitialGCode"] = false;
  const std::string empty = render("session.html", view);
  EXPECT_EQ(empty.find("panel</div>"), std::string::npos);
  EXPECT_NE(empty.find("Compiling..."), std::string::npos);
}

}  // namespace
}  // namespace spindrake::server
