#pragma once

// The pack update message of the gRPC road and the decoding of pack JSON.
// Include only where gRPC messages are used.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "spindrake/v1/pack.pb.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {

// Outlines become their patch messages (absent, empty or points); the update
// JSON never carries them.
base::Result<spindrake::v1::UpdatePackRequest> buildUpdatePackRequest(const std::string& session_id,
                                                                      std::int64_t stick_index,
                                                                      PackUpdateRequest update);
// One JSON value and nothing after it.
base::Result<PackResponse> decodePackResponseBytes(std::string_view bytes, std::string_view name);

}  // namespace spindrake::vexoapi
