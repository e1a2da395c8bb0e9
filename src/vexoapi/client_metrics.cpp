// The engine's metrics, the browser's UI error reports and the engine's
// diagnostic log files over HTTP; each takes its gRPC twin
// (client_engine.cpp) whenever a backend is attached.

#include <fmt/format.h>

#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {

namespace {

base::Error TransportError(std::string_view text, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{}: {}", text, cause.message()), cause);
}

}  // namespace

base::Result<std::string> VexoClient::GetMetrics(const base::Ctx& ctx) const {
  if (IsGRPC()) {
    return grpcGetMetrics(ctx);
  }
  auto resp = detail::SendJSON(*this, ctx, "GET", BaseURL + "/metrics", std::nullopt);
  if (!resp) {
    return base::Fail(TransportError("failed to get metrics", resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return resp->ReadBody();
}

base::Status VexoClient::ReportUIErrors(const std::vector<UIErrorEvent>& events) const {
  if (IsGRPC()) {
    return grpcReportUIErrors(base::Ctx::Background(), events);
  }
  if (events.empty()) {
    return {};
  }
  auto body = MarshalJSON(UIErrorBatchRequest{events});
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = post(BaseURL + "/v1/diagnostics/ui-errors", "application/json", std::move(*body));
  if (!resp) {
    return base::Fail(TransportError("failed to report UI errors", resp.error()));
  }
  if (!detail::StatusIn(resp->status, {200, 202, 204})) {
    return base::Fail(parseAPIError(*resp));
  }
  return {};
}

base::Result<DiagnosticLogsResponse> VexoClient::GetDiagnosticLogs() const {
  if (IsGRPC()) {
    return grpcGetDiagnosticLogs(base::Ctx::Background());
  }
  auto resp = get(BaseURL + "/v1/diagnostics/logs");
  if (!resp) {
    return base::Fail(TransportError("failed to get diagnostic logs", resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return detail::DecodeReply<DiagnosticLogsResponse>(*resp);
}

}  // namespace spindrake::vexoapi
