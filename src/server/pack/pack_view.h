#pragma once

// The nesting pack's view model: the part kinds grouped by stock profile
// for the profile picker, and the stock, cut, waste and remnant figures per
// stick and for the whole pack. An absent pack stays absent.

#include <optional>

#include "vexoapi/records_pack.h"

namespace spindrake::server {

std::optional<vexoapi::PackResponse> populatePackProfiles(std::optional<vexoapi::PackResponse> pack);

}  // namespace spindrake::server
