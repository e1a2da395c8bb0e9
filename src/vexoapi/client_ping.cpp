// The engine's probes over HTTP: the authenticated ping and the identity
// from /health.

#include "vexoapi/client.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/engine_probe.h"
#include "vexoapi/http_engine_transport.h"

namespace spindrake::vexoapi {

namespace {

// A limit of the health probe's own: it holds whatever timeout the client is set to.
constexpr auto kHTTPProbeTimeout = std::chrono::milliseconds(1500);

}  // namespace

base::Status HTTPEngineTransport::Ping(const VexoClient& c, const base::Ctx& ctx) const {
  // The ping borrows its timeout from this client, so without one it fails before any request is
  // made.
  if (!c.HTTPClient) {
    return base::Fail(ErrEngineUnreachable);
  }
  EngineHTTPClient http{std::chrono::duration_cast<std::chrono::nanoseconds>(c.HTTPClient->timeout())};
  return PingEngine(ctx, &http, c.BaseURL, c.EngineToken);
}

base::Result<EngineHealth> HTTPEngineTransport::ProbeEngineHealth(const VexoClient& c, const base::Ctx& ctx) const {
  // Unlike Ping, this passes no engine token and doesn't need c.HTTPClient to be set.
  EngineHTTPClient probe;
  probe.Timeout = kHTTPProbeTimeout;
  return ProbeEngine(ctx, &probe, c.BaseURL);
}

}  // namespace spindrake::vexoapi
