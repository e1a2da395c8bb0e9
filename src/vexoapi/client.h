#pragma once

// The engine client. Operations are methods of VexoClient defined in their
// own files (client_<area>.cpp); they build requests with get/post or
// NewRequest and send them through doWithAutoHydrate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "vexoapi/api_error.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/executor.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_smartcam.h"

namespace google::protobuf {
class Message;
}

namespace spindrake::v1 {
class GetSessionCadBytesResponse;
class StreamSessionEventsResponse;
}  // namespace spindrake::v1

namespace spindrake::v1 {
class GetEngineInfoResponse;
class UpdateProfileRequest;
}

namespace spindrake::vexoapi {

class GRPCBackend;
struct UIErrorEvent;
struct DiagnosticLogsRaw;
struct DiagnosticLogsResponse;
struct SolidDetail;
struct SessionDetailResponse;
struct FeatureUpdateResponse;
struct BatchFeatureUpdateResponse;
struct BendUpdateResponse;
struct BendModeUpdateRequest;
struct BenderDieListResponse;
struct BenderDieSingleResponse;
struct BenderDieDeleteResponse;
struct BenderDieUpsertRequest;
struct GenerateGCodeOptions;
struct GenerateGCodeResponse;
struct GCodeRecordDetail;
struct ExtractRemnantPhotoRequest;
struct ExtractRemnantPhotoResponse;
struct PostProcessorListResponse;
struct PostProcessorRecord;
struct PostProcessorValidateResponse;
struct StockMetricsRequestItem;
struct StockGeometryTelemetry;
struct PreferencesResponse;
struct PackResponse;
struct PackUpdateRequest;
struct TubeOverlayRequest;
struct RawEngineReply;
struct MachineConfig;
struct GenerateGCodeIRTraceResponse;
struct ImportControllerXMLRequest;
struct ImportControllerXMLResponse;
struct LintGCodeResponse;
struct AuthConfigResponse;
struct OAuthURLResponse;
struct AuthSessionResponse;
struct AuthMeResponse;
struct SmartCAMScopeQuery;
struct ParametricGenerateResponse;

class VexoClient {
 public:
  // The shared client: a new HTTP client with the 60 s time-out and a new
  // single-flight group. `base_url` has no trailing slash.
  static VexoClient New(std::string base_url, std::string engine_token, std::string build_date = {});

  std::string BaseURL;
  std::shared_ptr<const HTTPTransport> HTTPClient;  // shared by all copies
  std::string EngineToken;     // secret: never log it
  std::string SessionToken;    // the caller's sign-in token; empty in the shared client
  std::string GuestSessionID;  // empty in the shared client
  std::string ClientIP;        // empty in the shared client
  std::string BuildDate;
  HydratorFunc Hydrator;       // installed once by the application services
  std::shared_ptr<HydrateGroup> hydrateGroup;  // shared by all copies
  vexoapi::GRPCBackend* grpc_backend = nullptr;  // not owned; set by start-up when the engine speaks gRPC

  // The bound on one engine call: the HTTP client's time-out, which also
  // bounds every gRPC call whose context brings no deadline of its own.
  std::chrono::milliseconds CallTimeout() const;

  // A per-request copy carrying the caller's identity; it shares the HTTP
  // client, hydrator, single-flight group and gRPC backend.
  VexoClient WithAuth(std::string session_token, std::string guest_session_id, std::string client_ip) const;

  // Sets the identity headers on an outgoing engine request. Identity headers
  // already on the request are removed first, so that nothing a browser sent
  // is passed on under this client's name.
  void ApplyAuthHeaders(HTTPRequest& req) const;
  void ApplyAuthHeaders(std::string_view method, std::string_view escaped_path, HTTPHeaders& headers) const;

  // GET / POST on a background context, through the request executor.
  base::Result<HTTPResponse> get(const std::string& url) const;
  base::Result<HTTPResponse> post(const std::string& url, const std::string& content_type,
                                  std::optional<std::string> body) const;

  // The request executor: identity headers, then on a not-cached 410 for a
  // session one hydration and one replay.
  base::Result<HTTPResponse> doWithAutoHydrate(HTTPRequest req) const;

  // Hydrates `session_id` through Hydrator, one hydration per id at a time
  // across all copies, under its own 45 s deadline and not cancelled with ctx.
  base::Status HydrateOnce(const base::Ctx& ctx, std::string_view session_id) const;

  // The gRPC road: operations with a gRPC twin take it whenever a backend is
  // attached.
  bool IsGRPC() const { return grpc_backend != nullptr; }
  vexoapi::GRPCBackend* GRPCBackend() const { return grpc_backend; }
  // The gRPC ping when a backend is attached, else the HTTP ping with this
  // client's time-out, base URL and token.
  base::Status Ping(const base::Ctx& ctx) const;
  // The engine's identity over gRPC, else its HTTP /health (1.5 s bound).
  base::Result<EngineHealth> ProbeEngineHealth(const base::Ctx& ctx) const;

  // Sessions as a whole (client_sessions.cpp over HTTP, grpc_sessions.cpp
  // over gRPC). The HTTP forms send the id as given; the gRPC ones trim it.
  base::Result<ProcessResponse> CreateProcessWithRequest(const ProcessCreateRequest& req) const;
  base::Result<ProcessResponse> CreateProcess(const std::string& file_id, bool generate_gcode,
                                              const SettingsMap* settings = nullptr) const;
  base::Result<ProcessResponse> CreateProcessAsync(const std::string& file_id, bool generate_gcode,
                                                   const SettingsMap* settings = nullptr) const;
  base::Result<ProcessStatusResponse> GetProcessStatus(const std::string& process_id) const;
  base::Result<SessionDetailResponse> GetProcessDetail(const std::string& process_id) const;
  base::Result<SessionDetailResponse> GetProcessDetailWithoutPreview(const std::string& process_id) const;
  base::Result<SessionDetailResponse> getProcessDetail(const std::string& process_id, bool include_preview) const;
  // Always over HTTP.
  base::Result<SettingsResponse> GetSettings() const;
  // The engine's answer bytes, unparsed.
  base::Result<std::string> UpdateSettings(const std::string& process_id,
                                           const std::optional<SettingsMap>& settings) const;
  base::Result<std::string> UpdateSessionSettings(const base::Ctx& ctx, const std::string& process_id,
                                                  const std::optional<SettingsMap>& settings) const;
  base::Result<std::string> GetProcessCADBytes(const std::string& process_id) const;
  // The engine's snapshot of a session (valid JSON), and its way back.
  base::Result<std::string> GetSessionSnapshot(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<std::string> SnapshotSession(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<SessionDetailResponse> HydrateSession(const base::Ctx& ctx, const std::string& snapshot) const;
  // A session already gone counts as success.
  base::Status DeleteEngineSession(const base::Ctx& ctx, const std::string& process_id) const;
  // Over gRPC an unknown session gives false without error.
  base::Result<bool> EvictSession(const base::Ctx& ctx, const std::string& process_id) const;
  // Blocks until processing ends; the last status seen.
  base::Result<ProcessStatusResponse> WaitProcess(const base::Ctx& ctx, const std::string& process_id) const;

  // gRPC only. The handler's error ends the stream and is the result.
  using SessionEventHandler = std::function<base::Status(const spindrake::v1::StreamSessionEventsResponse&)>;
  base::Status StreamSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                   const SessionEventHandler& handler) const;
  // The same with each event as a record, for callers that keep the
  // generated protocol types out of their files.
  using SessionEventRecordHandler = std::function<base::Status(const SessionEvent&)>;
  base::Status WatchSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                  const SessionEventRecordHandler& handler) const;
  base::Result<spindrake::v1::GetSessionCadBytesResponse> GetSessionCADBytes(const base::Ctx& ctx,
                                                                             const std::string& process_id) const;
  base::Result<bool> CancelJob(const base::Ctx& ctx, const std::string& job_id,
                               const std::string& session_id) const;
  base::Result<ProcessResponse> grpcCreateProcess(const base::Ctx& ctx, const ProcessCreateRequest& req) const;
  base::Result<ProcessStatusResponse> grpcGetProcessStatus(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<SessionDetailResponse> grpcGetProcessDetail(const base::Ctx& ctx, const std::string& process_id,
                                                           bool include_preview) const;
  base::Result<std::string> grpcGetProcessCADBytes(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<std::string> grpcGetSessionSnapshot(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<SessionDetailResponse> grpcHydrateSession(const base::Ctx& ctx, const std::string& snapshot) const;
  base::Result<std::string> grpcUpdateSettings(const base::Ctx& ctx, const std::string& process_id,
                                               const std::optional<SettingsMap>& settings) const;
  base::Result<SessionDetailResponse> grpcSetSessionMachine(const base::Ctx& ctx, const std::string& process_id,
                                                            const std::string& machine_id,
                                                            const MachineConfig* profile) const;

  // The engine service over gRPC (client_engine.cpp); failures are mapped
  // APIErrors. The ping checks health, then the identity: a rejected
  // identity call is ErrEngineAuthRejected, no backend ErrEngineUnreachable.
  base::Status grpcPing(const base::Ctx& ctx) const;
  base::Result<spindrake::v1::GetEngineInfoResponse> GetEngineInfo(const base::Ctx& ctx) const;
  // An empty list sends nothing.
  base::Status grpcReportUIErrors(const base::Ctx& ctx, const std::vector<UIErrorEvent>& events) const;
  // A limit of 0 and blank level or cursor are not sent.
  base::Result<DiagnosticLogsRaw> GetDiagnosticLogsRaw(const base::Ctx& ctx, std::uint32_t limit,
                                                       std::string_view min_level, std::string_view cursor) const;
  // One file, "spin-drake-engine-diagnostics.json", holding the engine's log JSON.
  base::Result<DiagnosticLogsResponse> grpcGetDiagnosticLogs(const base::Ctx& ctx) const;
  // The engine's metrics_json as it came.
  base::Result<std::string> grpcGetMetrics(const base::Ctx& ctx) const;

  // Sends `request` (when given) as protocol JSON and, on one of the
  // success statuses, fills `reply` (when given) from the answer. Another
  // status gives the engine's APIError and leaves `reply` untouched.
  base::Status doProtoJSON(const std::string& method, const std::string& url,
                           const google::protobuf::Message* request, google::protobuf::Message* reply,
                           std::initializer_list<int> success_statuses) const;

  // The engine's copy of the user preferences (client_preferences.cpp). The
  // application keeps preferences in the shop configuration instead.
  base::Result<PreferencesResponse> GetUserPreferences() const;
  // A JSON null patch sends "{}".
  base::Result<PreferencesResponse> UpdateUserPreferences(const base::Json& patch) const;
  base::Result<PreferencesResponse> ResetUserPreferences() const;

  // Profile, feature and bend edits of a session (client_features.cpp).
  // Patches are sent unchanged; ids are escaped as one path segment.
  base::Result<SolidDetail> UpdateProfile(const std::string& process_id, const std::string& solid_id,
                                          const std::string& profile) const;
  base::Result<FeatureUpdateResponse> UpdateFeature(const std::string& process_id, const std::string& feature_id,
                                                    const std::map<std::string, base::Json>& patch) const;
  base::Result<BatchFeatureUpdateResponse> BatchUpdateFeatures(const std::string& process_id,
                                                               const std::map<std::string, base::Json>& patch) const;
  base::Result<BendUpdateResponse> UpdateBend(const std::string& process_id, std::int64_t bend_index,
                                              const std::map<std::string, base::Json>& patch) const;
  base::Result<SessionDetailResponse> UpdateBendMode(const std::string& process_id,
                                                     const BendModeUpdateRequest& req) const;

  // The engine's bender dies (client_bender_dies.cpp).
  base::Result<BenderDieListResponse> ListBenderDies() const;
  base::Result<BenderDieSingleResponse> CreateBenderDie(const BenderDieUpsertRequest& req) const;
  base::Result<BenderDieSingleResponse> UpdateBenderDie(const std::string& die_id,
                                                        const BenderDieUpsertRequest& req) const;
  base::Result<BenderDieDeleteResponse> DeleteBenderDie(const std::string& die_id) const;

  // G-code (client_gcode.cpp). Generation runs on the caller's context, so
  // cancelling it ends the call; only the first solid id counts.
  base::Result<GenerateGCodeResponse> GenerateGCode(const std::string& process_id, bool pack_mode,
                                                    const std::vector<std::string>& solid_id = {}) const;
  base::Result<GenerateGCodeResponse> GenerateGCodeWithContext(const base::Ctx& ctx, const std::string& process_id,
                                                               bool pack_mode,
                                                               const std::vector<std::string>& solid_id = {}) const;
  base::Result<GenerateGCodeResponse> GenerateGCodeWithOptions(const base::Ctx& ctx, const std::string& process_id,
                                                               const GenerateGCodeOptions& opts) const;
  base::Result<GCodeRecordDetail> GetGCodeRecord(const std::string& gcode_id) const;
  base::Result<std::string> GetGCodeRaw(const std::string& gcode_id) const;
  base::Result<ExtractRemnantPhotoResponse> ExtractRemnantFromPhoto(const ExtractRemnantPhotoRequest& req) const;

  // The engine's post-processor endpoints (client_postprocessors.cpp). Ids
  // are trimmed; a blank one is refused before any request.
  base::Result<PostProcessorListResponse> ListPostProcessors() const;
  base::Result<PostProcessorRecord> GetPostProcessor(const std::string& id) const;
  base::Result<PostProcessorRecord> CreatePostProcessor(const std::string& source, const std::string& id) const;
  base::Result<PostProcessorRecord> UpdatePostProcessor(const std::string& id, const std::string& source,
                                                        const std::string& body_id) const;
  // The engine's answer, or {"deleted": true, "id": <id>} when it sent none.
  base::Result<NullableMap<base::Json>> DeletePostProcessor(const std::string& id, bool force) const;

  // The engine's check of a Lua script, with preview programs
  // (client_postprocessor_validate.cpp).
  base::Result<PostProcessorValidateResponse> ValidatePostProcessor(const std::string& source,
                                                                    const std::string& units) const;
  // Metrics of each item, in order; an empty list asks nothing
  // (client_stock.cpp).
  base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
      const std::vector<StockMetricsRequestItem>& items) const;

  // The nesting pack (client_pack.cpp). The stick index is sent as given,
  // negative too. The engine's refusal is a plain error
  // "<operation> error (<status>): <body>", not an APIError.
  base::Result<PackResponse> GetPack(const std::string& process_id, std::int64_t stick_index) const;
  base::Result<PackResponse> UpdatePack(const std::string& process_id, std::int64_t stick_index,
                                        const PackUpdateRequest& update) const;
  // An empty solid id sends {}; the id is not trimmed.
  base::Result<PackResponse> SelectMatchingPack(const std::string& process_id, const std::string& solid_id,
                                                std::int64_t stick_index) const;
  base::Result<PackResponse> ClearPack(const std::string& process_id, std::int64_t stick_index) const;

  // Tube wrap and overlays (client_tube.cpp), on the caller's context. The
  // wrap request is forwarded unread; absent, {} is sent.
  base::Result<SessionDetailResponse> WrapSessionToTube(const base::Ctx& ctx, const std::string& process_id,
                                                        const NullableMap<base::Json>& wrap_request) const;
  base::Result<SessionDetailResponse> ApplyTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                       const TubeOverlayRequest& overlay) const;
  // A blank solid id clears the overlays of every solid.
  base::Result<SessionDetailResponse> ClearTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                       const std::string& solid_id) const;

  // Scaling, machines and stored files (client_machine.cpp). The raw-reply
  // calls return the engine's body and status also on failure.
  RawEngineReply ScalePart(const std::string& process_id, const std::string& solid_id, bool apply_to_all,
                           double scale_factor) const;
  base::Result<SessionDetailResponse> ScalePartDetail(const std::string& process_id, const std::string& solid_id,
                                                      bool apply_to_all, double scale_factor) const;
  // Only "controller" and "head_id" of `raw_query` are passed on
  // (re-encoded); a blank content type sends "application/octet-stream".
  RawEngineReply ImportMachineProfile(const std::string& raw_query, const std::string& content_type,
                                      const std::string& file) const;
  // Controllers "mach3", "simcnc" and "flashcut" (any case, blanks
  // trimmed); the head id is sent for flashcut only.
  base::Result<std::map<std::string, base::Json>> ImportMachineXML(const base::Ctx& ctx,
                                                                    const std::string& controller,
                                                                    const std::string& xml,
                                                                    std::optional<std::int64_t> head_id) const;
  base::Result<std::string> GetFileBytes(const std::string& file_id) const;
  // Over HTTP without a profile only the machine id is sent; with one, its
  // protocol JSON snapshot travels as "machine_config". Over gRPC the
  // profile, or else the built-in default for the id, is sent.
  base::Result<SessionDetailResponse> SetSessionMachine(const std::string& process_id, const std::string& machine_id,
                                                        const MachineConfig* profile) const;

  // Sign-in through the engine, over HTTP only (client_auth.cpp). DevLogin
  // sends nothing unless the engine reports its development login enabled
  // (ErrDevLoginDisabled). Logout fails when the engine refuses it (401,
  // already signed out, counts as done).
  base::Result<AuthConfigResponse> GetAuthConfig() const;
  base::Result<OAuthURLResponse> GetOAuthURL(const std::string& provider, const std::string& redirect_uri) const;
  base::Result<AuthSessionResponse> ExchangeOAuthCode(const std::string& provider, const std::string& code,
                                                      const std::string& redirect_uri) const;
  base::Result<AuthSessionResponse> DevLogin(const std::string& email, const std::string& name) const;
  base::Result<AuthMeResponse> GetAuthMe() const;
  base::Status Logout() const;

  // Metrics, UI error reports and diagnostic logs (client_metrics.cpp); over
  // gRPC when a backend is attached. Metrics run on the caller's context.
  base::Result<std::string> GetMetrics(const base::Ctx& ctx) const;
  // An empty list sends nothing.
  base::Status ReportUIErrors(const std::vector<UIErrorEvent>& events) const;
  base::Result<DiagnosticLogsResponse> GetDiagnosticLogs() const;

  // Smart CAM (client_smartcam.cpp over HTTP, grpc_smartcam.cpp over gRPC).
  // Plans are JSON objects; patches and overrides pass through unread over
  // HTTP and are coerced into typed requests over gRPC.
  base::Result<SmartCAMPlan> GetSmartCAMPlan(const std::string& process_id, const SmartCAMScopeQuery& query) const;
  base::Result<SmartCAMPlan> PatchSmartCAMSettings(const std::string& process_id,
                                                   const NullableMap<base::Json>& patch) const;
  base::Result<SmartCAMPlan> ApplySmartCAMOverride(const std::string& process_id,
                                                   const NullableMap<base::Json>& override_map) const;
  base::Result<SmartCAMPlan> PostSmartCAMOverride(const std::string& process_id,
                                                  const NullableMap<base::Json>& override_map) const;
  base::Result<SmartCAMPlan> postSmartCAMAction(const std::string& process_id, const std::string& action,
                                                const NullableMap<base::Json>& payload) const;
  // gRPC only: the engine's plan bytes, trimmed, for the pass-through.
  base::Result<std::string> GetSmartCamPlanJSON(const base::Ctx& ctx, const std::string& process_id,
                                                std::optional<std::int64_t> stick_index,
                                                std::optional<std::int64_t> part_index, const std::string& solid_id,
                                                const std::string& mode) const;
  base::Result<std::string> PatchSmartCamSettingsJSON(const base::Ctx& ctx, const std::string& process_id,
                                                      const NullableMap<base::Json>& patch) const;
  base::Result<std::string> ApplySmartCamOverrideJSON(const base::Ctx& ctx, const std::string& process_id,
                                                      const NullableMap<base::Json>& override_map) const;
  base::Result<SmartCAMPlan> grpcGetSmartCamPlan(const base::Ctx& ctx, const std::string& process_id,
                                                 std::optional<std::int64_t> stick_index,
                                                 std::optional<std::int64_t> part_index, const std::string& solid_id,
                                                 const std::string& mode) const;
  base::Result<SmartCAMPlan> grpcPatchSmartCamSettings(const base::Ctx& ctx, const std::string& process_id,
                                                       const NullableMap<base::Json>& patch) const;
  base::Result<SmartCAMPlan> grpcApplySmartCamOverride(const base::Ctx& ctx, const std::string& process_id,
                                                       const NullableMap<base::Json>& override_map) const;

  // Parametric parts (client_parametric.cpp over HTTP, grpc_parametric.cpp
  // over gRPC): a session, a file, or the exported files as one ZIP. The
  // engine writes exports only into a fresh temporary folder of ours, which
  // is removed before the call returns. The gRPC road ends with ctx; the
  // HTTP road, as every HTTP call, is bounded by the client's time-out.
  base::Result<ParametricGenerateResponse> GenerateParametric(const std::string& body) const;
  base::Result<ParametricGenerateResponse> GenerateParametric(const base::Ctx& ctx, const std::string& body) const;
  base::Result<ParametricGenerateResponse> grpcGenerateParametric(const base::Ctx& ctx, const std::string& body) const;
  // Feature service over gRPC (grpc_features.cpp): replies cut to the record
  // the HTTP twin returns. Patches are read, never changed.
  base::Result<SessionDetailResponse> UpdateProfileDetailed(const base::Ctx& ctx,
                                                            const spindrake::v1::UpdateProfileRequest* request) const;
  base::Result<SolidDetail> grpcUpdateProfile(const base::Ctx& ctx, const std::string& process_id,
                                              const std::string& solid_id, const std::string& profile) const;
  base::Result<FeatureUpdateResponse> grpcUpdateFeature(const base::Ctx& ctx, const std::string& process_id,
                                                        const std::string& feature_id,
                                                        const std::map<std::string, base::Json>& patch) const;
  base::Result<BatchFeatureUpdateResponse> grpcBatchUpdateFeatures(
      const base::Ctx& ctx, const std::string& process_id, const std::map<std::string, base::Json>& patch) const;
  // The detail bytes with status 200; on failure the APIError's status (400
  // for a blank id, 500 when the error has none).
  RawEngineReply grpcScalePart(const base::Ctx& ctx, const std::string& process_id, const std::string& solid_id,
                               double scale_factor, bool apply_to_all) const;
  base::Result<BendUpdateResponse> grpcUpdateBend(const base::Ctx& ctx, const std::string& process_id,
                                                  std::int64_t bend_index,
                                                  const std::map<std::string, base::Json>& patch) const;
  base::Result<SessionDetailResponse> grpcUpdateBendMode(const base::Ctx& ctx, const std::string& process_id,
                                                         const BendModeUpdateRequest& req) const;
  base::Result<SessionDetailResponse> grpcWrapSessionToTube(const base::Ctx& ctx, const std::string& process_id,
                                                            const NullableMap<base::Json>& wrap_request) const;
  base::Result<SessionDetailResponse> grpcApplyTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                           const TubeOverlayRequest& overlay) const;
  base::Result<SessionDetailResponse> grpcClearTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                           const std::string& solid_id,
                                                           const std::string& overlay_id) const;
  // Without a backend only a blank overlay id can be served (HTTP clears
  // every overlay of the solid); a named overlay is refused there.
  base::Result<SessionDetailResponse> ClearTubeOverlayByID(const base::Ctx& ctx, const std::string& process_id,
                                                           const std::string& solid_id,
                                                           const std::string& overlay_id) const;

  // G-code and geometry services over gRPC (grpc_gcode.cpp, grpc_geometry.cpp).
  base::Result<GenerateGCodeResponse> grpcGenerateGCodeWithOptions(const base::Ctx& ctx, const std::string& process_id,
                                                                   const GenerateGCodeOptions& opts) const;
  base::Result<GenerateGCodeIRTraceResponse> GenerateGCodeWithIrTrace(const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const GenerateGCodeOptions& opts) const;
  base::Result<GCodeRecordDetail> grpcGetGCodeRecord(const base::Ctx& ctx, const std::string& gcode_id,
                                                     bool include_files) const;
  // The record's program, else the first file that holds one; a record with
  // no program text at all is an error.
  base::Result<std::string> grpcGetGCodeRaw(const base::Ctx& ctx, const std::string& gcode_id) const;
  base::Result<PostProcessorValidateResponse> grpcValidatePostProcessor(const base::Ctx& ctx,
                                                                        const std::string& source,
                                                                        const std::string& units) const;
  base::Result<ImportControllerXMLResponse> ImportControllerXML(const base::Ctx& ctx,
                                                                const ImportControllerXMLRequest& req) const;
  base::Result<LintGCodeResponse> LintGCode(const base::Ctx& ctx, const std::string& dialect,
                                            const std::string& gcode, const std::string& config_json) const;
  base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetricsWithContext(
      const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const;
  base::Result<std::vector<StockGeometryTelemetry>> grpcEvaluateStockMetrics(
      const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const;
  // Refuses (400) bad dimensions, pixel text whose size is not width x
  // height, and hand-picked corners, which this road cannot carry.
  base::Result<ExtractRemnantPhotoResponse> grpcExtractRemnantFromPhoto(const base::Ctx& ctx,
                                                                        const ExtractRemnantPhotoRequest& req) const;

  // Pack service over gRPC (grpc_pack.cpp): the engine's pack JSON trimmed,
  // or decoded. A negative stick index is not sent.
  base::Result<std::string> GetPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                        std::int64_t stick_index) const;
  base::Result<std::string> UpdatePackJSON(const base::Ctx& ctx, const std::string& process_id,
                                           std::int64_t stick_index, PackUpdateRequest update) const;
  base::Result<std::string> SelectMatchingPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                                   const std::string& solid_id, std::int64_t stick_index) const;
  base::Result<std::string> ClearPackJSON(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<PackResponse> grpcGetPack(const base::Ctx& ctx, const std::string& process_id,
                                         std::int64_t stick_index) const;
  base::Result<PackResponse> grpcUpdatePack(const base::Ctx& ctx, const std::string& process_id,
                                            std::int64_t stick_index, PackUpdateRequest update) const;
  base::Result<PackResponse> grpcSelectMatchingPack(const base::Ctx& ctx, const std::string& process_id,
                                                    const std::string& solid_id, std::int64_t stick_index) const;
  base::Result<PackResponse> grpcClearPack(const base::Ctx& ctx, const std::string& process_id) const;
};

// Ping on a missing client fails with ErrEngineUnreachable.
base::Status Ping(const VexoClient* client, const base::Ctx& ctx);

// Stock metrics asked of a client that may be absent (an empty list needs none).
base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
    const VexoClient* client, const std::vector<StockMetricsRequestItem>& items);

}  // namespace spindrake::vexoapi
