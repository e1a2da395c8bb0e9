#pragma once

// What every protocol front end of the stand-in shares.

#include <string>

#include "engine_standin/controls.h"
#include "engine_standin/session_store.h"

namespace spindrake::standin {

struct EngineState {
  std::string token;
  SessionStore sessions;
  Controls controls;

  // Constant-time check of an "Authorization" header value.
  bool Authorized(const std::string& authorization) const;
};

}  // namespace spindrake::standin
