// The engine's check of a Lua post-processor, in protocol JSON.

#include "base/text_space.h"
#include "spindrake/v1/post_processor.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::vexoapi {

base::Result<PostProcessorValidateResponse> HTTPEngineTransport::ValidatePostProcessor(const VexoClient& c,
                                                                                       const base::Ctx& ctx,
                                                                                       const std::string& source,
                                                                                       const std::string& units) const {
  spindrake::v1::ValidatePostProcessorRequest req;
  req.set_source(source);
  // Sent as the caller wrote it; blank units are no units.
  if (!base::TrimSpace(units).empty()) {
    req.set_units(units);
  }
  spindrake::v1::ValidatePostProcessorResponse reply;
  if (auto s = c.doProtoJSON(ctx, "POST", c.BaseURL + "/v1/post-processors/validate", &req, &reply, {200}); !s) {
    return base::Fail(s.error());
  }
  return postProcessorValidateResponseFromPB(&reply);
}

}  // namespace spindrake::vexoapi
