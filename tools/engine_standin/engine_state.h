#pragma once

// What every protocol front end of the stand-in shares.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

#include "engine_standin/controls.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/feature_state.h"
#include "engine_standin/gcode_controls.h"
#include "engine_standin/pack_state.h"
#include "engine_standin/session_store.h"
#include "engine_standin/smartcam_plan.h"

namespace spindrake::standin {

struct EngineState {
  std::string token;
  SessionStore sessions;
  Controls controls;
  FeatureState features;  // dies, G-code records, post-processors
  PackState packs;        // nesting pack options and overrides, by session
  GCodeControls gcode;    // G-code test switches, by session
  SmartCamState smartcam; // Smart CAM settings and overrides, by session
  // Whether the HTTP client of a request is still connected, by the remote
  // port the HTTP server sees; set by the front end that relays them.
  std::function<bool(int remote_port)> http_client_connected;
  // How long one post-processor run may take before it is ended.
  std::chrono::milliseconds script_time_limit = kScriptTimeLimit;

  // Constant-time check of an "Authorization" header value.
  bool Authorized(const std::string& authorization) const;

  // The session as the engine exports it: its detail with what its pack
  // keeps; a hydrate takes back both, and an evict forgets both.
  std::optional<base::Json> Snapshot(const std::string& id) const;
  base::Result<base::Json> Hydrate(const base::Json& snapshot);
  bool Evict(const std::string& id);
};

}  // namespace spindrake::standin
