// The engine's check of a Lua post-processor, in protocol JSON.

#include "base/text_space.h"
#include "spindrake/v1/post_processor.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::vexoapi {

base::Result<PostProcessorValidateResponse> VexoClient::ValidatePostProcessor(const std::string& source,
                                                                              const std::string& units) const {
  if (IsGRPC()) {
    return grpcValidatePostProcessor(base::Ctx::Background(), source, units);
  }
  spindrake::v1::ValidatePostProcessorRequest req;
  req.set_source(source);
  // Sent as the caller wrote it; blank units are no units.
  if (!base::TrimSpace(units).empty()) {
    req.set_units(units);
  }
  spindrake::v1::ValidatePostProcessorResponse reply;
  if (auto s = doProtoJSON("POST", BaseURL + "/v1/post-processors/validate", &req, &reply, {200}); !s) {
    return base::Fail(s.error());
  }
  return postProcessorValidateResponseFromPB(&reply);
}

}  // namespace spindrake::vexoapi
