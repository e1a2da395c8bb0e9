/*
 * Declares the engine operations that run over HTTP, as overrides of the EngineTransport
 * interface, so code holding the base type need not know which road it uses. The class has no data
 * members: each engine operation receives the client and the call's context as arguments and is
 * const, so one object can serve many clients. Outcomes come back as a Status or a Result, with
 * ScalePart the exception. Several operations come in pairs, one returning a typed record and one
 * returning JSON text.
 */
#pragma once

// Internal to the engine client: the HTTP road. Each operation's HTTP form
// is defined with its area's other HTTP code (client_<area>.cpp).

#include "vexoapi/engine_transport.h"

namespace spindrake::vexoapi {

// Having no members, the class needs no lock of its own; a cached value added here would need one
// if the object is shared between threads. A signature that drifts from the base class fails to
// compile because of override.
class HTTPEngineTransport final : public EngineTransport {
 public:
  // The view points at a string literal, so it stays valid for the whole run of the program.
  std::string_view Name() const override { return "http"; }
  // Null because no gRPC backend stands behind this road; code that holds the base type must test
  // the pointer before using it.
  vexoapi::GRPCBackend* Backend() const override { return nullptr; }

  // Success carries no data. A caller who needs an EngineHealth to look at takes ProbeEngineHealth
  // instead.
  base::Status Ping(const VexoClient& c, const base::Ctx& ctx) const override;
  base::Result<EngineHealth> ProbeEngineHealth(const VexoClient& c, const base::Ctx& ctx) const override;
  // The reply is a protobuf message of the engine schema, not a record of this namespace, so a
  // success has to be expressed in that message's fields.
  base::Result<spindrake::v1::GetEngineInfoResponse> GetEngineInfo(const VexoClient& c,
                                                                   const base::Ctx& ctx) const override;
  // limit is unsigned, so a negative count passed by mistake converts to a huge one: -1 arrives as
  // 4294967295. min_level and cursor are borrowed views, whose text must stay alive until the call
  // returns.
  base::Result<DiagnosticLogsRaw> GetDiagnosticLogsRaw(const VexoClient& c, const base::Ctx& ctx, std::uint32_t limit,
                                                       std::string_view min_level,
                                                       std::string_view cursor) const override;
  base::Result<std::string> GetMetrics(const VexoClient& c, const base::Ctx& ctx) const override;
  // Only a status comes back, so a caller cannot learn from it how many of the events were taken.
  base::Status ReportUIErrors(const VexoClient& c, const base::Ctx& ctx,
                              const std::vector<UIErrorEvent>& events) const override;
  // Offers no limit, level or cursor; a caller who needs those uses GetDiagnosticLogsRaw, whose
  // result is another type.
  base::Result<DiagnosticLogsResponse> GetDiagnosticLogs(const VexoClient& c, const base::Ctx& ctx) const override;
  base::Result<ProcessResponse> CreateProcessWithRequest(const VexoClient& c, const base::Ctx& ctx,
                                                         const ProcessCreateRequest& req) const override;
  base::Result<ProcessStatusResponse> GetProcessStatus(const VexoClient& c, const base::Ctx& ctx,
                                                       const std::string& process_id) const override;
  base::Result<SharedSessionDetail> GetProcessDetail(const VexoClient& c, const base::Ctx& ctx,
                                                       const std::string& process_id,
                                                       bool include_preview) const override;
  // An absent optional and an empty map are different inputs: the first says that no settings were
  // given, the second gives a set with no entries. Keep them apart when the request is built.
  base::Result<std::string> UpdateSettings(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                           const std::optional<SettingsMap>& settings) const override;
  // The string holds bytes, not text: take its length from size(), since a zero byte inside would
  // cut off code that reads it as a C string.
  base::Result<std::string> GetProcessCADBytes(const VexoClient& c, const base::Ctx& ctx,
                                               const std::string& process_id) const override;
  base::Result<std::string> GetSessionSnapshot(const VexoClient& c, const base::Ctx& ctx,
                                               const std::string& process_id) const override;
  // Takes no process id; the snapshot text is the only session data handed in.
  base::Result<SessionDetailResponse> HydrateSession(const VexoClient& c, const base::Ctx& ctx,
                                                     const std::string& snapshot) const override;
  base::Status DeleteEngineSession(const VexoClient& c, const base::Ctx& ctx,
                                   const std::string& process_id) const override;
  // The Result tells whether the call worked and the bool inside it is the engine's answer, so
  // both need a test. A check of the Result alone is also true for a successful reply of false.
  base::Result<bool> EvictSession(const VexoClient& c, const base::Ctx& ctx,
                                  const std::string& process_id) const override;
  // Returns the same type as GetProcessStatus, so code that reads one result can read the other.
  // There is no timeout parameter; ctx is the per-call means of ending the wait.
  base::Result<ProcessStatusResponse> WaitProcess(const VexoClient& c, const base::Ctx& ctx,
                                                  const std::string& process_id) const override;
  // Events reach the caller only through handler; the returned Status tells how the call ended and
  // carries none of them.
  base::Status StreamSessionEvents(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                   const SessionEventHandler& handler) const override;
  // Unlike GetProcessCADBytes, which returns the bytes as a bare string, this one wraps its reply
  // in a schema message.
  base::Result<spindrake::v1::GetSessionCadBytesResponse> GetSessionCADBytes(
      const VexoClient& c, const base::Ctx& ctx, const std::string& process_id) const override;
  // Both ids are strings, job first and session second, so swapping them still compiles. The bool
  // needs its own test, as with EvictSession.
  base::Result<bool> CancelJob(const VexoClient& c, const base::Ctx& ctx, const std::string& job_id,
                               const std::string& session_id) const override;
  // profile is a pointer and can be null, while machine_id is a reference.
  // MarshalMachineConfigSnapshotProtoJSON turns a null profile into an error, so code that passes
  // it on must test it first if null is to be accepted.
  base::Result<SessionDetailResponse> SetSessionMachine(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id, const std::string& machine_id,
                                                        const MachineConfig* profile) const override;
  base::Result<SolidDetail> UpdateProfile(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                          const std::string& solid_id, const std::string& profile) const override;
  // No separate process id here: whatever identifies the session and the solid has to travel
  // inside the request message, where UpdateProfile takes them as arguments.
  base::Result<SessionDetailResponse> UpdateProfileDetailed(
      const VexoClient& c, const base::Ctx& ctx, const spindrake::v1::UpdateProfileRequest* request) const override;
  base::Result<FeatureUpdateResponse> UpdateFeature(const VexoClient& c, const base::Ctx& ctx,
                                                    const std::string& process_id, const std::string& feature_id,
                                                    const Patch& patch) const override;
  // With no feature id in the signature, whatever tells the features apart has to be in the patch
  // itself; UpdateFeature names its one feature by argument.
  base::Result<BatchFeatureUpdateResponse> BatchUpdateFeatures(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& process_id,
                                                               const Patch& patch) const override;
  // The index is signed, so the type does not rule out a negative value.
  base::Result<BendUpdateResponse> UpdateBend(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                              std::int64_t bend_index, const Patch& patch) const override;
  base::Result<SessionDetailResponse> UpdateBendMode(const VexoClient& c, const base::Ctx& ctx,
                                                     const std::string& process_id,
                                                     const BendModeUpdateRequest& req) const override;
  // The outcome is neither a Status nor a Result, so error checks written for the other operations
  // do not carry over. Mind the order of the last two arguments: bool and double convert to each
  // other silently, so passing 2.0, true would mean apply_to_all = true and scale_factor = 1.0.
  RawEngineReply ScalePart(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                           const std::string& solid_id, bool apply_to_all, double scale_factor) const override;
  base::Result<SessionDetailResponse> WrapSessionToTube(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id,
                                                        const NullableMap<base::Json>& wrap_request) const override;
  base::Result<SessionDetailResponse> ApplyTubeOverlay(const VexoClient& c, const base::Ctx& ctx,
                                                       const std::string& process_id,
                                                       const TubeOverlayRequest& overlay) const override;
  // Three string ids in the order process, solid, overlay; the compiler cannot notice a swap.
  base::Result<SessionDetailResponse> ClearTubeOverlayByID(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id, const std::string& solid_id,
                                                           const std::string& overlay_id) const override;
  base::Result<GenerateGCodeResponse> GenerateGCodeWithOptions(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& process_id,
                                                               const GenerateGCodeOptions& opts) const override;
  // Takes the same arguments as GenerateGCodeWithOptions and differs in the reply type, so one
  // options value serves both.
  base::Result<GenerateGCodeIRTraceResponse> GenerateGCodeWithIrTrace(const VexoClient& c, const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const GenerateGCodeOptions& opts) const override;
  // Looked up by G-code id, not by process id; GetGCodeRaw uses the same key and returns a string
  // in place of the record.
  base::Result<GCodeRecordDetail> GetGCodeRecord(const VexoClient& c, const base::Ctx& ctx,
                                                 const std::string& gcode_id) const override;
  base::Result<std::string> GetGCodeRaw(const VexoClient& c, const base::Ctx& ctx,
                                        const std::string& gcode_id) const override;
  base::Result<ExtractRemnantPhotoResponse> ExtractRemnantFromPhoto(
      const VexoClient& c, const base::Ctx& ctx, const ExtractRemnantPhotoRequest& req) const override;
  base::Result<PostProcessorValidateResponse> ValidatePostProcessor(const VexoClient& c, const base::Ctx& ctx,
                                                                    const std::string& source,
                                                                    const std::string& units) const override;
  base::Result<ImportControllerXMLResponse> ImportControllerXML(const VexoClient& c, const base::Ctx& ctx,
                                                                const ImportControllerXMLRequest& req) const override;
  // Three strings in a row: dialect, then the program text, then the configuration as JSON text.
  base::Result<LintGCodeResponse> LintGCode(const VexoClient& c, const base::Ctx& ctx, const std::string& dialect,
                                            const std::string& gcode, const std::string& config_json) const override;
  // The Result wraps the whole list, so a failed call yields one error and no partial list.
  base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
      const VexoClient& c, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const override;
  base::Result<PackResponse> GetPack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                     std::int64_t stick_index) const override;
  base::Result<SharedPack> GetSharedPack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                         std::int64_t stick_index) const override;
  base::Result<PackResponse> UpdatePack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                        std::int64_t stick_index, const PackUpdateRequest& update) const override;
  // The solid id comes before the stick index here, while the other typed pack operations have the
  // index straight after the process id.
  base::Result<PackResponse> SelectMatchingPack(const VexoClient& c, const base::Ctx& ctx,
                                                const std::string& process_id, const std::string& solid_id,
                                                std::int64_t stick_index) const override;
  base::Result<PackResponse> ClearPack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                       std::int64_t stick_index) const override;
  // Selects a pack with the same arguments as GetPack but returns JSON text, which spares a caller
  // who only forwards it from decoding and encoding again.
  base::Result<std::string> GetPackJSON(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                        std::int64_t stick_index) const override;
  base::Result<std::string> UpdatePackJSON(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                           std::int64_t stick_index, const PackUpdateRequest& update) const override;
  base::Result<std::string> SelectMatchingPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                   const std::string& process_id, const std::string& solid_id,
                                                   std::int64_t stick_index) const override;
  // Takes no stick index, unlike ClearPack, so the two calls cannot be exchanged by changing the
  // name alone.
  base::Result<std::string> ClearPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                          const std::string& process_id) const override;
  base::Result<SmartCAMPlan> GetSmartCAMPlan(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                             const SmartCAMScopeQuery& query) const override;
  base::Result<SmartCAMPlan> PatchSmartCAMSettings(const VexoClient& c, const base::Ctx& ctx,
                                                   const std::string& process_id,
                                                   const NullableMap<base::Json>& patch) const override;
  base::Result<SmartCAMPlan> ApplySmartCAMOverride(const VexoClient& c, const base::Ctx& ctx,
                                                   const std::string& process_id,
                                                   const NullableMap<base::Json>& override_map) const override;
  // Takes the scope as loose arguments where GetSmartCAMPlan takes a query record. An absent index
  // differs from index 0, so test the optional itself and not its value.
  base::Result<std::string> GetSmartCamPlanJSON(const VexoClient& c, const base::Ctx& ctx,
                                                const std::string& process_id, std::optional<std::int64_t> stick_index,
                                                std::optional<std::int64_t> part_index, const std::string& solid_id,
                                                const std::string& mode) const override;
  base::Result<std::string> PatchSmartCamSettingsJSON(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id,
                                                      const NullableMap<base::Json>& patch) const override;
  base::Result<std::string> ApplySmartCamOverrideJSON(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id,
                                                      const NullableMap<base::Json>& override_map) const override;
  // The reply type carries a body, a content type and a disposition, as parametricReply builds it.
  // For an export, the prepared payload must outlive that step, because its cleanup deletes the
  // folder the files are read from.
  base::Result<ParametricGenerateResponse> GenerateParametric(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& body) const override;
};

// "<operation> requires a gRPC-backed VexoClient": what the HTTP road
// answers for an operation only the gRPC engine offers.
base::Error requiresGRPC(std::string_view operation);

}  // namespace spindrake::vexoapi
