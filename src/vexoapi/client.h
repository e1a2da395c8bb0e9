#pragma once

// The engine client. Operations are methods of VexoClient. Those the engine
// offers on both roads go through the client's EngineTransport; over HTTP
// they build requests with get/post or NewRequest and send them through
// doWithAutoHydrate.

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
#include "vexoapi/detail_cache.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/engine_transport.h"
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
  // The shared client: a new HTTP client with the 60 s time-out, a new
  // single-flight group and the HTTP road. `base_url` has no trailing slash.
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
  // Decoded session details by their exact reply; shared by all copies,
  // null for no reuse.
  std::shared_ptr<SessionDetailCache> detailCache;

  // Puts the client on the gRPC road over `backend` (not owned; start-up
  // keeps it for the engine's life), or back on HTTP for null. Done once,
  // before copies are made; copies share the road.
  void AttachGRPC(vexoapi::GRPCBackend* backend);
  const EngineTransport& Transport() const { return *transport_; }
  // Whether the road is gRPC, for callers that offer what only that road
  // has (the event stream, the typed pass-through).
  bool IsGRPC() const { return transport_->Backend() != nullptr; }
  vexoapi::GRPCBackend* GRPCBackend() const { return transport_->Backend(); }

  // The bound on one engine call: the HTTP client's time-out, which also
  // bounds every gRPC call whose context brings no deadline of its own.
  std::chrono::milliseconds CallTimeout() const;

  // A per-request copy carrying the caller's identity; it shares the HTTP
  // client, hydrator, single-flight group and road.
  VexoClient WithAuth(std::string session_token, std::string guest_session_id, std::string client_ip) const;

  // Sets the identity headers on an outgoing engine request. Identity headers
  // already on the request are removed first, so that nothing a browser sent
  // is passed on under this client's name.
  void ApplyAuthHeaders(HTTPRequest& req) const;
  void ApplyAuthHeaders(std::string_view method, std::string_view escaped_path, HTTPHeaders& headers) const;

  // GET / POST through the request executor.
  base::Result<HTTPResponse> get(const base::Ctx& ctx, const std::string& url) const;
  base::Result<HTTPResponse> post(const base::Ctx& ctx, const std::string& url, const std::string& content_type,
                                  std::optional<std::string> body) const;

  // The request executor: identity headers, then on a not-cached 410 for a
  // session one hydration and one replay.
  base::Result<HTTPResponse> doWithAutoHydrate(HTTPRequest req) const;

  // Hydrates `session_id` through Hydrator, one hydration per id at a time
  // across all copies, under its own 45 s deadline and not cancelled with ctx.
  base::Status HydrateOnce(const base::Ctx& ctx, std::string_view session_id) const;

  // Every operation runs on the caller's context: when it ends, the engine
  // call ends with it. Operations that exist on both roads go through the
  // transport (client_operations.cpp); the HTTP forms live in
  // client_<area>.cpp, the gRPC forms in grpc_<area>.cpp.

  // The gRPC ping (health, then identity: a rejected identity call is
  // ErrEngineAuthRejected), else the HTTP ping with this client's time-out,
  // base URL and token.
  base::Status Ping(const base::Ctx& ctx) const;
  // The engine's identity over gRPC, else its HTTP /health (1.5 s bound).
  base::Result<EngineHealth> ProbeEngineHealth(const base::Ctx& ctx) const;

  // Sessions as a whole. The HTTP forms send the id as given; the gRPC ones
  // trim it.
  base::Result<ProcessResponse> CreateProcessWithRequest(const base::Ctx& ctx, const ProcessCreateRequest& req) const;
  base::Result<ProcessResponse> CreateProcess(const base::Ctx& ctx, const std::string& file_id, bool generate_gcode,
                                              const SettingsMap* settings = nullptr) const;
  base::Result<ProcessResponse> CreateProcessAsync(const base::Ctx& ctx, const std::string& file_id,
                                                   bool generate_gcode, const SettingsMap* settings = nullptr) const;
  base::Result<ProcessStatusResponse> GetProcessStatus(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<SessionDetailResponse> GetProcessDetail(const base::Ctx& ctx, const std::string& process_id) const;
  base::Result<SessionDetailResponse> GetProcessDetailWithoutPreview(const base::Ctx& ctx,
                                                                     const std::string& process_id) const;
  base::Result<SessionDetailResponse> getProcessDetail(const base::Ctx& ctx, const std::string& process_id,
                                                       bool include_preview) const;
  // The same without a copy: the decoded detail is shared with the detail
  // cache, and is the same object while the engine's reply is unchanged.
  base::Result<SharedSessionDetail> getSharedProcessDetail(const base::Ctx& ctx, const std::string& process_id,
                                                           bool include_preview) const;
  // Decodes a session detail reply of this client's road through the
  // detail cache (for the transports).
  base::Result<SharedSessionDetail> decodeSessionDetail(std::string_view process_id, bool include_preview,
                                                        std::string bytes,
                                                        const SessionDetailCache::Decoder& decode) const;
  // Always over HTTP.
  base::Result<SettingsResponse> GetSettings(const base::Ctx& ctx) const;
  // The engine's answer bytes, unparsed.
  base::Result<std::string> UpdateSettings(const base::Ctx& ctx, const std::string& process_id,
                                           const std::optional<SettingsMap>& settings) const;
  base::Result<std::string> GetProcessCADBytes(const base::Ctx& ctx, const std::string& process_id) const;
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
  using SessionEventHandler = EngineTransport::SessionEventHandler;
  base::Status StreamSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                   const SessionEventHandler& handler) const;
  // The same with each event as a record, for callers that keep the
  // generated protocol types out of their files.
  using SessionEventRecordHandler = std::function<base::Status(const SessionEvent&)>;
  base::Status WatchSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                  const SessionEventRecordHandler& handler) const;
  // HTTP: the engine's own event stream of the session, relayed as it
  // comes, line by line (each with its line break; `endsEvent` for the
  // blank line that ends an event; a last unended piece without one). False
  // from `emit` ends the relay. True when the engine answered 200 (the relay
  // then ended with its stream), false when it did not stream.
  using EventTextSink = std::function<bool(const std::string& text, bool endsEvent)>;
  bool RelaySessionEventStream(const base::Ctx& ctx, const std::string& process_id, const EventTextSink& emit) const;
  base::Result<spindrake::v1::GetSessionCadBytesResponse> GetSessionCADBytes(const base::Ctx& ctx,
                                                                             const std::string& process_id) const;
  base::Result<bool> CancelJob(const base::Ctx& ctx, const std::string& job_id,
                               const std::string& session_id) const;

  // The engine service (client_engine.cpp over gRPC, client_metrics.cpp over
  // HTTP); failures are mapped APIErrors. gRPC only: the identity and the
  // raw log page (a limit of 0 and blank level or cursor are not sent).
  base::Result<spindrake::v1::GetEngineInfoResponse> GetEngineInfo(const base::Ctx& ctx) const;
  base::Result<DiagnosticLogsRaw> GetDiagnosticLogsRaw(const base::Ctx& ctx, std::uint32_t limit,
                                                       std::string_view min_level, std::string_view cursor) const;
  // The engine's metrics document as it came.
  base::Result<std::string> GetMetrics(const base::Ctx& ctx) const;
  // An empty list sends nothing.
  base::Status ReportUIErrors(const base::Ctx& ctx, const std::vector<UIErrorEvent>& events) const;
  // Over gRPC one file, "spin-drake-engine-diagnostics.json", holding the
  // engine's log JSON.
  base::Result<DiagnosticLogsResponse> GetDiagnosticLogs(const base::Ctx& ctx) const;

  // Sends `request` (when given) as protocol JSON and, on one of the
  // success statuses, fills `reply` (when given) from the answer. Another
  // status gives the engine's APIError and leaves `reply` untouched.
  base::Status doProtoJSON(const base::Ctx& ctx, const std::string& method, const std::string& url,
                           const google::protobuf::Message* request, google::protobuf::Message* reply,
                           std::initializer_list<int> success_statuses) const;

  // The engine's copy of the user preferences, over HTTP (client_preferences.cpp).
  // The application keeps preferences in the shop configuration instead.
  base::Result<PreferencesResponse> GetUserPreferences(const base::Ctx& ctx) const;
  // A JSON null patch sends "{}".
  base::Result<PreferencesResponse> UpdateUserPreferences(const base::Ctx& ctx, const base::Json& patch) const;
  base::Result<PreferencesResponse> ResetUserPreferences(const base::Ctx& ctx) const;

  // Profile, feature and bend edits of a session (client_features.cpp,
  // grpc_features.cpp). Patches are sent unchanged; over HTTP ids are
  // escaped as one path segment. Over gRPC replies are cut to the record the
  // HTTP reply carries.
  base::Result<SolidDetail> UpdateProfile(const base::Ctx& ctx, const std::string& process_id,
                                          const std::string& solid_id, const std::string& profile) const;
  // gRPC only: the whole request message, the whole session back.
  base::Result<SessionDetailResponse> UpdateProfileDetailed(const base::Ctx& ctx,
                                                            const spindrake::v1::UpdateProfileRequest* request) const;
  base::Result<FeatureUpdateResponse> UpdateFeature(const base::Ctx& ctx, const std::string& process_id,
                                                    const std::string& feature_id,
                                                    const std::map<std::string, base::Json>& patch) const;
  base::Result<BatchFeatureUpdateResponse> BatchUpdateFeatures(const base::Ctx& ctx, const std::string& process_id,
                                                               const std::map<std::string, base::Json>& patch) const;
  base::Result<BendUpdateResponse> UpdateBend(const base::Ctx& ctx, const std::string& process_id,
                                              std::int64_t bend_index,
                                              const std::map<std::string, base::Json>& patch) const;
  base::Result<SessionDetailResponse> UpdateBendMode(const base::Ctx& ctx, const std::string& process_id,
                                                     const BendModeUpdateRequest& req) const;

  // The engine's bender dies, over HTTP (client_bender_dies.cpp).
  base::Result<BenderDieListResponse> ListBenderDies(const base::Ctx& ctx) const;
  base::Result<BenderDieSingleResponse> CreateBenderDie(const base::Ctx& ctx, const BenderDieUpsertRequest& req) const;
  base::Result<BenderDieSingleResponse> UpdateBenderDie(const base::Ctx& ctx, const std::string& die_id,
                                                        const BenderDieUpsertRequest& req) const;
  base::Result<BenderDieDeleteResponse> DeleteBenderDie(const base::Ctx& ctx, const std::string& die_id) const;

  // G-code (client_gcode.cpp, grpc_gcode.cpp). Only the first solid id
  // counts.
  base::Result<GenerateGCodeResponse> GenerateGCode(const base::Ctx& ctx, const std::string& process_id, bool pack_mode,
                                                    const std::vector<std::string>& solid_id = {}) const;
  base::Result<GenerateGCodeResponse> GenerateGCodeWithOptions(const base::Ctx& ctx, const std::string& process_id,
                                                               const GenerateGCodeOptions& opts) const;
  // gRPC only.
  base::Result<GenerateGCodeIRTraceResponse> GenerateGCodeWithIrTrace(const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const GenerateGCodeOptions& opts) const;
  base::Result<GCodeRecordDetail> GetGCodeRecord(const base::Ctx& ctx, const std::string& gcode_id) const;
  // Over gRPC the record's program, else the first file that holds one; a
  // record with no program text at all is an error.
  base::Result<std::string> GetGCodeRaw(const base::Ctx& ctx, const std::string& gcode_id) const;
  // Over gRPC refuses (400) bad dimensions, pixel text whose size is not
  // width x height, and hand-picked corners, which that road cannot carry.
  base::Result<ExtractRemnantPhotoResponse> ExtractRemnantFromPhoto(const base::Ctx& ctx,
                                                                    const ExtractRemnantPhotoRequest& req) const;
  // gRPC only.
  base::Result<ImportControllerXMLResponse> ImportControllerXML(const base::Ctx& ctx,
                                                                const ImportControllerXMLRequest& req) const;
  base::Result<LintGCodeResponse> LintGCode(const base::Ctx& ctx, const std::string& dialect, const std::string& gcode,
                                            const std::string& config_json) const;

  // The engine's post-processor endpoints, over HTTP (client_postprocessors.cpp).
  // Ids are trimmed; a blank one is refused before any request.
  base::Result<PostProcessorListResponse> ListPostProcessors(const base::Ctx& ctx) const;
  base::Result<PostProcessorRecord> GetPostProcessor(const base::Ctx& ctx, const std::string& id) const;
  base::Result<PostProcessorRecord> CreatePostProcessor(const base::Ctx& ctx, const std::string& source,
                                                        const std::string& id) const;
  base::Result<PostProcessorRecord> UpdatePostProcessor(const base::Ctx& ctx, const std::string& id,
                                                        const std::string& source, const std::string& body_id) const;
  // The engine's answer, or {"deleted": true, "id": <id>} when it sent none.
  base::Result<NullableMap<base::Json>> DeletePostProcessor(const base::Ctx& ctx, const std::string& id,
                                                            bool force) const;

  // The engine's check of a Lua script, with preview programs
  // (client_postprocessor_validate.cpp, grpc_gcode.cpp).
  base::Result<PostProcessorValidateResponse> ValidatePostProcessor(const base::Ctx& ctx, const std::string& source,
                                                                    const std::string& units) const;
  // Metrics of each item, in order; an empty list asks nothing
  // (client_stock.cpp, grpc_geometry.cpp).
  base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
      const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const;

  // The nesting pack (client_pack.cpp, grpc_pack.cpp). Over HTTP the stick
  // index is sent as given, negative too, and the engine's refusal is a
  // plain error "<operation> error (<status>): <body>", not an APIError;
  // over gRPC a negative index is not sent and clearing drops it.
  // The same without a copy: on the gRPC road shared with the reply cache,
  // and the same object while the engine's reply is unchanged.
  base::Result<SharedPack> getSharedPack(const base::Ctx& ctx, const std::string& process_id,
                                         std::int64_t stick_index) const;
  base::Result<PackResponse> GetPack(const base::Ctx& ctx, const std::string& process_id,
                                     std::int64_t stick_index) const;
  base::Result<PackResponse> UpdatePack(const base::Ctx& ctx, const std::string& process_id, std::int64_t stick_index,
                                        const PackUpdateRequest& update) const;
  // An empty solid id sends {}; the id is not trimmed.
  base::Result<PackResponse> SelectMatchingPack(const base::Ctx& ctx, const std::string& process_id,
                                                const std::string& solid_id, std::int64_t stick_index) const;
  base::Result<PackResponse> ClearPack(const base::Ctx& ctx, const std::string& process_id,
                                       std::int64_t stick_index) const;
  // gRPC only: the engine's pack JSON, trimmed.
  base::Result<std::string> GetPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                        std::int64_t stick_index) const;
  base::Result<std::string> UpdatePackJSON(const base::Ctx& ctx, const std::string& process_id,
                                           std::int64_t stick_index, const PackUpdateRequest& update) const;
  base::Result<std::string> SelectMatchingPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                                   const std::string& solid_id, std::int64_t stick_index) const;
  base::Result<std::string> ClearPackJSON(const base::Ctx& ctx, const std::string& process_id) const;

  // Tube wrap and overlays (client_tube.cpp, grpc_features.cpp). The wrap
  // request is forwarded unread; absent, {} is sent.
  base::Result<SessionDetailResponse> WrapSessionToTube(const base::Ctx& ctx, const std::string& process_id,
                                                        const NullableMap<base::Json>& wrap_request) const;
  base::Result<SessionDetailResponse> ApplyTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                       const TubeOverlayRequest& overlay) const;
  // A blank solid id clears the overlays of every solid.
  base::Result<SessionDetailResponse> ClearTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                       const std::string& solid_id) const;
  // Over HTTP only a blank overlay id can be served (that road clears every
  // overlay of the solid); a named overlay is refused there.
  base::Result<SessionDetailResponse> ClearTubeOverlayByID(const base::Ctx& ctx, const std::string& process_id,
                                                           const std::string& solid_id,
                                                           const std::string& overlay_id) const;

  // Scaling, machines and stored files (client_machine.cpp). The raw-reply
  // calls return the engine's body and status also on failure (over gRPC
  // the detail bytes with status 200; on failure the APIError's status, 400
  // for a blank id, 500 when the error has none).
  RawEngineReply ScalePart(const base::Ctx& ctx, const std::string& process_id, const std::string& solid_id,
                           bool apply_to_all, double scale_factor) const;
  base::Result<SessionDetailResponse> ScalePartDetail(const base::Ctx& ctx, const std::string& process_id,
                                                      const std::string& solid_id, bool apply_to_all,
                                                      double scale_factor) const;
  // Over HTTP only. Only "controller" and "head_id" of `raw_query` are
  // passed on (re-encoded); a blank content type sends
  // "application/octet-stream".
  RawEngineReply ImportMachineProfile(const base::Ctx& ctx, const std::string& raw_query,
                                      const std::string& content_type, const std::string& file) const;
  // Controllers "mach3", "simcnc" and "flashcut" (any case, blanks
  // trimmed); the head id is sent for flashcut only.
  base::Result<std::map<std::string, base::Json>> ImportMachineXML(const base::Ctx& ctx,
                                                                    const std::string& controller,
                                                                    const std::string& xml,
                                                                    std::optional<std::int64_t> head_id) const;
  base::Result<std::string> GetFileBytes(const base::Ctx& ctx, const std::string& file_id) const;
  // Over HTTP without a profile only the machine id is sent; with one, its
  // protocol JSON snapshot travels as "machine_config". Over gRPC the
  // profile, or else the built-in default for the id, is sent.
  base::Result<SessionDetailResponse> SetSessionMachine(const base::Ctx& ctx, const std::string& process_id,
                                                        const std::string& machine_id,
                                                        const MachineConfig* profile) const;

  // Sign-in through the engine, over HTTP only (client_auth.cpp). DevLogin
  // sends nothing unless the engine reports its development login enabled
  // (ErrDevLoginDisabled). Logout fails when the engine refuses it (401,
  // already signed out, counts as done).
  base::Result<AuthConfigResponse> GetAuthConfig(const base::Ctx& ctx) const;
  base::Result<OAuthURLResponse> GetOAuthURL(const base::Ctx& ctx, const std::string& provider,
                                             const std::string& redirect_uri) const;
  base::Result<AuthSessionResponse> ExchangeOAuthCode(const base::Ctx& ctx, const std::string& provider,
                                                      const std::string& code, const std::string& redirect_uri) const;
  base::Result<AuthSessionResponse> DevLogin(const base::Ctx& ctx, const std::string& email,
                                             const std::string& name) const;
  base::Result<AuthMeResponse> GetAuthMe(const base::Ctx& ctx) const;
  base::Status Logout(const base::Ctx& ctx) const;

  // Smart CAM (client_smartcam.cpp, grpc_smartcam.cpp). Plans are JSON
  // objects; patches and overrides pass through unread over HTTP and are
  // coerced into typed requests over gRPC.
  base::Result<SmartCAMPlan> GetSmartCAMPlan(const base::Ctx& ctx, const std::string& process_id,
                                             const SmartCAMScopeQuery& query) const;
  base::Result<SmartCAMPlan> PatchSmartCAMSettings(const base::Ctx& ctx, const std::string& process_id,
                                                   const NullableMap<base::Json>& patch) const;
  base::Result<SmartCAMPlan> ApplySmartCAMOverride(const base::Ctx& ctx, const std::string& process_id,
                                                   const NullableMap<base::Json>& override_map) const;
  base::Result<SmartCAMPlan> PostSmartCAMOverride(const base::Ctx& ctx, const std::string& process_id,
                                                  const NullableMap<base::Json>& override_map) const;
  // gRPC only: the engine's plan bytes, trimmed, for the pass-through.
  base::Result<std::string> GetSmartCamPlanJSON(const base::Ctx& ctx, const std::string& process_id,
                                                std::optional<std::int64_t> stick_index,
                                                std::optional<std::int64_t> part_index, const std::string& solid_id,
                                                const std::string& mode) const;
  base::Result<std::string> PatchSmartCamSettingsJSON(const base::Ctx& ctx, const std::string& process_id,
                                                      const NullableMap<base::Json>& patch) const;
  base::Result<std::string> ApplySmartCamOverrideJSON(const base::Ctx& ctx, const std::string& process_id,
                                                      const NullableMap<base::Json>& override_map) const;

  // Parametric parts (client_parametric.cpp, grpc_parametric.cpp): a
  // session, a file, or the exported files as one ZIP. The engine writes
  // exports only into a fresh temporary folder of ours, which is removed
  // before the call returns.
  base::Result<ParametricGenerateResponse> GenerateParametric(const base::Ctx& ctx, const std::string& body) const;

 private:
  std::shared_ptr<const EngineTransport> transport_ = HTTPEngineTransportShared();
};

// Ping on a missing client fails with ErrEngineUnreachable.
base::Status Ping(const VexoClient* client, const base::Ctx& ctx);

// Stock metrics asked of a client that may be absent (an empty list needs none).
base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
    const VexoClient* client, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items);

}  // namespace spindrake::vexoapi
