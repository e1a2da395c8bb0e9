#pragma once

// The JSON value type by name only, for headers that pass it along without
// looking inside; base/json.h has the type itself and its helpers.

#include <nlohmann/json_fwd.hpp>

namespace spindrake::base {

using Json = nlohmann::json;

}  // namespace spindrake::base
