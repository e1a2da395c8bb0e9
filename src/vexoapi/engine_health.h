#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::vexoapi {

// The engine's identity and health; also the JSON of its GET /health.
struct EngineHealth {
  std::string Status;
  std::string Service;
  std::string Version;
  std::string Commit;
  std::string ShortCommit;
  std::string BuildDate;
};

// Writes "status", "service", "version", and the other keys when not empty.
base::Json EngineHealthToJSON(const EngineHealth& h);
// Reads a JSON object; unknown keys are ignored, a wrongly typed key fails.
base::Result<EngineHealth> EngineHealthFromJSON(const base::Json& j);

}  // namespace spindrake::vexoapi
