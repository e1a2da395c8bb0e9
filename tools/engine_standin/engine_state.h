#pragma once

// What every protocol front end of the stand-in shares.

#include <string>

#include "engine_standin/controls.h"
#include "engine_standin/feature_state.h"
#include "engine_standin/gcode_controls.h"
#include "engine_standin/pack_state.h"
#include "engine_standin/session_store.h"

namespace spindrake::standin {

struct EngineState {
  std::string token;
  SessionStore sessions;
  Controls controls;
  FeatureState features;  // dies, G-code records, post-processors
  PackState packs;        // nesting pack options and overrides, by session
  GCodeControls gcode;    // G-code test switches, by session

  // Constant-time check of an "Authorization" header value.
  bool Authorized(const std::string& authorization) const;
};

}  // namespace spindrake::standin
