#pragma once

// Smart CAM values shared by both roads: the scope of a plan request and the
// plan document, held as a string-keyed map of generic JSON values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::vexoapi {

// The engine's plan document, patches and overrides as loose JSON objects.
using SmartCAMPlan = std::map<std::string, base::Json>;

// Which part of a session a plan request is about; never encoded as such.
struct SmartCAMScopeQuery {
  std::optional<std::int64_t> StickIndex{};
  std::optional<std::int64_t> PartIndex{};
  std::string SolidID{};
  std::string Mode{};  // "single" or "pack"
};

// The HTTP reply body as a plan: the first JSON value, which must be an
// object; null is refused, {} is an empty plan.
base::Result<SmartCAMPlan> decodeSmartCAMJSONMap(std::string_view body);

// A gRPC reply's plan_json as a plan; `call` names the call in error texts.
base::Result<SmartCAMPlan> decodeSmartCAMJSONBytes(std::string_view bytes, std::string_view call);

}  // namespace spindrake::vexoapi
