#include "vexoapi/client.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/engine_probe.h"

namespace spindrake::vexoapi {

base::Status VexoClient::Ping(const base::Ctx& ctx) const {
  if (IsGRPC()) {
    return grpcPing(ctx);
  }
  if (!HTTPClient) {
    return base::Fail(ErrEngineUnreachable);
  }
  EngineHTTPClient http{std::chrono::duration_cast<std::chrono::nanoseconds>(HTTPClient->timeout())};
  return PingEngine(ctx, &http, BaseURL, EngineToken);
}

base::Status Ping(const VexoClient* client, const base::Ctx& ctx) {
  if (client == nullptr) {
    return base::Fail(ErrEngineUnreachable);
  }
  return client->Ping(ctx);
}

}  // namespace spindrake::vexoapi
