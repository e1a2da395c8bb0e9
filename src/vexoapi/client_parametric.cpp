// Parametric part generation over HTTP. The request names no session, so
// nothing is re-hydrated; an export folder of ours lives only for the call.

#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/parametric.h"

namespace spindrake::vexoapi {

base::Result<ParametricGenerateResponse> HTTPEngineTransport::GenerateParametric(const VexoClient& c,
                                                                                 const base::Ctx& ctx,
                                                                                 const std::string& body) const {
  auto prepared = prepareParametricPayload(body);
  if (!prepared) {
    return base::Fail(prepared.error());
  }
  auto resp = c.post(ctx, c.BaseURL + "/v1/parametric/generate", "application/json", std::move(prepared->payload));
  if (!resp) {
    return base::Fail(resp.error());
  }
  auto reply_body = resp->ReadBody();
  if (!reply_body) {
    return base::Fail(reply_body.error());
  }
  if (resp->status != 200) {
    return base::Fail(detail::RawBodyAPIError(*resp));
  }
  std::string content_type = resp->headers.Get("Content-Type");
  if (content_type.empty()) {
    content_type = "application/json";
  }
  // The export folder (prepared->cleanup) is removed when this returns,
  // after the archive has been built from it.
  return parametricReply(std::move(*reply_body), std::move(content_type), resp->headers.Get("Content-Disposition"),
                         prepared->output_dir);
}

}  // namespace spindrake::vexoapi
