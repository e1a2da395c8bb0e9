/*
 * Turns a list of tile programs into one Markdown guide. buildSheetIndexHowtoMD has readTile scan
 * each program and collect its marks through parseRegCommentCoords, then writes a section per tile
 * between two fixed texts. sheetMoveLine works out the slide by comparing one tile's incoming mark
 * with another tile's outgoing one, and sideSuffix tells the operator which mark of a pair is
 * which. The files must come in tile order, because a TILE number is used as a one-based position
 * in the list.
 */
#include "app/sheet_index_guide.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "base/utf8.h"

namespace spindrake::app {

namespace {

using vexoapi::GCodeFileDetail;

// Sheet moves shorter than this are left to the operator's squaring.
constexpr double kSheetMoveThresholdMm = 15;

// One registration comment. An empty label means it did not parse completely; the numbers then
// stay zero and the guide prints raw instead.
struct regMark {
  std::string label;
  double x = 0;
  double y = 0;
  std::int64_t fromTile = 0;
  std::string raw;
};

// alignRef keeps program order, while outReg is sorted by label. The order matters in both,
// because sideSuffix pairs marks by position.
struct tileInfo {
  std::string name;
  std::vector<regMark> alignRef;
  std::vector<regMark> outReg;
};

// Covers both comment styles, ";" and "( )", plus the white space around them. Only the ends of a
// line are trimmed with it, so a bracket in the middle stays.
bool isEdgeChar(char c) { return c == ';' || c == '(' || c == ')' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimEdgeChars(std::string_view s) {
  while (!s.empty() && isEdgeChar(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isEdgeChar(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Split at runs of white space, Unicode white space included.
std::vector<std::string_view> fields(std::string_view s) {
  // The pieces are views into s, so they last only as long as the text behind it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (n == 0) {
      // Keeps the loop moving forward even if the decoder reports a zero length.
      n = 1;
    }
    const bool space = base::IsSpaceRune(r) && !(r == 0xFFFD && n == 1);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // Text that ends without white space still has an open token to add.
  if (start != std::string_view::npos) {
    out.push_back(s.substr(start));
  }
  return out;
}

// Coordinates get three decimals (500 gives 500.000), while slide distances are rounded to whole
// millimetres (479.6 gives 480).
std::string f3(double v) { return base::FormatFloat(v, 'f', 3); }
std::string f0(double v) { return base::FormatFloat(v, 'f', 0); }

// " (Left mark (P1))" and the like, for the labelled mark at `i`; marks pair
// up by position (0-1, 2-3, ...). Incoming marks pair only when both came
// from the same tile.
std::string sideSuffix(const std::vector<regMark>& marks, std::size_t i, bool incoming) {
  // Only b's label is tested, because the callers ask for a suffix only when the mark at i has
  // one.
  auto pairs = [&](const regMark& a, const regMark& b) {
    return !b.label.empty() && (!incoming || a.fromTile == b.fromTile);
  };
  std::size_t first = 0;
  bool isFirst = false;
  if (i % 2 == 0) {
    // The last mark of an odd number has no partner: with three marks, index 2 gets no suffix.
    if (i + 1 >= marks.size() || !pairs(marks[i], marks[i + 1])) {
      return {};
    }
    first = i;
    isFirst = true;
  } else {
    if (!pairs(marks[i], marks[i - 1])) {
      return {};
    }
    first = i - 1;
  }
  const regMark& F = marks[first];
  const regMark& S = marks[first + 1];
  // The axis with the larger distance decides the wording, and a tie counts as left/right. Marks
  // at (20, 140) and (20, 640) differ by 0 in X and 500 in Y, so they are front/rear; the first
  // has the smaller Y and becomes "Front mark (P1)", the second "Rear mark (P2)".
  const bool vertical = std::fabs(F.x - S.x) < std::fabs(F.y - S.y);
  const bool greater = vertical ? F.y > S.y : F.x > S.x;
  const char* name = nullptr;
  if (!vertical) {
    if (isFirst) {
      name = greater ? "Right mark (P1)" : "Left mark (P1)";
    } else {
      name = greater ? "Left mark (P2)" : "Right mark (P2)";
    }
  } else if (isFirst) {
    name = greater ? "Rear mark (P1)" : "Front mark (P1)";
  } else {
    name = greater ? "Front mark (P2)" : "Rear mark (P2)";
  }
  return std::string(" (") + name + ")";
}

tileInfo readTile(const GCodeFileDetail& f, std::size_t position) {
  tileInfo t;
  // position counts from 1, so a nameless first file is shown as Tile_1.nc.
  t.name = f.Name.empty() ? fmt::format("Tile_{}.nc", position) : f.Name;
  std::string_view text = f.GCode;
  while (true) {
    const std::size_t nl = text.find('\n');
    // On the last line nl is npos and substr takes the rest. Trimming also drops the carriage
    // return of CRLF files.
    const std::string_view line = base::TrimSpace(text.substr(0, nl));
    // An alignment mark also names the tile it refers to.
    auto markOf = [line](bool withTile) {
      RegCommentCoords c = parseRegCommentCoords(line);
      regMark m;
      m.raw = std::string(line);
      // A partly read comment passes on none of its values, so a label always comes with both
      // coordinates.
      if (c.ok) {
        m.label = c.label;
        m.x = c.x;
        m.y = c.y;
        if (withTile) {
          m.fromTile = c.tile;
        }
      }
      return m;
    };
    // Tested first, so a line holding both keywords counts as an incoming reference.
    if (line.find("INDEX_ALIGN_REF") != std::string_view::npos) {
      t.alignRef.push_back(markOf(true));
    } else if (line.find("INDEX_REG") != std::string_view::npos) {
      t.outReg.push_back(markOf(false));
    }
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  // Brings REG1 and REG2 next to each other even when the program fires them in another order. The
  // comparison is by text, and equal labels keep their program order.
  std::stable_sort(t.outReg.begin(), t.outReg.end(),
                   [](const regMark& a, const regMark& b) { return a.label < b.label; });
  return t;
}

}  // namespace

bool sheetIndexGuideApplies(const std::vector<GCodeFileDetail>& files) {
  if (files.size() < 2) {
    return false;
  }
  // The name test lets in tiles without any index comment; their section then just says to run
  // them in order.
  return std::any_of(files.begin(), files.end(), [](const GCodeFileDetail& f) {
    return f.GCode.find("INDEX_REG") != std::string::npos || f.GCode.find("INDEX_ALIGN_REF") != std::string::npos ||
           f.Name.find("_Tile") != std::string::npos;
  });
}

namespace {

// "- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.", or nothing.
std::optional<std::string> sheetMoveLine(const tileInfo& tile, const std::vector<tileInfo>& tiles) {
  if (tile.alignRef.empty()) {
    return std::nullopt;
  }
  const regMark& a = tile.alignRef.front();
  // Guards the index below. It also stops references without a TILE number and comments that did
  // not parse, since both leave fromTile at 0.
  if (a.fromTile < 1 || a.fromTile > static_cast<std::int64_t>(tiles.size())) {
    return std::nullopt;
  }
  const std::vector<regMark>& out = tiles[static_cast<std::size_t>(a.fromTile - 1)].outReg;
  const regMark* p = nullptr;
  // The same label on both tiles means the same physical mark, so that match is preferred; the
  // first labelled mark is only a fallback.
  for (const regMark& m : out) {
    if (!m.label.empty() && m.label == a.label) {
      p = &m;
      break;
    }
  }
  if (p == nullptr) {
    for (const regMark& m : out) {
      if (!m.label.empty()) {
        p = &m;
        break;
      }
    }
  }
  if (p == nullptr) {
    return std::nullopt;
  }
  // The mark stays put on the steel, so the change in its coordinates is the distance the sheet
  // travels. REG1 at X=500 Y=140 on Tile 1 and X=20 Y=140 on Tile 2 gives dx = -480 and dy = 0,
  // hence "slide sheet LEFT ~480 mm".
  const double dx = a.x - p->x;
  const double dy = a.y - p->y;
  std::vector<std::string> phrases;
  // Each axis is held to the threshold separately, so a 480 mm slide with 10 mm of drift in Y
  // mentions only the slide.
  if (std::fabs(dx) >= kSheetMoveThresholdMm) {
    phrases.push_back(dx < 0 ? "slide sheet LEFT ~" + f0(std::fabs(dx)) + " mm"
                             : "slide sheet RIGHT ~" + f0(std::fabs(dx)) + " mm");
  }
  if (std::fabs(dy) >= kSheetMoveThresholdMm) {
    phrases.push_back(dy < 0 ? "pull sheet FORWARD ~" + f0(std::fabs(dy)) + " mm"
                             : "push sheet BACK ~" + f0(std::fabs(dy)) + " mm");
  }
  if (phrases.empty()) {
    return std::nullopt;
  }
  return fmt::format("- **Sheet move from Tile {}:** {}.\n", a.fromTile, fmt::join(phrases, " and "));
}

// Ends with the cut order heading still open, because the tile sections are appended beneath it.
// The text is added as it stands and not passed through fmt, so braces would need no escaping.
constexpr std::string_view kIntro =
    "# Sheet Indexing & 2-Point G68 Alignment Guide\n\n"
    "This archive contains stitched G-code tiles generated by Spindrake in serpentine order so you can cut an "
    "oversized part on a compact plasma table with minimal sheet sliding.\n\n"
    "## Before You Cut\n\n"
    "1. **Blank size and Tile 1 origin:** Use a blank larger than the finished part, so that the outer scrap can "
    "hold the registration marks (typically +25 to +35 mm on each side). Set `G54 X0 Y0` near the machine's "
    "front-left travel origin so every tile's coordinates stay inside the soft limits, with the steel's front edge "
    "roughly 15 mm outside the front registration marks (it need not sit flush with `Y=0`).\n"
    "2. **Consumables and dropouts:** For plasma centre-spot dimples (`M3` marking), fit fine-cut or "
    "marking-capable consumables (for example a Powermax SYNC FineCut cartridge for 30A centre marks). Prop large "
    "central dropouts before the final separating tile, so the slug cannot tip up into the torch.\n"
    "3. **Keep the outer scrap skeleton:** Long outer borders carry small holding tabs that keep the plate rigid "
    "until the final tile; do not remove the skeleton early.\n"
    "4. **Marks stay in the scrap:** Every registration mark lives in the outer scrap margin, so the finished face "
    "stays clean.\n"
    "5. **Work zero and rotation are preserved:** Tiled programs omit `G69` and `G92`, so Cycle Start does not "
    "wipe the controller's active work zero (G54-G59) or its coordinate rotation (G68).\n\n"
    "## Tile Cut Order (Serpentine) & Registration References\n\n"
    "Multi-row 2D jobs run in serpentine order: the front row from left to right, then the sheet is pulled forward "
    "and the next row runs from right to left, so the heavy sheet never slides all the way back between rows.\n\n";

// Speaks of the reference pair "above", so it has to follow the tile sections. As an example of
// its formula, nominal marks at (20, 140) and (520, 140) with the second measured at (520, 145)
// give R = atan2(5, 500) - 0, about 0.57 degrees.
constexpr std::string_view kWorkflow =
    "## Step-by-Step 2-Point G68 Alignment Workflow (SimCNC, Mach3/Mach4, Centroid Acorn)\n\n"
    "> **LinuxCNC note:** LinuxCNC does not support `G68` or `G69`. Clear any prior rotation with `G10 L2 P1 R0` "
    "before aligning each tile, and apply the rotation with `G10 L2 P1 R<angle>`. Note that LinuxCNC pivots `R` "
    "around `X0 Y0`, not around `X<X1> Y<Y1>`.\n\n"
    "### Tile 1 (First Station)\n"
    "1. Clear any prior rotation before setting work zero (`G69` in MDI, or `G10 L2 P1 R0` on LinuxCNC).\n"
    "2. Load the full sheet and square it visually within +/- 5 mm (< 0.5 deg) against a rail or fence.\n"
    "3. Set `G54 X0 Y0` near the front-left travel origin, with the steel's front edge roughly 15 mm outside "
    "Tile 1's front registration marks.\n"
    "4. Run Tile 1: it spots or cuts the outer scrap registration marks for the next seam and cuts all Tile 1 "
    "contours.\n\n"
    "### Tiles 2 through N (Sliding & Re-Squaring with G68)\n"
    "1. Clear prior rotation first (`G69`, or `G10 L2 P1 R0` on LinuxCNC): zeroing inside an active `G68` corrupts "
    "both the origin and the angle.\n"
    "2. Slide the sheet to the next station and square it within +/- 5 mm (< 0.5 deg); leave the fine skew to "
    "`G68`.\n"
    "3. Check this tile's `INDEX_ALIGN_REF` pair above and confirm which physical mark is P1 and which is P2 "
    "(Left/Right or Front/Rear).\n"
    "4. **Point 1 (Origin):** Jog the torch tip (or a laser or pin pointer, with its pointer-to-torch offset "
    "applied) over physical mark 1 and set the DRO to `(X1, Y1)`.\n"
    "5. **Point 2 (Rotation):** Jog to physical mark 2 and record its actual position `(X2_meas, Y2_meas)`.\n"
    "6. **Apply G68 coordinate rotation:**\n"
    "   - SimCNC, Mach4 or Centroid Acorn: use the controller's built-in two-point material alignment.\n"
    "   - Otherwise compute `R = atan2(Y2_meas - Y1, X2_meas - X1) - atan2(Y2 - Y1, X2 - X1)` in degrees and run "
    "`G68 X<X1> Y<Y1> R<angle>` in MDI.\n"
    "7. **Dry-check:** Jog to `(X2, Y2)` and, when the tile lists `REG3`/`REG4`, to those marks as well.\n"
    "8. Press Cycle Start. Tiled files omit `G69` and `G92`, so the `G54` origin and the `G68` rotation stay active "
    "for the whole cut.\n\n"
    "### After the Final Tile\n"
    "1. Cancel coordinate rotation (`G69` in MDI, or `G10 L2 P1 R0` on LinuxCNC).\n"
    "2. Snap or nip the small outer-border holding tabs to free the part from the scrap skeleton.\n";

}  // namespace

// Reads tokens in any order. "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)" loses its brackets and
// gives label REG1, x 20, y 140, tile 1 and ok. If a key is repeated, the last readable value
// wins.
RegCommentCoords parseRegCommentCoords(std::string_view line) {
  RegCommentCoords out;
  bool haveX = false;
  bool haveY = false;
  const std::vector<std::string_view> tokens = fields(trimEdgeChars(line));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view tok = tokens[i];
    const bool last = i + 1 == tokens.size();
    if ((tok == "INDEX_REG" || tok == "INDEX_ALIGN_REF") && !last) {
      out.label = std::string(tokens[i + 1]);
      continue;  // the label token is looked at again, as any other
    }
    if (tok.starts_with("X=")) {
      // A number that does not parse leaves haveX unset, so the whole comment ends up not ok.
      if (auto v = base::ParseFloat(tok.substr(2))) {
        out.x = *v;
        haveX = true;
      }
    } else if (tok.starts_with("Y=")) {
      if (auto v = base::ParseFloat(tok.substr(2))) {
        out.y = *v;
        haveY = true;
      }
    } else if (tok == "TILE" && !last) {
      std::string_view n = tokens[i + 1];
      // Needed when text follows the closing bracket, as in "TILE 1) note", where trimming the
      // line's ends does not reach it.
      while (!n.empty() && n.back() == ')') {
        n.remove_suffix(1);
      }
      if (auto v = base::ParseInt(n)) {
        out.tile = *v;
      }
    }
  }
  // The tile number is not required, since outgoing marks carry none.
  out.ok = !out.label.empty() && haveX && haveY;
  return out;
}

std::string buildSheetIndexHowtoMD(const std::vector<GCodeFileDetail>& files) {
  if (!sheetIndexGuideApplies(files)) {
    return {};
  }
  std::vector<tileInfo> tiles;
  tiles.reserve(files.size());
  // All tiles are read before any section is written, because sheetMoveLine looks up the outgoing
  // marks of other tiles.
  for (std::size_t i = 0; i < files.size(); ++i) {
    tiles.push_back(readTile(files[i], i + 1));
  }

  std::string md(kIntro);
  for (std::size_t j = 1; j <= tiles.size(); ++j) {
    const tileInfo& t = tiles[j - 1];
    md += fmt::format("### {}. `{}`\n", j, t.name);
    // The first tile has no earlier station to slide from.
    if (j > 1) {
      if (auto move = sheetMoveLine(t, tiles)) {
        md += *move;
      }
    }
    if (!t.alignRef.empty()) {
      md += "- **Incoming alignment references (`INDEX_ALIGN_REF`):**\n";
      for (std::size_t i = 0; i < t.alignRef.size(); ++i) {
        const regMark& m = t.alignRef[i];
        if (m.label.empty()) {
          md += "  - `" + m.raw + "`\n";
          continue;
        }
        md += fmt::format("  - `{}`{}: `X={} Y={}` (from Tile {})\n", m.label, sideSuffix(t.alignRef, i, true),
                          f3(m.x), f3(m.y), m.fromTile);
      }
      // One pair already fixes position and rotation, so further marks serve as an independent
      // check.
      if (t.alignRef.size() >= 3) {
        md +=
            "  - **Loop-closure dry-check:** Align using the first pair (`REG1`/`REG2`), then jog in MDI to "
            "`REG3`/`REG4` to verify total loop closure across the sheet before cutting.\n";
      }
    }
    if (!t.outReg.empty()) {
      md += "- **Outgoing marks fired by this tile (`INDEX_REG`):**\n";
      for (std::size_t i = 0; i < t.outReg.size(); ++i) {
        const regMark& m = t.outReg[i];
        if (m.label.empty()) {
          md += "  - `" + m.raw + "`\n";
          continue;
        }
        md += fmt::format("  - `{}`{}: `X={} Y={}`\n", m.label, sideSuffix(t.outReg, i, false), f3(m.x), f3(m.y));
      }
    }
    // Keeps the section from being empty when the program has no index comments.
    if (t.alignRef.empty() && t.outReg.empty()) {
      md += "- Run in order after aligning the sheet.\n";
    }
    // The blank line closes the list before the next heading.
    md += "\n";
  }
  md += kWorkflow;
  return md;
}

}  // namespace spindrake::app
