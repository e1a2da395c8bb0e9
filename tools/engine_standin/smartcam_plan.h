#pragma once

// The stand-in's Smart CAM plan: a fixed plan for any live session, with
// what the call received echoed under "received", so that tests can see
// which fields reached the engine (and which did not).

#include <string>

#include "base/json.h"

namespace spindrake::standin {

base::Json SmartCamPlan(const std::string& session_id, base::Json received);

}  // namespace spindrake::standin
