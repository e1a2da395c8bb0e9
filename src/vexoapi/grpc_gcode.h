#pragma once

// The G-code request and reply conversions of the gRPC road, shared by the
// plain and the traced generation. Include only where gRPC messages are used.

#include <string>

#include "base/error.h"
#include "spindrake/v1/gcode.pb.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::vexoapi {

base::Result<spindrake::v1::GenerateGCodeRequest> buildGenerateGCodeRequest(const std::string& process_id,
                                                                            const GenerateGCodeOptions& opts);
// A null reply fails with "GenerateGCode returned nil response".
base::Result<GenerateGCodeResponse> decodeGenerateGCodeResponse(const spindrake::v1::GenerateGCodeResponse* reply,
                                                                const std::string& process_id);
base::Result<GCodeRecordDetail> decodeGCodeRecordDetail(const spindrake::v1::GetGCodeRecordResponse& reply);

}  // namespace spindrake::vexoapi
