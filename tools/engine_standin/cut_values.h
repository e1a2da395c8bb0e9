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

// The cut values of one preset chosen for a job (a batch export's match
// for a profile group): its own numbers, the session's where it has none.
CutValues CutValuesOfPreset(const base::Json& preset, const base::Json& settings);

// After a change of the session's settings by `patch`: unless the user
// overrode the cut values, the preset the session cuts with is what its
// settings show (feed, heights, pierce time, voltage, the preset's name).
// A new choice of material, amperage, consumables or thickness matches the
// preset again among the session's candidate presets; with no match the
// session keeps its own values and no preset.
void SettleCutSettings(base::Json& detail, const base::Json& patch);

// The stand-in's own cut chart, in the engine's preset shape.
const base::Json& StandinCutPresets();

}  // namespace spindrake::standin
