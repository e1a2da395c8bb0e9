// The engine's metrics, the browser's UI error reports and the engine's
// diagnostic log files over HTTP (their gRPC forms: client_engine.cpp).

#include <fmt/format.h>

#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {

namespace {

// Puts the context in front of the message and keeps the original error as cause, so callers can
// still examine what failed underneath.
base::Error TransportError(std::string_view text, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{}: {}", text, cause.message()), cause);
}

}  // namespace

// Sends no body and names no accepted type, so SendJSON adds neither header. The metrics text is
// returned undecoded.
base::Result<std::string> HTTPEngineTransport::GetMetrics(const VexoClient& c, const base::Ctx& ctx) const {
  auto resp = detail::SendJSON(c, ctx, "GET", c.BaseURL + "/metrics", std::nullopt);
  if (!resp) {
    return base::Fail(TransportError("failed to get metrics", resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return resp->ReadBody();
}

base::Status HTTPEngineTransport::ReportUIErrors(const VexoClient& c, const base::Ctx& ctx,
                                                 const std::vector<UIErrorEvent>& events) const {
  // An empty batch counts as reported, and no request is made.
  if (events.empty()) {
    return {};
  }
  auto body = MarshalJSON(UIErrorBatchRequest{events});
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = c.post(ctx, c.BaseURL + "/v1/diagnostics/ui-errors", "application/json", std::move(*body));
  if (!resp) {
    return base::Fail(TransportError("failed to report UI errors", resp.error()));
  }
  // The reply's body is not read, so 202 and the bodiless 204 serve as well as 200.
  if (!detail::StatusIn(resp->status, {200, 202, 204})) {
    return base::Fail(parseAPIError(*resp));
  }
  return {};
}

base::Result<DiagnosticLogsResponse> HTTPEngineTransport::GetDiagnosticLogs(const VexoClient& c,
                                                                            const base::Ctx& ctx) const {
  auto resp = c.get(ctx, c.BaseURL + "/v1/diagnostics/logs");
  if (!resp) {
    return base::Fail(TransportError("failed to get diagnostic logs", resp.error()));
  }
  // Only a 200 is decoded; any other status goes to the error parser, which keeps an error body
  // from being read as an empty log list.
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return detail::DecodeReply<DiagnosticLogsResponse>(*resp);
}

}  // namespace spindrake::vexoapi
