#pragma once

// The stand-in CAM engine, in-process: start on a loopback port (0 picks a
// free one), read the port, stop. The executable spin-drake-engine wraps it.

#include <memory>
#include <string>

#include "base/error.h"
#include "engine_standin/controls.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/gcode_controls.h"
#include "engine_standin/session_store.h"

namespace spindrake::standin {

inline constexpr const char* kServiceName = "vexo-cam-api";
inline constexpr const char* kStandinVersion = "0.1.0-standin";

struct StandinOptions {
  // Bearer token every call but GET /health must carry. When empty, every
  // such call is refused.
  std::string token;
  int port = 0;
  // Preload one session per fixture, under the fixture's own process id.
  bool load_fixture_sessions = true;
  // How long one post-processor run may take before it is ended.
  std::chrono::milliseconds script_time_limit = kScriptTimeLimit;
};

class EngineStandin {
 public:
  static base::Result<std::unique_ptr<EngineStandin>> Start(StandinOptions opts);
  ~EngineStandin();
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;

  int port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  // Stops listening and waits for running calls; safe to call twice.
  void Stop();

  SessionStore& sessions();
  Controls& controls();
  GCodeControls& gcode();

  struct Impl;

 private:
  explicit EngineStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace spindrake::standin
