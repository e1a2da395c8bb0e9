#pragma once

// The cut values a session's programs use: its own where the session
// overrides the cut chart, else the cut preset the application matched for
// it, else what its settings hold, else the stand-in's own chart.

#include "base/json.h"

namespace spindrake::standin {

struct CutValues {
  double feed_rate = 0;  // mm/min
  double kerf_width = 0;  // mm
  double pierce_height = 0;  // mm
  double pierce_delay_sec = 0;
  double cut_height = 0;  // mm
  double amperage = 0;
  double arc_volts = 0;
};

CutValues ResolveCutValues(const base::Json& settings);

// The stand-in's own cut chart, in the engine's preset shape.
const base::Json& StandinCutPresets();

}  // namespace spindrake::standin
