#pragma once

// The pieces of the gRPC remnant trace that work without an engine: the
// photo's pixel text, and the settling of the engine's result.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::vexoapi {

// Standard base64, optionally behind a data-URL prefix naming base64.
base::Result<std::string> decodeBase64Pixels(std::string_view text);
// Width and height of the points' bounding box; both 0 for no points.
std::pair<double, double> polygonBBoxSize(const std::vector<RemnantPointDTO>& points);
// Corners flat or as pairs; width, height and usable area filled from the
// spans, the boundary's box and its area less the voids' when missing.
base::Result<ExtractRemnantPhotoResponse> decodeRemnantResult(std::string_view result_json);

}  // namespace spindrake::vexoapi
