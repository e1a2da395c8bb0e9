#pragma once

// Cutting a whole-session detail down to the solid, feature or bend that an
// edit's reply names, and the checks of a tube overlay before it is sent.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vexoapi/records_bend.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

struct SolidAndFeature {
  SolidDetail* solid = nullptr;
  FeatureDetail* feature = nullptr;  // null: no feature asked for, or none found
};

// Fails with "decode <rpc> session detail JSON: <cause>".
base::Result<SessionDetailResponse> decodeSessionDetailBytes(std::string_view bytes, std::string_view rpc);

// Ids are trimmed; an exact id wins over one that differs in ASCII letter
// case only. A blank solid id chooses the first solid.
base::Result<SolidDetail*> findSolidInDetail(SessionDetailResponse& detail, std::string_view solid_id);
FeatureDetail* findFeatureInSolid(SolidDetail* solid, std::string_view feature_id);
base::Result<SolidAndFeature> findSolidAndFeatureInDetail(SessionDetailResponse& detail, std::string_view solid_id,
                                                          std::string_view feature_id);
// The bend of that index; by position only among unnumbered bends; else null.
const BendSegmentInfo* findBendInSolid(const SolidDetail* solid, std::int64_t bend_index);

// Standard base64, padded or not.
base::Result<std::string> decodeBase64Flexible(std::string_view text);
// The overlay's placement object; fails on a number that is not finite.
base::Result<std::string> overlayPlacementJSON(const TubeOverlayRequest& overlay);

}  // namespace spindrake::vexoapi
