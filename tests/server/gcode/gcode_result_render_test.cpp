// The G-code result panel: one tab per program with a ZIP link when there
// are several, the download label taken from the single file's ending, the
// time line, and outside text (file names, program text) kept as text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "server/server.h"
#include "support/template_server.h"
#include "server/pages.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

class GCodeResultRenderTest : public testsupport::TemplateServerTest {
 protected:
  // A failed render is reported here and gives an empty string, so the caller's searches run on
  // without reading a missing value. Checks that some text is absent pass on that empty string, so
  // it is the failure recorded here that counts.
  std::string render(Json data) {
    auto out = server_->pages().renderToString("gcode_result.html", std::move(data));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

};

Json file(const std::string& name, const std::string& gcode) {
  return Json{{"name", name}, {"line_count", 2}, {"gcode", gcode}};
}

Json result(Json files, double seconds) {
  // Taken before files is moved into the object below, because a moved-from list no longer tells
  // how many programs there were.
  const bool several = files.size() > 1;
  return Json{{"GCodeID", "g-1"},
              {"ProcessID", "p-1"},
              {"LineCount", 42},
              {"EstimatedTimeSeconds", seconds},
              {"GCodeRaw", "G21\nG1 X1\n"},
              {"Files", std::move(files)},
              {"HasMultipleFiles", several},
              {"KeepOutCollisions", Json::array()}};
}

std::size_t countOf(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  // Each search starts one character past the last hit, so overlapping hits would be counted too.
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(GCodeResultRenderTest, ThreeProgramsGiveTabsBadgeAndZipLink) {
  const std::string html = render(result(Json::array({file("stick_1.nc", "G21 (one)\n"), file("stick_2.nc", "G21 (two)\n"),
                                                        file("stick 3 & co.nc", "G21 (<three>)\n")}),
                                         12.34));
  EXPECT_NE(html.find("3 Sticks"), std::string::npos) << html;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(html.find("id=\"gcode-stick-btn-" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_NE(html.find("id=\"raw-gcode-stick-" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  // The element ids count from zero while the labels count from one, so three programs end at id 2
  // and at "Stick 3".
  EXPECT_EQ(html.find("id=\"gcode-stick-btn-3\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/gcode/g-1/download?zip=true\" download=\"g-1_packs.zip\""), std::string::npos) << html;
  EXPECT_NE(html.find("Stick 1: stick_1.nc"), std::string::npos);
  EXPECT_NE(html.find("Stick 3: stick 3 &amp; co.nc"), std::string::npos);
  // The name is encoded for each place it appears in: percent-encoded in the link, where a bare &
  // would start another query parameter, and HTML-escaped in the visible label.
  EXPECT_NE(html.find("href=\"/gcode/g-1/download?file=stick%203%20%26%20co.nc\""), std::string::npos) << html;
  EXPECT_NE(html.find("G21 (&lt;three&gt;)"), std::string::npos);
  // The text area for a single program must be gone when there are tabs.
  EXPECT_EQ(html.find("id=\"raw-gcode-text\""), std::string::npos);
  EXPECT_NE(html.find("Time: 12.3s"), std::string::npos);
  // Only the first pane shows at first.
  EXPECT_EQ(countOf(html, "gcode-stick-pane\" hidden"), 2u) << html;
}

TEST_F(GCodeResultRenderTest, SingleFileLabelFollowsItsEnding) {
  struct Case {
    Json files;
    const char* label;
    const char* download;
  };
  // The label repeats four endings as they are; .txt falls back to .nc, while the saved name stays
  // part.txt. With an empty list the name comes from the G-code id, g-1.gcode.
  const Case cases[] = {
      {Json::array({file("part.tap", "G21\n")}), "⬇ Download .tap", "part.tap"},
      {Json::array({file("part.ngc", "G21\n")}), "⬇ Download .ngc", "part.ngc"},
      {Json::array({file("part.cnc", "G21\n")}), "⬇ Download .cnc", "part.cnc"},
      {Json::array({file("part.gc", "G21\n")}), "⬇ Download .gc", "part.gc"},
      {Json::array({file("part.txt", "G21\n")}), "⬇ Download .nc", "part.txt"},
      {Json::array(), "⬇ Download .nc", "g-1.gcode"},
  };
  for (const Case& c : cases) {
    // An estimate of zero seconds must leave the time line out, which is checked below.
    const std::string html = render(result(c.files, 0));
    EXPECT_NE(html.find(std::string("href=\"/gcode/g-1/download\" download=\"") + c.download + "\">" + c.label + "</a>"),
              std::string::npos)
        << c.download << "\n" << html;
    EXPECT_NE(html.find("id=\"raw-gcode-text\""), std::string::npos) << c.download;
    EXPECT_EQ(html.find("Sticks"), std::string::npos) << c.download;
    EXPECT_EQ(html.find("Time:"), std::string::npos) << c.download;
    EXPECT_EQ(html.find("gcode-keepout-collision-banner"), std::string::npos) << c.download;
  }
}

TEST_F(GCodeResultRenderTest, KeepOutBannerCarriesItsDataAsJSON) {
  Json data = result(Json::array({file("part.nc", "G21\n")}), 1.0);
  data["KeepOutCollisions"] = Json::array({{{"id", "c1"}, {"kind", "steady_rest"}, {"message", "Rest hits </script>"}}});
  const std::string html = render(data);
  EXPECT_NE(html.find("id=\"gcode-keepout-collision-banner\""), std::string::npos);
  EXPECT_NE(html.find("data-has-collisions=\"true\" data-keepout-blocked=\"false\""), std::string::npos);
  EXPECT_NE(html.find("⚠️ KEEP-OUT COLLISION DETECTED"), std::string::npos);
  // The message holds a closing script tag. Written raw, it would end the data block early and
  // spill the rest into the page.
  EXPECT_EQ(html.find("Rest hits </script>"), std::string::npos);
  const std::string open = "<script type=\"application/json\" id=\"gcode-keepout-collisions-data\">";
  const auto at = html.find(open);
  ASSERT_NE(at, std::string::npos);
  // The first closing tag after the opening one has to be the block's own. The JSON between them
  // must parse back to the exact message, so the escaping may not lose anything.
  const auto end = html.find("</script>", at + open.size());
  auto parsed = base::ParseJSON(html.substr(at + open.size(), end - at - open.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0]["message"], "Rest hits </script>");
  EXPECT_NE(html.find("id=\"gcode-collision-warnings-data\">[]</script>"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::server
