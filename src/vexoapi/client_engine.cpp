// The engine service calls over gRPC: ping, identity, UI error reports,
// diagnostic logs and metrics. None names a session, so none re-hydrates.

#include <chrono>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;

constexpr std::string_view kDiagnosticsFileName = "spin-drake-engine-diagnostics.json";
// GetDiagnosticLogs puts this in the file when the engine returns empty text, so the download
// still parses as JSON.
constexpr std::string_view kEmptyDiagnostics = R"({"entries":[],"count":0})";

// Turns the two ways of having no engine client into errors: a null backend gives
// ErrEngineUnreachable, and a backend without an Engine stub gives a plain message. The returned
// shared_ptr must be held for the whole call, since it keeps the stubs alive while the RPC uses
// them.
base::Result<std::shared_ptr<const GRPCBackend::Stubs>> EngineStubs(const GRPCBackend* backend) {
  if (backend == nullptr) {
    return base::Fail(ErrEngineUnreachable);
  }
  auto stubs = backend->stubs();
  if (!stubs || !stubs->Engine) {
    return base::Fail("gRPC backend engine client is not initialized");
  }
  return stubs;
}

}  // namespace

// Succeeds only if the health check passes and GetEngineInfo is answered too. The second step
// sends the auth token, so an engine that is up but refuses the token does not count as reachable.
base::Status GRPCEngineTransport::Ping(const VexoClient& c, const base::Ctx& ctx) const {
  const vexoapi::GRPCBackend* backend = backend_;
  if (backend == nullptr) {
    return base::Fail(ErrEngineUnreachable);
  }
  if (auto s = backend->CheckHealth(ctx, ""); !s) {
    return s;
  }
  auto info = GetEngineInfo(c, ctx);
  if (info) {
    return {};
  }
  // A 401 is rebuilt around ErrEngineAuthRejected, so callers can tell a refused token from an
  // engine that is down. The engine's own message survives in the text, but the APIError itself is
  // no longer in the cause chain.
  if (const APIError* api = base::As<APIError>(info.error()); api != nullptr && api->StatusCode == 401) {
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrEngineAuthRejected.text, api->Message),
                                             base::Error(ErrEngineAuthRejected)));
  }
  return base::Fail(info.error());
}

base::Result<EngineHealth> GRPCEngineTransport::ProbeEngineHealth(const VexoClient& /*c*/, const base::Ctx& ctx) const {
  return backend_->GetEngineHealth(ctx);
}

base::Result<pb::GetEngineInfoResponse> GRPCEngineTransport::GetEngineInfo(const VexoClient& c,
                                                                           const base::Ctx& ctx) const {
  const vexoapi::GRPCBackend* backend = backend_;
  // Tested before EngineStubs so that a missing backend gets this message and not
  // ErrEngineUnreachable.
  if (backend == nullptr) {
    return base::Fail("GetEngineInfo requires a gRPC-backed VexoClient");
  }
  auto stubs = EngineStubs(backend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::GetEngineInfoRequest req;
  // The lambda borrows req and stubs by reference, so both locals have to outlive the call. The
  // token and the timeout are read afresh for each call.
  auto reply = grpcUnary<pb::GetEngineInfoResponse>(ctx, backend->AuthToken(), c.CallTimeout(),
                                                    [&](grpc::ClientContext* cc, pb::GetEngineInfoResponse* out) {
                                                      return (*stubs)->Engine->GetEngineInfo(cc, req, out);
                                                    });
  if (!reply) {
    // The gRPC status goes through mapGRPCError, and Ping relies on the result being an APIError
    // with StatusCode 401 when the token is refused.
    return base::Fail(mapGRPCError(reply.error()));
  }
  return reply;
}

base::Status GRPCEngineTransport::ReportUIErrors(const VexoClient& c, const base::Ctx& ctx,
                                                 const std::vector<UIErrorEvent>& events) const {
  // Nothing to report is a success, even with no backend, because this test comes before the stubs
  // are looked up.
  if (events.empty()) {
    return {};
  }
  auto body = MarshalJSON(events);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "marshal UI error events: {}"));
  }
  const vexoapi::GRPCBackend* backend = backend_;
  // EngineStubs rejects a null backend, which is what allows backend->AuthToken() further down to
  // go without its own test.
  auto stubs = EngineStubs(backend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::ReportUiErrorsRequest req;
  // The whole batch travels as one JSON string in a single field, not as separate protobuf
  // messages.
  req.set_errors_json(std::move(*body));
  req.set_source("vexo-web");
  auto reply = grpcUnary<pb::ReportUiErrorsResponse>(ctx, backend->AuthToken(), c.CallTimeout(),
                                                     [&](grpc::ClientContext* cc, pb::ReportUiErrorsResponse* out) {
                                                       return (*stubs)->Engine->ReportUiErrors(cc, req, out);
                                                     });
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }
  return {};
}

// Fetches the log text as the engine wrote it, without parsing it. Zero or blank arguments leave
// their request fields unset, so the engine sees no filter and not an empty one.
base::Result<DiagnosticLogsRaw> GRPCEngineTransport::GetDiagnosticLogsRaw(const VexoClient& c, const base::Ctx& ctx,
                                                                          std::uint32_t limit,
                                                                          std::string_view min_level,
                                                                          std::string_view cursor) const {
  const vexoapi::GRPCBackend* backend = backend_;
  if (backend == nullptr) {
    return base::Fail("GetDiagnosticLogsRaw requires a gRPC-backed VexoClient");
  }
  auto stubs = EngineStubs(backend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::GetDiagnosticLogsRequest req;
  if (limit != 0) {
    req.set_limit(limit);
  }
  // Surrounding space is dropped, so " warn " is sent as "warn" and a value of spaces alone counts
  // as not given. The trimmed view is copied into a string for the setter.
  if (auto level = base::TrimSpace(min_level); !level.empty()) {
    req.set_min_level(std::string(level));
  }
  if (auto since = base::TrimSpace(cursor); !since.empty()) {
    req.set_since_cursor(std::string(since));
  }
  auto reply = grpcUnary<pb::GetDiagnosticLogsResponse>(
      ctx, backend->AuthToken(), c.CallTimeout(), [&](grpc::ClientContext* cc, pb::GetDiagnosticLogsResponse* out) {
        return (*stubs)->Engine->GetDiagnosticLogs(cc, req, out);
      });
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }
  // The cursor is returned beside the logs so that a caller can pass it back as the cursor
  // argument of a later call.
  return DiagnosticLogsRaw{reply->logs_json(), reply->next_cursor()};
}

base::Result<DiagnosticLogsResponse> GRPCEngineTransport::GetDiagnosticLogs(const VexoClient& c,
                                                                            const base::Ctx& ctx) const {
  // Asks without limit, level or cursor and makes one call only. The returned next cursor is not
  // used, so the file holds just what this one reply contained.
  auto raw = GetDiagnosticLogsRaw(c, ctx, 0, "", "");
  if (!raw) {
    return base::Fail(raw.error());
  }
  // With empty logs the content is the 24-byte placeholder, so Size becomes 24 while ContentBase64
  // is 32 characters long.
  std::string content = raw->LogsJSON.empty() ? std::string(kEmptyDiagnostics) : std::move(raw->LogsJSON);
  DiagnosticLogFile file;
  file.Filename = std::string(kDiagnosticsFileName);
  file.Name = std::string(kDiagnosticsFileName);
  file.ContentBase64 = base::Base64Encode(content);
  // Size counts the bytes before base64 encoding, which is the length a reader gets after
  // decoding.
  file.Size = static_cast<std::int64_t>(content.size());
  // This is the moment the reply was packed into a file, cut down to whole seconds, and not a time
  // taken from the log entries.
  file.ModifiedAt =
      base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  DiagnosticLogsResponse out;
  out.Files.push_back(std::move(file));
  return out;
}

// Returns the metrics as the JSON text the engine sent. It is not parsed here, so malformed or
// empty text reaches the caller unchanged.
base::Result<std::string> GRPCEngineTransport::GetMetrics(const VexoClient& c, const base::Ctx& ctx) const {
  const vexoapi::GRPCBackend* backend = backend_;
  // As in ReportUIErrors, a null backend ends here with ErrEngineUnreachable, before the backend
  // is used below.
  auto stubs = EngineStubs(backend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::GetMetricsRequest req;
  auto reply = grpcUnary<pb::GetMetricsResponse>(
      ctx, backend->AuthToken(), c.CallTimeout(),
      [&](grpc::ClientContext* cc, pb::GetMetricsResponse* out) { return (*stubs)->Engine->GetMetrics(cc, req, out); });
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }
  return reply->metrics_json();
}

}  // namespace spindrake::vexoapi
