/*
 * Maps failed engine calls to APIError values and decides whether a call about a session deserves
 * a second try. mapGRPCError is the centre: it takes an error, looks for an APIError, then a gRPC
 * status, then a context error, and for a status prefers the packed engine detail to the bare
 * code. AfterFirstFailure uses that mapped error to recognise the not-cached answer and hydrate
 * the session, and callWithHydrateRetry repeats the call when told to. The mapping functions keep
 * no state between calls.
 */
#include "vexoapi/grpc_errors.h"

#include <array>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/text_space.h"
#include "google/rpc/status.pb.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;

// Compared as a suffix because the type URL of an Any carries a prefix ending in a slash before
// the full message name.
constexpr std::string_view kEngineErrorDetailSuffix = "spindrake.v1.EngineErrorDetail";

struct StatusRow {
  int http;
  const char* code;
};

// Indexed by the standard gRPC code number.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",       "Canceled",         "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",    "Unavailable",       "DataLoss",        "Unauthenticated"};

// Several codes share a row: 6, 9 and 10 all become 409 FAILED_PRECONDITION, so the gRPC code
// can't be recovered from the result. An unlisted number such as 17 becomes 500 INTERNAL. So would
// 0, which is why mapGRPCError drops an OK status before it gets here.
StatusRow RowForGRPCCode(int code) {
  switch (code) {
    case 1: return {499, "JOB_CANCELLED"};
    case 2: return {500, "INTERNAL"};
    case 3: return {400, "INVALID_ARGUMENT"};
    case 4: return {504, "DEADLINE_EXCEEDED"};
    case 5: return {404, "NOT_FOUND"};
    case 6: return {409, "FAILED_PRECONDITION"};
    case 7: return {403, "PERMISSION_DENIED"};
    case 8: return {429, "RESOURCE_EXHAUSTED"};
    case 9: return {409, "FAILED_PRECONDITION"};
    case 10: return {409, "FAILED_PRECONDITION"};
    case 11: return {400, "INVALID_ARGUMENT"};
    case 12: return {501, "UNIMPLEMENTED"};
    case 13: return {500, "INTERNAL"};
    case 14: return {503, "UNAVAILABLE"};
    case 15: return {500, "INTERNAL"};
    case 16: return {401, "UNAUTHENTICATED"};
    default: return {500, "INTERNAL"};
  }
}

// Engine codes with a row of their own; others take the status table.
std::optional<StatusRow> RowForEngineCode(int code) {
  switch (code) {
    case pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED: return StatusRow{410, "ENGINE_SESSION_NOT_CACHED"};
    case pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND: return StatusRow{404, "RESOURCE_NOT_FOUND"};
    case pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED: return StatusRow{409, "KEEP_OUT_COLLISION_BLOCKED"};
    case pb::ENGINE_ERROR_CODE_THICKNESS_CONFIRMATION_REQUIRED:
      return StatusRow{409, "THICKNESS_CONFIRMATION_REQUIRED"};
    case pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT: return StatusRow{400, "INVALID_ARGUMENT"};
    case pb::ENGINE_ERROR_CODE_FILE_NOT_FOUND: return StatusRow{404, "FILE_NOT_FOUND"};
    case pb::ENGINE_ERROR_CODE_INVALID_XML: return StatusRow{400, "INVALID_XML"};
    case pb::ENGINE_ERROR_CODE_CAM_VALIDATION_ERROR: return StatusRow{400, "CAM_VALIDATION_ERROR"};
    case pb::ENGINE_ERROR_CODE_VISION_EXTRACTION_FAILED: return StatusRow{422, "VISION_EXTRACTION_FAILED"};
    case pb::ENGINE_ERROR_CODE_PAYLOAD_TOO_LARGE: return StatusRow{413, "PAYLOAD_TOO_LARGE"};
    case pb::ENGINE_ERROR_CODE_UNAUTHORIZED: return StatusRow{401, "UNAUTHORIZED"};
    case pb::ENGINE_ERROR_CODE_CANCELLED: return StatusRow{499, "JOB_CANCELLED"};
    case pb::ENGINE_ERROR_CODE_OCCT_WORKER_TIMEOUT: return StatusRow{504, "OCCT_WORKER_TIMEOUT"};
    case pb::ENGINE_ERROR_CODE_OCCT_WORKER_CRASHED: return StatusRow{502, "OCCT_WORKER_CRASHED"};
    case pb::ENGINE_ERROR_CODE_POISON_PILL_INPUT: return StatusRow{422, "POISON_PILL_INPUT"};
    case pb::ENGINE_ERROR_CODE_INTERNAL: return StatusRow{500, "INTERNAL"};
    // An engine code without a row, such as one added to the enum later, leaves the choice to the
    // gRPC status.
    default: return std::nullopt;
  }
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// For context errors that never became a gRPC status. ErrorType keeps its default here, whereas
// the status and detail mappings set it to the same text as Code.
APIError ContextAPIError(int status, const char* code, const base::Error& err) {
  APIError e;
  e.StatusCode = status;
  e.Code = code;
  e.Message = err.message();
  return e;
}

}  // namespace

std::string GRPCCodeName(int code) {
  // The sign is tested before the cast, since a negative number would turn into a huge index.
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
    return kCodeNames[static_cast<size_t>(code)];
  }
  return fmt::format("Code({})", code);
}

base::Error ToError(GRPCStatusError st) {
  // The text is formatted first because the next line moves st, and its message with it, into the
  // error.
  std::string text = fmt::format("rpc error: code = {} desc = {}", GRPCCodeName(st.code), st.message);
  return base::Error::FromValue(std::move(st), std::move(text));
}

std::vector<KeepOutCollisionDiagnostic> keepOutCollisionsFromProto(
    const google::protobuf::RepeatedPtrField<pb::KeepOutCollisionDiagnostic>& list) {
  std::vector<KeepOutCollisionDiagnostic> out;
  out.reserve(static_cast<size_t>(list.size()));
  for (const pb::KeepOutCollisionDiagnostic& c : list) {
    KeepOutCollisionDiagnostic d;
    d.Kind = c.kind();
    d.Severity = c.severity();
    d.ZoneLabel = c.part_id();
    // A missing bound becomes 0, so the result can't tell it from a real coordinate of 0 mm.
    d.OverlapStartXMm = c.has_min_x_mm() ? c.min_x_mm() : 0;
    d.OverlapEndXMm = c.has_max_x_mm() ? c.max_x_mm() : 0;
    d.FeatureLabel = c.feature_id();
    // These two flags are constants, not read from the message. apiErrorFromEngineDetail calls
    // this only for the collision-blocked code.
    d.Blocked = true;
    d.M0PauseInjected = false;
    d.Message = c.message();
    // Suggestions is assigned only when the engine sent some, and DeltaMm only when present;
    // otherwise each keeps its default.
    if (!c.suggestions().empty()) {
      std::vector<KeepOutResolutionSuggestion> sugg;
      for (const pb::KeepOutResolutionSuggestion& s : c.suggestions()) {
        KeepOutResolutionSuggestion r;
        r.Action = s.action();
        r.Label = s.label();
        if (s.has_delta_mm()) {
          r.DeltaMm = s.delta_mm();
        }
        sugg.push_back(std::move(r));
      }
      d.Suggestions = std::move(sugg);
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// What the gRPC library itself says when the engine's socket is gone (no
// listener, reset, closed mid-call); an UNAVAILABLE the engine sends has its
// own words and is relayed as they are.
bool IsTransportFailureText(std::string_view message) {
  static constexpr std::string_view kTransportTexts[] = {
      "failed to connect to all addresses", "connections to all backends failing",
      "Connection refused",                 "Connection reset by peer",
      "Socket closed",                      "Broken pipe",
      "Endpoint read failed",               "Endpoint closing",
      "GOAWAY received",                    "DNS resolution failed",
  };
  // A case-sensitive substring search, because the library's phrase may sit inside a longer text
  // with addresses or error numbers.
  for (std::string_view text : kTransportTexts) {
    if (message.find(text) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<pb::EngineErrorDetail> extractEngineErrorDetail(const GRPCStatusError& st) {
  if (st.details.empty()) {
    return std::nullopt;
  }
  google::rpc::Status packed;
  // Undecodable details count as no details, so the caller falls back to the status code and
  // message.
  if (!packed.ParseFromString(st.details)) {
    return std::nullopt;
  }
  for (const google::protobuf::Any& any : packed.details()) {
    if (!std::string_view(any.type_url()).ends_with(kEngineErrorDetailSuffix)) {
      continue;
    }
    pb::EngineErrorDetail detail;
    if (!detail.ParseFromString(any.value())) {
      base::Logf("vexoapi: failed to unmarshal EngineErrorDetail from gRPC status: {}",
                 "proto: cannot parse invalid wire-format data");
      // Going on lets a later, intact detail in the same status still be used.
      continue;
    }
    return detail;
  }
  return std::nullopt;
}

APIError apiErrorFromGRPCStatus(const GRPCStatusError& st) {
  StatusRow row = RowForGRPCCode(st.code);
  APIError e;
  e.StatusCode = row.http;
  e.Code = row.code;
  e.ErrorType = row.code;
  // A blank message is replaced by the code's name: code 5 with no text gives 404, NOT_FOUND and
  // the message "NotFound".
  e.Message = IsBlank(st.message) ? GRPCCodeName(st.code) : st.message;
  if (st.code == 14 && IsTransportFailureText(st.message)) {  // UNAVAILABLE
    // The transport's own words ("failed to connect to all addresses...")
    // mean nothing to a user; the engine is gone and is not restarted.
    e.Message = std::string(kEngineStoppedMessage);
  }
  return e;
}

APIError apiErrorFromEngineDetail(const GRPCStatusError& st, const pb::EngineErrorDetail& detail) {
  APIError e;
  // The detail's message goes first, trimmed; the status message stands in for a blank one and is
  // kept as sent.
  e.Message = std::string(base::TrimSpace(detail.message()));
  // A status message of blanks says nothing; the code fallback below is
  // clearer to a user than an empty text.
  if (e.Message.empty() && !IsBlank(st.message)) {
    e.Message = st.message;
  }
  e.ValidationErrors.assign(detail.validation_errors().begin(), detail.validation_errors().end());
  for (const pb::EngineDiagnostic& d : detail.diagnostics()) {
    if (!IsBlank(d.message())) {
      e.Reasons.push_back(d.message());
    }
  }
  // The engine's code outranks the gRPC code: a NOT_FOUND status whose detail says
  // SESSION_NOT_CACHED becomes 410, not 404. AfterFirstFailure depends on this distinction to know
  // when to hydrate.
  if (auto row = RowForEngineCode(detail.code())) {
    e.StatusCode = row->http;
    e.Code = row->code;
    e.ErrorType = row->code;
    if (detail.code() == pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED) {
      e.KeepOutCollisions = keepOutCollisionsFromProto(detail.keep_out_collisions());
    }
  } else {
    // Only the status, code and type are taken over. The message of byStatus is ignored, so with
    // both texts blank the fallback below applies.
    APIError byStatus = apiErrorFromGRPCStatus(st);
    e.StatusCode = byStatus.StatusCode;
    e.Code = byStatus.Code;
    e.ErrorType = byStatus.ErrorType;
  }
  // Has to follow the choice of Code, which it quotes, for example "engine error (INTERNAL)".
  if (e.Message.empty()) {
    e.Message = fmt::format("engine error ({})", e.Code);
  }
  return e;
}

base::Error mapGRPCError(const base::Error& err) {
  if (err.empty()) {
    return {};
  }
  // Checked first, so mapping an already mapped error again keeps its status and code. Any text
  // wrapped around the APIError is dropped.
  if (const APIError* api = base::As<APIError>(err)) {
    return ToError(*api);
  }
  const GRPCStatusError* st = base::As<GRPCStatusError>(err);
  if (st == nullptr) {
    // grpcUnary returns the bare context error when the context ended before the call began, so no
    // status exists to map.
    if (base::Is(err, base::ErrCanceled)) {
      return ToError(ContextAPIError(499, "JOB_CANCELLED", err));
    }
    if (base::Is(err, base::ErrDeadlineExceeded)) {
      return ToError(ContextAPIError(504, "DEADLINE_EXCEEDED", err));
    }
    return err;
  }
  if (st->code == 0) {
    return {};
  }
  if (auto detail = extractEngineErrorDetail(*st)) {
    return ToError(apiErrorFromEngineDetail(*st, *detail));
  }
  return ToError(apiErrorFromGRPCStatus(*st));
}

namespace grpc_detail {

RetryDecision AfterFirstFailure(const base::Ctx& ctx, const VexoClient* client, std::string_view session_id,
                                const base::Error& err) {
  RetryDecision d;
  d.mapped = mapGRPCError(err);
  std::string id(base::TrimSpace(session_id));
  // Each condition blocks the retry but still hands back the mapped error. The skip flag is what
  // stops a loop: callWithHydrateRetry sets it on the second call, so a nested call under that
  // context doesn't hydrate again.
  if (d.mapped.empty() || !IsSessionNotCachedError(d.mapped) || client == nullptr || !client->Hydrator ||
      HasSkipAutoHydrate(ctx) || id.empty()) {
    return d;
  }
  // Runs under the caller's context, so hydration spends the same deadline as the call and its
  // retry.
  base::Status hydrated = client->HydrateOnce(ctx, id);
  if (!hydrated) {
    base::Logf("vexoapi: gRPC auto-hydrate failed for session {}: {}", base::Quote(id), hydrated.error().message());
    // Still the not-cached answer, in words that tell the user what to do.
    if (const APIError* api = base::As<APIError>(d.mapped)) {
      // Copied before d.mapped is replaced, since api points into the error that d.mapped holds.
      // Status and code stay as they were; only the message changes.
      APIError lost = *api;
      lost.Message = std::string(kSessionLostMessage);
      d.mapped = ToError(std::move(lost));
    }
    return d;
  }
  // Set only after hydration succeeded; callWithHydrateRetry then ignores d.mapped and reports the
  // outcome of the second call.
  d.retry = true;
  return d;
}

}  // namespace grpc_detail

}  // namespace spindrake::vexoapi
