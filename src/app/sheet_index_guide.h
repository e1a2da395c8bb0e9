#pragma once

// The operator's guide for stitched tile programs: which order to cut the
// tiles in, how far to slide the sheet between them, which registration
// marks to align on and how to re-square with a two-point G68 rotation. It
// is read out of the programs' INDEX_REG / INDEX_ALIGN_REF comments and
// goes into G-code archives as HOWTO.md. Pure text in, text out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexoapi/records_gcode.h"

namespace spindrake::app {

// What one registration comment names: "INDEX_REG REG1 X=500 Y=140" or
// "INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1", with or without ";" or "( )".
struct RegCommentCoords {
  std::string label;
  std::int64_t tile = 0;  // the TILE number; 0 when the comment gives none
  bool ok = false;        // a label and both X and Y were found
  double x = 0;
  double y = 0;
};

RegCommentCoords parseRegCommentCoords(std::string_view line);

// Whether the files are tiles that want the guide: two or more, and one
// carries an index comment or "_Tile" in its name.
bool sheetIndexGuideApplies(const std::vector<vexoapi::GCodeFileDetail>& files);

// The guide's Markdown, or empty text when it does not apply. Only each
// file's name and program text are read.
std::string buildSheetIndexHowtoMD(const std::vector<vexoapi::GCodeFileDetail>& files);

}  // namespace spindrake::app
