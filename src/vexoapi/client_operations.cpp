// The operations that exist on both roads (and those only the gRPC engine
// offers): each hands its call to the client's transport, the one place
// where the road was chosen.

#include "vexoapi/client.h"

#include "spindrake/v1/engine.pb.h"
#include "spindrake/v1/feature.pb.h"
#include "spindrake/v1/session.pb.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/parametric.h"
#include "vexoapi/records_diagnostics.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_stock_metrics.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

// One transport serves every client that uses HTTP. That works because each operation receives its
// client as an argument, so the transport need not remember one. The function-local static is
// built on first use, and C++ makes that safe across threads.
std::shared_ptr<const EngineTransport> HTTPEngineTransportShared() {
  static const auto kHTTP = std::make_shared<const HTTPEngineTransport>();
  return kHTTP;
}

// Makes a new transport at each call. The backend arrives as a raw pointer and is not tested for
// null here; AttachGRPC does that first.
std::shared_ptr<const EngineTransport> NewGRPCEngineTransport(GRPCBackend* backend) {
  return std::make_shared<const GRPCEngineTransport>(backend);
}

// Builds the shared refusal text, for example "LintGCode requires a gRPC-backed VexoClient".
base::Error requiresGRPC(std::string_view operation) {
  return base::Error(std::string(operation) + " requires a gRPC-backed VexoClient");
}

// Chooses the road for all later forwarded calls, and null switches back to HTTP. The pointer is
// replaced by plain assignment, so attach before other threads start using the client.
void VexoClient::AttachGRPC(vexoapi::GRPCBackend* backend) {
  transport_ = backend != nullptr ? NewGRPCEngineTransport(backend) : HTTPEngineTransportShared();
}

// Like the forwarders below, it passes the client itself along, which gives the transport access
// to the base URL and the request helpers. transport_ is dereferenced without a test, so it must
// be set before the first call.
base::Status VexoClient::Ping(const base::Ctx& ctx) const { return transport_->Ping(*this, ctx); }

base::Result<EngineHealth> VexoClient::ProbeEngineHealth(const base::Ctx& ctx) const {
  return transport_->ProbeEngineHealth(*this, ctx);
}

// Returns the protobuf message itself. On the HTTP transport the call fails at once with the
// requiresGRPC error.
base::Result<spindrake::v1::GetEngineInfoResponse> VexoClient::GetEngineInfo(const base::Ctx& ctx) const {
  return transport_->GetEngineInfo(*this, ctx);
}

// The level and cursor are views, so the text behind them must stay alive until the call returns.
// This raw form is refused over HTTP, whereas GetDiagnosticLogs has an HTTP implementation.
base::Result<DiagnosticLogsRaw> VexoClient::GetDiagnosticLogsRaw(const base::Ctx& ctx, std::uint32_t limit,
                                                                 std::string_view min_level,
                                                                 std::string_view cursor) const {
  return transport_->GetDiagnosticLogsRaw(*this, ctx, limit, min_level, cursor);
}

base::Result<std::string> VexoClient::GetMetrics(const base::Ctx& ctx) const {
  return transport_->GetMetrics(*this, ctx);
}

// What an empty list means is left to the transport; the HTTP one reports success without a
// request.
base::Status VexoClient::ReportUIErrors(const base::Ctx& ctx, const std::vector<UIErrorEvent>& events) const {
  return transport_->ReportUIErrors(*this, ctx, events);
}

base::Result<DiagnosticLogsResponse> VexoClient::GetDiagnosticLogs(const base::Ctx& ctx) const {
  return transport_->GetDiagnosticLogs(*this, ctx);
}

// Both CreateProcess and CreateProcessAsync end here, so a change to how processes are created
// belongs in the transport or in this call, not in those two.
base::Result<ProcessResponse> VexoClient::CreateProcessWithRequest(const base::Ctx& ctx,
                                                                   const ProcessCreateRequest& req) const {
  return transport_->CreateProcessWithRequest(*this, ctx, req);
}

base::Result<ProcessStatusResponse> VexoClient::GetProcessStatus(const base::Ctx& ctx,
                                                                 const std::string& process_id) const {
  return transport_->GetProcessStatus(*this, ctx, process_id);
}

// Gives the caller a detail of its own by copying the shared one. Code that only reads can avoid
// the copy of a large session by using getSharedProcessDetail.
base::Result<SessionDetailResponse> VexoClient::getProcessDetail(const base::Ctx& ctx, const std::string& process_id,
                                                                 bool include_preview) const {
  auto detail = getSharedProcessDetail(ctx, process_id, include_preview);
  if (!detail) {
    return base::Fail(detail.error());
  }
  // The first star opens the result and the second follows the shared pointer; the return then
  // copies the record, so later edits do not reach other holders.
  return **detail;
}

// The record behind the pointer may be held by others at the same time and must be treated as
// read-only.
base::Result<SharedSessionDetail> VexoClient::getSharedProcessDetail(const base::Ctx& ctx,
                                                                     const std::string& process_id,
                                                                     bool include_preview) const {
  return transport_->GetProcessDetail(*this, ctx, process_id, include_preview);
}

// Turns reply bytes into a shared detail, through the cache when the client has one. The decoder
// comes from the caller, so this method does not need to know how the bytes are encoded.
base::Result<SharedSessionDetail> VexoClient::decodeSessionDetail(std::string_view process_id, bool include_preview,
                                                                  std::string bytes,
                                                                  const SessionDetailCache::Decoder& decode) const {
  // Without a cache each call decodes afresh, and the record is moved, not copied, into its shared
  // holder. A decode error is returned as it is.
  if (!detailCache) {
    auto decoded = decode(bytes);
    if (!decoded) {
      return base::Fail(decoded.error());
    }
    return std::make_shared<const SessionDetailResponse>(std::move(*decoded));
  }
  // The form joins the transport's name with the preview choice. The same process thus has
  // separate labels for its lean and preview details, and for each road, so the cache can tell
  // apart bytes that need different decoding or hold different content.
  std::string form(transport_->Name());
  form += include_preview ? ":preview" : ":lean";
  return detailCache->Decode(process_id, form, std::move(bytes), decode);
}

// The optional is passed on untouched, so the transport can tell missing settings from an empty
// map.
base::Result<std::string> VexoClient::UpdateSettings(const base::Ctx& ctx, const std::string& process_id,
                                                     const std::optional<SettingsMap>& settings) const {
  return transport_->UpdateSettings(*this, ctx, process_id, settings);
}

base::Result<std::string> VexoClient::GetProcessCADBytes(const base::Ctx& ctx, const std::string& process_id) const {
  return transport_->GetProcessCADBytes(*this, ctx, process_id);
}

base::Result<std::string> VexoClient::GetSessionSnapshot(const base::Ctx& ctx, const std::string& process_id) const {
  return transport_->GetSessionSnapshot(*this, ctx, process_id);
}

// The detail returned here is not put in the cache by this method, and nothing cached is dropped
// either.
base::Result<SessionDetailResponse> VexoClient::HydrateSession(const base::Ctx& ctx,
                                                               const std::string& snapshot) const {
  return transport_->HydrateSession(*this, ctx, snapshot);
}

// What is kept of the session's detail goes with it, whatever the engine
// answers.
base::Status VexoClient::DeleteEngineSession(const base::Ctx& ctx, const std::string& process_id) const {
  // Runs before the engine call, so an early return or failure there cannot leave the old detail
  // behind. The test is needed because a client may have no cache.
  if (detailCache) {
    detailCache->Forget(process_id);
  }
  return transport_->DeleteEngineSession(*this, ctx, process_id);
}

// Drops the cached detail first, as deletion does. The entry is gone even when the engine answers
// false or the call fails; the cost is then one more decode at the next read.
base::Result<bool> VexoClient::EvictSession(const base::Ctx& ctx, const std::string& process_id) const {
  if (detailCache) {
    detailCache->Forget(process_id);
  }
  return transport_->EvictSession(*this, ctx, process_id);
}

base::Result<ProcessStatusResponse> VexoClient::WaitProcess(const base::Ctx& ctx, const std::string& process_id) const {
  return transport_->WaitProcess(*this, ctx, process_id);
}

// The handler is passed by reference and must stay valid for the whole call. The HTTP transport
// refuses the operation and does not invoke it.
base::Status VexoClient::StreamSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                             const SessionEventHandler& handler) const {
  return transport_->StreamSessionEvents(*this, ctx, process_id, handler);
}

// Returns the whole protobuf reply, unlike GetProcessCADBytes, which returns a plain string. This
// form is refused over HTTP.
base::Result<spindrake::v1::GetSessionCadBytesResponse> VexoClient::GetSessionCADBytes(
    const base::Ctx& ctx, const std::string& process_id) const {
  return transport_->GetSessionCADBytes(*this, ctx, process_id);
}

// The job id comes before the session id. Both are strings, so the compiler will not notice if
// they are swapped. Over HTTP the result is an error, not false.
base::Result<bool> VexoClient::CancelJob(const base::Ctx& ctx, const std::string& job_id,
                                         const std::string& session_id) const {
  return transport_->CancelJob(*this, ctx, job_id, session_id);
}

// A null profile is allowed: the HTTP transport then sends the machine id alone. A given profile
// is read during the call, so the caller must keep it alive until then.
base::Result<SessionDetailResponse> VexoClient::SetSessionMachine(const base::Ctx& ctx, const std::string& process_id,
                                                                  const std::string& machine_id,
                                                                  const MachineConfig* profile) const {
  return transport_->SetSessionMachine(*this, ctx, process_id, machine_id, profile);
}

// Takes three strings in a row: process, solid, then profile. Their order has to match the
// transport's, since a mix-up would still compile.
base::Result<SolidDetail> VexoClient::UpdateProfile(const base::Ctx& ctx, const std::string& process_id,
                                                    const std::string& solid_id, const std::string& profile) const {
  return transport_->UpdateProfile(*this, ctx, process_id, solid_id, profile);
}

// The request already carries all its fields in protobuf form, and its pointer is handed on as
// given. HTTP refuses this form without looking at it.
base::Result<SessionDetailResponse> VexoClient::UpdateProfileDetailed(
    const base::Ctx& ctx, const spindrake::v1::UpdateProfileRequest* request) const {
  return transport_->UpdateProfileDetailed(*this, ctx, request);
}

base::Result<FeatureUpdateResponse> VexoClient::UpdateFeature(const base::Ctx& ctx, const std::string& process_id,
                                                              const std::string& feature_id,
                                                              const std::map<std::string, base::Json>& patch) const {
  return transport_->UpdateFeature(*this, ctx, process_id, feature_id, patch);
}

// There is no feature id parameter here, so the patch is the one place where the features to
// change can be named.
base::Result<BatchFeatureUpdateResponse> VexoClient::BatchUpdateFeatures(
    const base::Ctx& ctx, const std::string& process_id, const std::map<std::string, base::Json>& patch) const {
  return transport_->BatchUpdateFeatures(*this, ctx, process_id, patch);
}

// The index is a signed number and is passed on without a range check at this level.
base::Result<BendUpdateResponse> VexoClient::UpdateBend(const base::Ctx& ctx, const std::string& process_id,
                                                        std::int64_t bend_index,
                                                        const std::map<std::string, base::Json>& patch) const {
  return transport_->UpdateBend(*this, ctx, process_id, bend_index, patch);
}

base::Result<SessionDetailResponse> VexoClient::UpdateBendMode(const base::Ctx& ctx, const std::string& process_id,
                                                               const BendModeUpdateRequest& req) const {
  return transport_->UpdateBendMode(*this, ctx, process_id, req);
}

// Returns a raw reply instead of a result, so that status and body survive next to the error.
// ScalePartDetail builds on this method and decodes the body for callers that want the record.
RawEngineReply VexoClient::ScalePart(const base::Ctx& ctx, const std::string& process_id, const std::string& solid_id,
                                     bool apply_to_all, double scale_factor) const {
  return transport_->ScalePart(*this, ctx, process_id, solid_id, apply_to_all, scale_factor);
}

base::Result<SessionDetailResponse> VexoClient::WrapSessionToTube(const base::Ctx& ctx, const std::string& process_id,
                                                                  const NullableMap<base::Json>& wrap_request) const {
  return transport_->WrapSessionToTube(*this, ctx, process_id, wrap_request);
}

base::Result<SessionDetailResponse> VexoClient::ApplyTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                                 const TubeOverlayRequest& overlay) const {
  return transport_->ApplyTubeOverlay(*this, ctx, process_id, overlay);
}

// ClearTubeOverlay is a shorter way into this call, so both share one transport operation.
base::Result<SessionDetailResponse> VexoClient::ClearTubeOverlayByID(const base::Ctx& ctx,
                                                                     const std::string& process_id,
                                                                     const std::string& solid_id,
                                                                     const std::string& overlay_id) const {
  return transport_->ClearTubeOverlayByID(*this, ctx, process_id, solid_id, overlay_id);
}

// GenerateGCode fills a small options record and comes here; options it does not offer have to be
// set by calling this method directly.
base::Result<GenerateGCodeResponse> VexoClient::GenerateGCodeWithOptions(const base::Ctx& ctx,
                                                                         const std::string& process_id,
                                                                         const GenerateGCodeOptions& opts) const {
  return transport_->GenerateGCodeWithOptions(*this, ctx, process_id, opts);
}

// Takes the same options as GenerateGCodeWithOptions but is a separate transport operation, and
// the HTTP transport refuses it.
base::Result<GenerateGCodeIRTraceResponse> VexoClient::GenerateGCodeWithIrTrace(
    const base::Ctx& ctx, const std::string& process_id, const GenerateGCodeOptions& opts) const {
  return transport_->GenerateGCodeWithIrTrace(*this, ctx, process_id, opts);
}

base::Result<GCodeRecordDetail> VexoClient::GetGCodeRecord(const base::Ctx& ctx, const std::string& gcode_id) const {
  return transport_->GetGCodeRecord(*this, ctx, gcode_id);
}

base::Result<std::string> VexoClient::GetGCodeRaw(const base::Ctx& ctx, const std::string& gcode_id) const {
  return transport_->GetGCodeRaw(*this, ctx, gcode_id);
}

base::Result<ExtractRemnantPhotoResponse> VexoClient::ExtractRemnantFromPhoto(
    const base::Ctx& ctx, const ExtractRemnantPhotoRequest& req) const {
  return transport_->ExtractRemnantFromPhoto(*this, ctx, req);
}

// The source comes first and the units second; both are strings, so a swap would compile.
base::Result<PostProcessorValidateResponse> VexoClient::ValidatePostProcessor(const base::Ctx& ctx,
                                                                              const std::string& source,
                                                                              const std::string& units) const {
  return transport_->ValidatePostProcessor(*this, ctx, source, units);
}

base::Result<ImportControllerXMLResponse> VexoClient::ImportControllerXML(const base::Ctx& ctx,
                                                                          const ImportControllerXMLRequest& req) const {
  return transport_->ImportControllerXML(*this, ctx, req);
}

// Three strings again, in the order dialect, program text, configuration. The configuration is
// passed as JSON text and is not parsed here.
base::Result<LintGCodeResponse> VexoClient::LintGCode(const base::Ctx& ctx, const std::string& dialect,
                                                      const std::string& gcode, const std::string& config_json) const {
  return transport_->LintGCode(*this, ctx, dialect, gcode, config_json);
}

// Forwards even an empty list. The shortcut for empty input is in the free function of the same
// name further down, and callers of this method do not get it.
base::Result<std::vector<StockGeometryTelemetry>> VexoClient::EvaluateStockMetrics(
    const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const {
  return transport_->EvaluateStockMetrics(*this, ctx, items);
}

// Uses a transport operation separate from getSharedPack. It is not built as a copy of the shared
// result in the way getProcessDetail is, so a change to one does not carry over to the other.
base::Result<PackResponse> VexoClient::GetPack(const base::Ctx& ctx, const std::string& process_id,
                                               std::int64_t stick_index) const {
  return transport_->GetPack(*this, ctx, process_id, stick_index);
}

// Hands back the shared form of a pack; other holders may see the same record, so use GetPack for
// one to edit.
base::Result<SharedPack> VexoClient::getSharedPack(const base::Ctx& ctx, const std::string& process_id,
                                                  std::int64_t stick_index) const {
  return transport_->GetSharedPack(*this, ctx, process_id, stick_index);
}

base::Result<PackResponse> VexoClient::UpdatePack(const base::Ctx& ctx, const std::string& process_id,
                                                  std::int64_t stick_index, const PackUpdateRequest& update) const {
  return transport_->UpdatePack(*this, ctx, process_id, stick_index, update);
}

// The solid id stands before the stick index here, although the other pack calls put the index
// straight after the process id.
base::Result<PackResponse> VexoClient::SelectMatchingPack(const base::Ctx& ctx, const std::string& process_id,
                                                          const std::string& solid_id, std::int64_t stick_index) const {
  return transport_->SelectMatchingPack(*this, ctx, process_id, solid_id, stick_index);
}

// Clears by stick index. The JSON form, ClearPackJSON, has no such parameter, so the two are not
// interchangeable.
base::Result<PackResponse> VexoClient::ClearPack(const base::Ctx& ctx, const std::string& process_id,
                                                 std::int64_t stick_index) const {
  return transport_->ClearPack(*this, ctx, process_id, stick_index);
}

// First of the pack calls that return JSON text instead of a PackResponse. They are transport
// operations of their own, and the HTTP transport refuses all four, so callers on that road need
// the typed calls.
base::Result<std::string> VexoClient::GetPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                                  std::int64_t stick_index) const {
  return transport_->GetPackJSON(*this, ctx, process_id, stick_index);
}

base::Result<std::string> VexoClient::UpdatePackJSON(const base::Ctx& ctx, const std::string& process_id,
                                                     std::int64_t stick_index, const PackUpdateRequest& update) const {
  return transport_->UpdatePackJSON(*this, ctx, process_id, stick_index, update);
}

base::Result<std::string> VexoClient::SelectMatchingPackJSON(const base::Ctx& ctx, const std::string& process_id,
                                                             const std::string& solid_id,
                                                             std::int64_t stick_index) const {
  return transport_->SelectMatchingPackJSON(*this, ctx, process_id, solid_id, stick_index);
}

base::Result<std::string> VexoClient::ClearPackJSON(const base::Ctx& ctx, const std::string& process_id) const {
  return transport_->ClearPackJSON(*this, ctx, process_id);
}

// Takes the scope as one query record, while GetSmartCamPlanJSON takes stick, part, solid and mode
// as separate arguments.
base::Result<SmartCAMPlan> VexoClient::GetSmartCAMPlan(const base::Ctx& ctx, const std::string& process_id,
                                                       const SmartCAMScopeQuery& query) const {
  return transport_->GetSmartCAMPlan(*this, ctx, process_id, query);
}

base::Result<SmartCAMPlan> VexoClient::PatchSmartCAMSettings(const base::Ctx& ctx, const std::string& process_id,
                                                             const NullableMap<base::Json>& patch) const {
  return transport_->PatchSmartCAMSettings(*this, ctx, process_id, patch);
}

base::Result<SmartCAMPlan> VexoClient::ApplySmartCAMOverride(const base::Ctx& ctx, const std::string& process_id,
                                                             const NullableMap<base::Json>& override_map) const {
  return transport_->ApplySmartCAMOverride(*this, ctx, process_id, override_map);
}

// An index left out is distinct from index 0, and both optionals are forwarded unchanged so that
// the transport can keep that difference. Stick comes before part, and swapping them would
// compile.
base::Result<std::string> VexoClient::GetSmartCamPlanJSON(const base::Ctx& ctx, const std::string& process_id,
                                                          std::optional<std::int64_t> stick_index,
                                                          std::optional<std::int64_t> part_index,
                                                          const std::string& solid_id, const std::string& mode) const {
  return transport_->GetSmartCamPlanJSON(*this, ctx, process_id, stick_index, part_index, solid_id, mode);
}

// The patch is the same type as in PatchSmartCAMSettings; what differs is the reply, returned as
// JSON text, and that HTTP refuses this form. The two names differ in the case of "Cam".
base::Result<std::string> VexoClient::PatchSmartCamSettingsJSON(const base::Ctx& ctx, const std::string& process_id,
                                                                const NullableMap<base::Json>& patch) const {
  return transport_->PatchSmartCamSettingsJSON(*this, ctx, process_id, patch);
}

base::Result<std::string> VexoClient::ApplySmartCamOverrideJSON(const base::Ctx& ctx, const std::string& process_id,
                                                                const NullableMap<base::Json>& override_map) const {
  return transport_->ApplySmartCamOverrideJSON(*this, ctx, process_id, override_map);
}

// The body is passed on as the text it is. Nothing here parses it, so malformed input is not
// caught before the transport.
base::Result<ParametricGenerateResponse> VexoClient::GenerateParametric(const base::Ctx& ctx,
                                                                        const std::string& body) const {
  return transport_->GenerateParametric(*this, ctx, body);
}
// ---- Conveniences over the operations above

base::Result<ProcessResponse> VexoClient::CreateProcess(const base::Ctx& ctx, const std::string& file_id,
                                                        bool generate_gcode, const SettingsMap* settings) const {
  ProcessCreateRequest req;
  req.FileID = file_id;
  req.GenerateGCode = generate_gcode;
  // A null pointer leaves the request's settings at their default. Otherwise they are copied, and
  // the caller's map is neither changed nor needed after the call.
  if (settings != nullptr) {
    req.Settings = *settings;
  }
  return CreateProcessWithRequest(ctx, req);
}

base::Result<ProcessResponse> VexoClient::CreateProcessAsync(const base::Ctx& ctx, const std::string& file_id,
                                                             bool generate_gcode, const SettingsMap* settings) const {
  ProcessCreateRequest req;
  req.FileID = file_id;
  req.GenerateGCode = generate_gcode;
  // The one difference from CreateProcess, which leaves this field at its default. Keep the other
  // fields of the two methods in step.
  req.Async = true;
  if (settings != nullptr) {
    req.Settings = *settings;
  }
  return CreateProcessWithRequest(ctx, req);
}

// Asks for the preview and returns an independent copy. GetProcessDetailWithoutPreview takes the
// same path with the flag off, and so gets the lean form.
base::Result<SessionDetailResponse> VexoClient::GetProcessDetail(const base::Ctx& ctx,
                                                                 const std::string& process_id) const {
  return getProcessDetail(ctx, process_id, true);
}

base::Result<SessionDetailResponse> VexoClient::GetProcessDetailWithoutPreview(const base::Ctx& ctx,
                                                                               const std::string& process_id) const {
  return getProcessDetail(ctx, process_id, false);
}

// A second name for GetSessionSnapshot, with no behaviour of its own.
base::Result<std::string> VexoClient::SnapshotSession(const base::Ctx& ctx, const std::string& process_id) const {
  return GetSessionSnapshot(ctx, process_id);
}

base::Result<GenerateGCodeResponse> VexoClient::GenerateGCode(const base::Ctx& ctx, const std::string& process_id,
                                                              bool pack_mode,
                                                              const std::vector<std::string>& solid_id) const {
  GenerateGCodeOptions opts;
  opts.PackMode = pack_mode;
  // The list serves as an optional argument: empty leaves SolidID at its default, and {"a", "b"}
  // uses "a" and ignores "b".
  if (!solid_id.empty()) {
    opts.SolidID = solid_id.front();
  }
  return GenerateGCodeWithOptions(ctx, process_id, opts);
}

base::Result<SessionDetailResponse> VexoClient::ClearTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                                 const std::string& solid_id) const {
  return ClearTubeOverlayByID(ctx, process_id, solid_id, "");
}

// A second name for ApplySmartCAMOverride; both reach the same transport operation.
base::Result<SmartCAMPlan> VexoClient::PostSmartCAMOverride(const base::Ctx& ctx, const std::string& process_id,
                                                            const NullableMap<base::Json>& override_map) const {
  return ApplySmartCAMOverride(ctx, process_id, override_map);
}

// Accepts a null client, which the member function cannot, so that code with no engine configured
// can still ask and gets an ordinary error.
base::Status Ping(const VexoClient* client, const base::Ctx& ctx) {
  if (client == nullptr) {
    // Reports the missing client with the shared unreachable error, so callers can handle it by
    // that value instead of testing the pointer themselves.
    return base::Fail(ErrEngineUnreachable);
  }
  return client->Ping(ctx);
}

base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
    const VexoClient* client, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) {
  // Tested before the client on purpose of order: with no items the answer is an empty list even
  // if the client is null. Swapping the two tests would turn that case into an error.
  if (items.empty()) {
    return std::vector<StockGeometryTelemetry>{};
  }
  if (client == nullptr) {
    return base::Fail("vexoapi client is nil");
  }
  return client->EvaluateStockMetrics(ctx, items);
}

// ---- The HTTP road's answer for what only the gRPC engine offers

base::Result<spindrake::v1::GetEngineInfoResponse> HTTPEngineTransport::GetEngineInfo(const VexoClient&,
                                                                                      const base::Ctx&) const {
  // Fails before any request is made, so the client and context are left unnamed. The operation's
  // name is a plain string here and in the refusals below, and must be changed by hand if a method
  // is renamed.
  return base::Fail(requiresGRPC("GetEngineInfo"));
}

base::Result<DiagnosticLogsRaw> HTTPEngineTransport::GetDiagnosticLogsRaw(const VexoClient&, const base::Ctx&,
                                                                          std::uint32_t, std::string_view,
                                                                          std::string_view) const {
  return base::Fail(requiresGRPC("GetDiagnosticLogsRaw"));
}

base::Status HTTPEngineTransport::StreamSessionEvents(const VexoClient&, const base::Ctx&, const std::string&,
                                                      const SessionEventHandler&) const {
  // The error is returned at once and no event is delivered, so a caller does not wait on a stream
  // that cannot start.
  return base::Fail(requiresGRPC("StreamSessionEvents"));
}

base::Result<spindrake::v1::GetSessionCadBytesResponse> HTTPEngineTransport::GetSessionCADBytes(
    const VexoClient&, const base::Ctx&, const std::string&) const {
  return base::Fail(requiresGRPC("GetSessionCADBytes"));
}

base::Result<bool> HTTPEngineTransport::CancelJob(const VexoClient&, const base::Ctx&, const std::string&,
                                                  const std::string&) const {
  // An error and not false, so a caller can tell a job that was not cancelled from a road that
  // cannot cancel.
  return base::Fail(requiresGRPC("CancelJob"));
}

base::Result<SessionDetailResponse> HTTPEngineTransport::UpdateProfileDetailed(
    const VexoClient&, const base::Ctx&, const spindrake::v1::UpdateProfileRequest*) const {
  // The request pointer is not read, so null gives this same error.
  return base::Fail(requiresGRPC("UpdateProfileDetailed"));
}

base::Result<GenerateGCodeIRTraceResponse> HTTPEngineTransport::GenerateGCodeWithIrTrace(
    const VexoClient&, const base::Ctx&, const std::string&, const GenerateGCodeOptions&) const {
  return base::Fail(requiresGRPC("GenerateGCodeWithIrTrace"));
}

base::Result<ImportControllerXMLResponse> HTTPEngineTransport::ImportControllerXML(
    const VexoClient&, const base::Ctx&, const ImportControllerXMLRequest&) const {
  // For machine XML over HTTP the client has ImportMachineXML, which posts to the import endpoint
  // itself and does not pass through the transport.
  return base::Fail(requiresGRPC("ImportControllerXML"));
}

base::Result<LintGCodeResponse> HTTPEngineTransport::LintGCode(const VexoClient&, const base::Ctx&, const std::string&,
                                                               const std::string&, const std::string&) const {
  // Refusing keeps an unchecked program from looking like one that was checked and had no
  // findings.
  return base::Fail(requiresGRPC("LintGCode"));
}

base::Result<std::string> HTTPEngineTransport::GetPackJSON(const VexoClient&, const base::Ctx&, const std::string&,
                                                           std::int64_t) const {
  // This refusal concerns the JSON text form alone; the typed GetPack is a different operation of
  // the transport.
  return base::Fail(requiresGRPC("GetPackJSON"));
}

base::Result<std::string> HTTPEngineTransport::UpdatePackJSON(const VexoClient&, const base::Ctx&, const std::string&,
                                                              std::int64_t, const PackUpdateRequest&) const {
  // The update is dropped with the error, so nothing has changed in the engine and the caller may
  // retry by the typed UpdatePack.
  return base::Fail(requiresGRPC("UpdatePackJSON"));
}

base::Result<std::string> HTTPEngineTransport::SelectMatchingPackJSON(const VexoClient&, const base::Ctx&,
                                                                      const std::string&, const std::string&,
                                                                      std::int64_t) const {
  return base::Fail(requiresGRPC("SelectMatchingPackJSON"));
}

base::Result<std::string> HTTPEngineTransport::ClearPackJSON(const VexoClient&, const base::Ctx&,
                                                             const std::string&) const {
  // Nothing is cleared when this error comes back.
  return base::Fail(requiresGRPC("ClearPackJSON"));
}

base::Result<std::string> HTTPEngineTransport::GetSmartCamPlanJSON(const VexoClient&, const base::Ctx&,
                                                                   const std::string&, std::optional<std::int64_t>,
                                                                   std::optional<std::int64_t>, const std::string&,
                                                                   const std::string&) const {
  // The scope arguments are ignored, so the answer is the same whichever stick, part, solid or
  // mode is asked for.
  return base::Fail(requiresGRPC("GetSmartCamPlanJSON"));
}

base::Result<std::string> HTTPEngineTransport::PatchSmartCamSettingsJSON(const VexoClient&, const base::Ctx&,
                                                                         const std::string&,
                                                                         const NullableMap<base::Json>&) const {
  // The patch is not applied, not even in part.
  return base::Fail(requiresGRPC("PatchSmartCamSettingsJSON"));
}

base::Result<std::string> HTTPEngineTransport::ApplySmartCamOverrideJSON(const VexoClient&, const base::Ctx&,
                                                                         const std::string&,
                                                                         const NullableMap<base::Json>&) const {
  // The override is left unapplied too, and the error names this JSON form so that it can be told
  // from a failure of ApplySmartCAMOverride.
  return base::Fail(requiresGRPC("ApplySmartCamOverrideJSON"));
}

}  // namespace spindrake::vexoapi
