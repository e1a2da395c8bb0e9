#pragma once

// One G-code program: the stand-in writes the motion words (rapids to the
// pierce point, Z heights, the feed moves of lead-in, cut and lead-out) and
// asks the post-processor's hooks for everything controller-specific: the
// preamble, pierce and torch on, THC, dwell, torch off, between pieces and
// the footer.

#include <string>
#include <vector>

#include "base/json.h"
#include "engine_standin/cut_values.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/toolpath.h"

namespace spindrake::standin {

struct ProgramPiece {
  std::string solid_id;
  std::string name;
  std::vector<FeaturePath> features;
};

struct ProgramJob {
  std::string process_id;
  bool inch = false;
  bool flat = false;
  bool pack = false;
  double mm_per_s = 1;       // surface mm per unit of s (see toolpath.h)
  CutValues cut;
  // Round features as arc moves where the post and the machine take them;
  // else as chords no farther than this from the circle.
  bool arcs_enabled = true;
  double chord_tolerance_mm = 0.01;
  // How far a surface probe may travel below the nominal surface.
  double probe_search_mm = 25;
  base::Json settings;       // ctx.settings
  base::Json post_options;   // the machine's and session's option values
  base::Json stock;          // ctx.stock
  std::vector<ProgramPiece> pieces;
  // Comment lines written right after the preamble (tile registration marks).
  std::vector<std::string> header_comments;
};

// The post's option values: each declared option's default, replaced by
// the value of the same key in `overrides` when it has the declared type.
base::Json ResolvePostOptions(const base::Json& header, const base::Json& overrides);

// The program text, or the script's failure. A refusal by the script's
// on_validate is a failure too, with the script's message.
ScriptResult<std::string> WriteProgram(LuaPost& post, const ProgramJob& job);

// The file extension the post names for its programs ("nc" by default).
std::string ProgramExtension(const base::Json& header);

}  // namespace spindrake::standin
