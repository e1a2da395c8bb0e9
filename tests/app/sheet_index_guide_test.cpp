// The tile guide: registration comments read out of programs, and the
// computed lines of the guide (sheet moves, mark lists, pair sides).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sheet_index_guide.h"

namespace spindrake::app {
namespace {

using vexoapi::GCodeFileDetail;

TEST(ParseRegCommentCoords, Table) {
  struct Case {
    const char* line;
    std::string label;
    std::int64_t tile;
    bool ok;
    double x;
    double y;
  };
  const Case cases[] = {
      {"(INDEX_ALIGN_REF REG1 X=20.000 Y=140.000 TILE 1)", "REG1", 1, true, 20, 140},
      {"(INDEX_ALIGN_REF REG1 X=20.000 TILE 1)", "REG1", 1, false, 20, 0},
      {"; INDEX_REG REG2 X=-5.5 Y=6\r\n", "REG2", 0, true, -5.5, 6},
      {"\t((INDEX_REG REG3 X=1 Y=2));", "REG3", 0, true, 1, 2},
      // A later valid X wins; an invalid one changes nothing.
      {"INDEX_REG R X=1 X=abc Y=2 X=3", "R", 0, true, 3, 2},
      {"INDEX_REG R X=1 X=abc Y=2", "R", 0, true, 1, 2},
      // The tile number loses trailing ")" of its own token.
      {"INDEX_ALIGN_REF REG3 X=1 Y=2 TILE 7) ; from the left", "REG3", 7, true, 1, 2},
      {"INDEX_ALIGN_REF REG3 X=1 Y=2 TILE seven", "REG3", 0, true, 1, 2},
      {"INDEX_ALIGN_REF REG3 X=1 Y=2 TILE", "REG3", 0, true, 1, 2},
      // No label: a keyword at the end names nothing.
      {"X=1 Y=2 INDEX_REG", "", 0, false, 1, 2},
      {"", "", 0, false, 0, 0},
      // The label token is read like any other token too.
      {"INDEX_REG X=5 Y=6", "X=5", 0, true, 5, 6},
      // Unicode white space separates tokens as well.
      {"INDEX_REG\u00a0REG9 X=1\u2003Y=2", "REG9", 0, true, 1, 2},
  };
  for (const Case& c : cases) {
    RegCommentCoords got = parseRegCommentCoords(c.line);
    EXPECT_EQ(got.label, c.label) << c.line;
    EXPECT_EQ(got.tile, c.tile) << c.line;
    EXPECT_EQ(got.ok, c.ok) << c.line;
    EXPECT_DOUBLE_EQ(got.x, c.x) << c.line;
    EXPECT_DOUBLE_EQ(got.y, c.y) << c.line;
  }
}

GCodeFileDetail guideFile(std::string name, std::string gcode) {
  GCodeFileDetail f;
  f.Name = std::move(name);
  f.GCode = std::move(gcode);
  return f;
}

TEST(SheetIndexGuide, OnlyForTiles) {
  const std::string marks = "(INDEX_REG REG1 X=500 Y=140)\nG0 X0\n";
  EXPECT_EQ(buildSheetIndexHowtoMD({}), "");
  EXPECT_EQ(buildSheetIndexHowtoMD({guideFile("Part_Tile1.nc", marks)}), "");
  EXPECT_EQ(buildSheetIndexHowtoMD({guideFile("a.nc", "G0\n"), guideFile("b.nc", "G1\n")}), "");
  // Case matters: "_tile" is not a tile name.
  EXPECT_EQ(buildSheetIndexHowtoMD({guideFile("a_tile1.nc", "G0\n"), guideFile("a_tile2.nc", "G1\n")}), "");

  for (const auto& files : std::vector<std::vector<GCodeFileDetail>>{
           {guideFile("a_Tile1.nc", "G0\n"), guideFile("b.nc", "G1\n")},
           {guideFile("a.nc", marks), guideFile("b.nc", "G1\n")},
           {guideFile("a.nc", "G1\n"), guideFile("b.nc", "(INDEX_ALIGN_REF REG1 X=1 Y=2 TILE 1)\n")},
       }) {
    const std::string md = buildSheetIndexHowtoMD(files);
    EXPECT_TRUE(md.starts_with("# Sheet Indexing & 2-Point G68 Alignment Guide\n\n")) << md;
    EXPECT_TRUE(md.ends_with("to free the part from the scrap skeleton.\n")) << md;
    for (const char* heading : {"\n## Before You Cut\n\n",
                                "\n## Tile Cut Order (Serpentine) & Registration References\n\n",
                                "\n## Step-by-Step 2-Point G68 Alignment Workflow (SimCNC, Mach3/Mach4, "
                                "Centroid Acorn)\n\n",
                                "\n### Tile 1 (First Station)\n",
                                "\n### Tiles 2 through N (Sliding & Re-Squaring with G68)\n",
                                "\n### After the Final Tile\n", "\n> **LinuxCNC note:**"}) {
      EXPECT_NE(md.find(heading), std::string::npos) << heading;
    }
  }
}

TEST(SheetIndexGuide, TileWithoutMarksAndUnnamedFile) {
  const std::string md = buildSheetIndexHowtoMD({guideFile("Part_Tile1.nc", "G0\n"), guideFile("", "G1\n")});
  EXPECT_NE(md.find("### 1. `Part_Tile1.nc`\n- Run in order after aligning the sheet.\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("### 2. `Tile_2.nc`\n- Run in order after aligning the sheet.\n\n"), std::string::npos) << md;
}

// Tile 1 fires REG1 at (500, 140); tile 2 aligns on a mark at (20, y).
std::string tileTwoSection(const std::string& incomingLabel, const std::string& y) {
  const std::string md = buildSheetIndexHowtoMD({
      guideFile("Part_Tile1.nc", "(INDEX_REG REG2 X=500.000 Y=20.000)\n(INDEX_REG REG1 X=500.000 Y=140.000)\n"),
      guideFile("Part_Tile2.nc", "G0\n  (INDEX_ALIGN_REF " + incomingLabel + " X=20.000 Y=" + y + " TILE 1)  \n"),
  });
  const auto start = md.find("### 2. ");
  const auto end = md.find("## Step-by-Step");
  return md.substr(start, end - start);
}

TEST(SheetIndexGuide, SheetMoves) {
  struct Case {
    const char* label;
    const char* y;
    const char* move;  // empty: no sheet move line
  };
  const Case cases[] = {
      {"REG1", "140", "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"},
      // 12 mm across is below the threshold and adds nothing.
      {"REG1", "152", "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"},
      // 15 mm itself counts.
      {"REG1", "155", "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm and push sheet BACK ~15 mm.\n"},
      // REG2 is at y 20 in tile 1: the sheet comes forward.
      {"REG2", "-10", "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm and pull sheet FORWARD ~30 mm.\n"},
      // A label tile 1 never fired: measured against its first labelled mark (REG1 after sorting).
      {"REG7", "140", "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"},
  };
  for (const Case& c : cases) {
    const std::string section = tileTwoSection(c.label, c.y);
    EXPECT_TRUE(section.starts_with(std::string("### 2. `Part_Tile2.nc`\n") + c.move)) << c.label << " " << c.y
                                                                                      << "\n"
                                                                                      << section;
    EXPECT_NE(section.find(std::string("  - `") + c.label + "`: `X=20.000 Y="), std::string::npos) << section;
  }
}

TEST(SheetIndexGuide, NoMoveForFirstTileOrSmallOrUnknownSource) {
  const std::string md = buildSheetIndexHowtoMD({
      guideFile("a_Tile1.nc", "(INDEX_ALIGN_REF REG9 X=1 Y=2 TILE 2)\n(INDEX_REG REG1 X=10 Y=10)\n"),
      guideFile("a_Tile2.nc", "(INDEX_ALIGN_REF REG1 X=14 Y=-4 TILE 1)\n"),
      guideFile("a_Tile3.nc", "(INDEX_ALIGN_REF REG1 X=900 Y=2 TILE 4)\n(INDEX_ALIGN_REF REG1 X=900 TILE 1)\n"),
  });
  EXPECT_EQ(md.find("Sheet move"), std::string::npos) << md;
  // The first tile still lists what it aligns on, and the unreadable mark by its line.
  EXPECT_NE(md.find("### 1. `a_Tile1.nc`\n- **Incoming alignment references (`INDEX_ALIGN_REF`):**\n"
                    "  - `REG9`: `X=1.000 Y=2.000` (from Tile 2)\n"
                    "- **Outgoing marks fired by this tile (`INDEX_REG`):**\n"
                    "  - `REG1`: `X=10.000 Y=10.000`\n\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("  - `(INDEX_ALIGN_REF REG1 X=900 TILE 1)`\n"), std::string::npos) << md;
}

TEST(SheetIndexGuide, OutgoingMarksSortedAndPaired) {
  const std::string md = buildSheetIndexHowtoMD({
      guideFile("p_Tile1.nc",
           "(INDEX_REG REG4 X=400 Y=10)\n(INDEX_REG REG2 X=500 Y=20)\n(INDEX_REG REG3 X=100 Y=10)\n"
           "(INDEX_REG REG1 X=500 Y=140)\n"),
      guideFile("p_Tile2.nc", "G0\n"),
  });
  EXPECT_NE(md.find("- **Outgoing marks fired by this tile (`INDEX_REG`):**\n"
                    "  - `REG1` (Rear mark (P1)): `X=500.000 Y=140.000`\n"
                    "  - `REG2` (Front mark (P2)): `X=500.000 Y=20.000`\n"
                    "  - `REG3` (Left mark (P1)): `X=100.000 Y=10.000`\n"
                    "  - `REG4` (Right mark (P2)): `X=400.000 Y=10.000`\n\n"),
            std::string::npos)
      << md;
}

TEST(SheetIndexGuide, UnlabelledOutgoingMarksComeFirstAndBreakPairs) {
  const std::string md = buildSheetIndexHowtoMD({
      guideFile("p_Tile1.nc", "(INDEX_REG REG2 X=9 Y=0)\n(INDEX_REG Y=1)\n(INDEX_REG REG1 X=1 Y=0)\n"),
      guideFile("p_Tile2.nc", "G0\n"),
  });
  // The unreadable mark sorts first; REG1 then pairs with REG2 from odd positions:
  // position 1 looks back at an unlabelled mark, position 2 has no next mark.
  EXPECT_NE(md.find("  - `(INDEX_REG Y=1)`\n  - `REG1`: `X=1.000 Y=0.000`\n  - `REG2`: `X=9.000 Y=0.000`\n"),
            std::string::npos)
      << md;
}

TEST(SheetIndexGuide, IncomingPairsNeedOneSourceTile) {
  const std::string md = buildSheetIndexHowtoMD({
      guideFile("p_Tile1.nc", "(INDEX_REG REG1 X=500 Y=140)\n(INDEX_REG REG2 X=500 Y=20)\n"),
      guideFile("p_Tile2.nc", "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\n(INDEX_ALIGN_REF REG2 X=20 Y=20 TILE 1)\n"),
      guideFile("p_Tile3.nc", "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\n(INDEX_ALIGN_REF REG3 X=40 Y=20 TILE 2)\n"
                         "(INDEX_ALIGN_REF REG4 X=60 Y=20 TILE 2)\n"),
  });
  EXPECT_NE(md.find("  - `REG1` (Rear mark (P1)): `X=20.000 Y=140.000` (from Tile 1)\n"
                    "  - `REG2` (Front mark (P2)): `X=20.000 Y=20.000` (from Tile 1)\n\n"),
            std::string::npos)
      << md;
  // Tile 3: REG1 and REG3 come from different tiles; REG4 stands alone at an even position.
  EXPECT_NE(md.find("  - `REG1`: `X=20.000 Y=140.000` (from Tile 1)\n"
                    "  - `REG3`: `X=40.000 Y=20.000` (from Tile 2)\n"
                    "  - `REG4`: `X=60.000 Y=20.000` (from Tile 2)\n"
                    "  - **Loop-closure dry-check:** Align using the first pair (`REG1`/`REG2`), then jog in MDI to "
                    "`REG3`/`REG4` to verify total loop closure across the sheet before cutting.\n"),
            std::string::npos)
      << md;
  // Two incoming marks: no loop-closure line for tile 2.
  const auto tile2 = md.find("### 2. ");
  const auto tile3 = md.find("### 3. ");
  EXPECT_EQ(md.substr(tile2, tile3 - tile2).find("Loop-closure"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::app
