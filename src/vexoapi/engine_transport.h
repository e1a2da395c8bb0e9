/*
 * Defines the abstract call surface through which client code reaches the engine without knowing
 * how requests travel, plus two factories that supply the implementations. An operation takes the
 * client and context along with its own arguments and answers with a base::Status or base::Result,
 * except ScalePart, which returns a raw reply. Transports are handed out as shared pointers to
 * const and one instance may serve several clients, so whatever is specific to a call has to come
 * from its arguments. Several pack and Smart CAM operations exist twice, once giving a decoded
 * record and once giving JSON as a string.
 */
#pragma once

// The road an engine client takes to the engine: HTTP/JSON or gRPC. A client
// holds one transport, chosen when it is built (HTTP unless a gRPC backend is
// attached), and every operation that exists on both roads goes through it,
// so no operation asks which road it is on. Each road keeps its own requests,
// error mapping and hydrate-and-retry. An operation that only the gRPC
// engine offers fails on the HTTP road with "<Operation> requires a
// gRPC-backed VexoClient".
//
// Methods take the calling client (its identity, hydrator and time-out) and
// the caller's context, which ends the call when it ends.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::v1 {
// Forward declarations keep these message definitions out of every includer. They suffice because
// the types appear here only in function signatures; code that calls a method returning one by
// value needs the full definition.
class GetEngineInfoResponse;
class GetSessionCadBytesResponse;
class StreamSessionEventsResponse;
class UpdateProfileRequest;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// These types stay incomplete even where a method returns a base::Result of one, because naming
// that result in a declaration does not instantiate the template. A source file that overrides or
// calls such a method must include the complete type first.
class VexoClient;
class GRPCBackend;
struct BatchFeatureUpdateResponse;
struct BendModeUpdateRequest;
struct BendUpdateResponse;
struct DiagnosticLogsRaw;
struct DiagnosticLogsResponse;
struct ExtractRemnantPhotoRequest;
struct ExtractRemnantPhotoResponse;
struct FeatureUpdateResponse;
struct GCodeRecordDetail;
struct GenerateGCodeIRTraceResponse;
struct GenerateGCodeOptions;
struct GenerateGCodeResponse;
struct ImportControllerXMLRequest;
struct ImportControllerXMLResponse;
struct LintGCodeResponse;
struct MachineConfig;
struct PackResponse;
struct PackUpdateRequest;
struct ParametricGenerateResponse;
struct PostProcessorValidateResponse;
struct RawEngineReply;
struct SessionDetailResponse;
struct SmartCAMScopeQuery;
struct SolidDetail;
struct StockGeometryTelemetry;
struct StockMetricsRequestItem;
struct TubeOverlayRequest;
struct UIErrorEvent;

// A decoded session detail, shared with the client's detail cache.
using SharedSessionDetail = std::shared_ptr<const SessionDetailResponse>;
// A decoded pack, shared the same way where the road gives its bytes.
using SharedPack = std::shared_ptr<const PackResponse>;

// Apart from the destructor, every member function is pure virtual. An operation added here must
// therefore be overridden in each concrete transport before that class can be instantiated, even
// on a road that can only answer that it is unsupported.
class EngineTransport {
 public:
  using Patch = std::map<std::string, base::Json>;
  using SessionEventHandler = std::function<base::Status(const spindrake::v1::StreamSessionEventsResponse&)>;

  // Virtual, so that deleting a concrete transport through an EngineTransport pointer runs the
  // derived destructor.
  virtual ~EngineTransport() = default;

  // "http" or "grpc".
  virtual std::string_view Name() const = 0;
  // The attached backend; null on the HTTP road.
  virtual vexoapi::GRPCBackend* Backend() const = 0;

  // ---- Engine service
  virtual base::Status Ping(const VexoClient& c, const base::Ctx& ctx) const = 0;
  // There are two answers to look at: whether the probe itself succeeded, and what the returned
  // record reports. Ping gives only the first.
  virtual base::Result<EngineHealth> ProbeEngineHealth(const VexoClient& c, const base::Ctx& ctx) const = 0;
  // Hands back the v1 message itself rather than a vexoapi record, so callers depend on the v1
  // definition.
  virtual base::Result<spindrake::v1::GetEngineInfoResponse> GetEngineInfo(const VexoClient& c,
                                                                           const base::Ctx& ctx) const = 0;
  // The limit is unsigned, so a negative argument wraps: -1 arrives as 4294967295. The level and
  // cursor are views into the caller's text, which must stay valid during the call; an
  // implementation that keeps either one longer has to copy it.
  virtual base::Result<DiagnosticLogsRaw> GetDiagnosticLogsRaw(const VexoClient& c, const base::Ctx& ctx,
                                                               std::uint32_t limit, std::string_view min_level,
                                                               std::string_view cursor) const = 0;
  virtual base::Result<std::string> GetMetrics(const VexoClient& c, const base::Ctx& ctx) const = 0;
  // One status covers the whole batch, so a failure does not by itself say which event caused it.
  virtual base::Status ReportUIErrors(const VexoClient& c, const base::Ctx& ctx,
                                      const std::vector<UIErrorEvent>& events) const = 0;
  // Takes no limit, level or cursor; a caller that needs to filter or page has to use
  // GetDiagnosticLogsRaw.
  virtual base::Result<DiagnosticLogsResponse> GetDiagnosticLogs(const VexoClient& c, const base::Ctx& ctx) const = 0;

  // ---- Sessions
  virtual base::Result<ProcessResponse> CreateProcessWithRequest(const VexoClient& c, const base::Ctx& ctx,
                                                                 const ProcessCreateRequest& req) const = 0;
  // Shares its result type with WaitProcess, so the same code can handle a single reading and the
  // outcome of a wait.
  virtual base::Result<ProcessStatusResponse> GetProcessStatus(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& process_id) const = 0;
  // The record is const and may be held by others at the same time. A caller that wants to alter
  // it must copy the pointed-to object first; copying the pointer only adds another holder.
  virtual base::Result<SharedSessionDetail> GetProcessDetail(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& process_id,
                                                               bool include_preview) const = 0;
  // An absent map and a present but empty one are different inputs, so an override must test the
  // optional before reading the map and must not merge the two cases unintentionally.
  virtual base::Result<std::string> UpdateSettings(const VexoClient& c, const base::Ctx& ctx,
                                                   const std::string& process_id,
                                                   const std::optional<SettingsMap>& settings) const = 0;
  // The string is a byte container here. Binary content can include zero bytes, so use its size
  // rather than treating it as a C string.
  virtual base::Result<std::string> GetProcessCADBytes(const VexoClient& c, const base::Ctx& ctx,
                                                       const std::string& process_id) const = 0;
  virtual base::Result<std::string> GetSessionSnapshot(const VexoClient& c, const base::Ctx& ctx,
                                                       const std::string& process_id) const = 0;
  // No process id is passed, so the snapshot is the only argument that can identify the session.
  // The detail comes back by value, not as the shared const record that GetProcessDetail gives.
  virtual base::Result<SessionDetailResponse> HydrateSession(const VexoClient& c, const base::Ctx& ctx,
                                                             const std::string& snapshot) const = 0;
  // Reports success or failure only, without the extra flag that EvictSession returns.
  virtual base::Status DeleteEngineSession(const VexoClient& c, const base::Ctx& ctx,
                                           const std::string& process_id) const = 0;
  // The Result and the bool inside it are separate answers. Testing the Result tells whether the
  // call worked, and only dereferencing it gives the flag; a successful call that carries false
  // still tests as true.
  virtual base::Result<bool> EvictSession(const VexoClient& c, const base::Ctx& ctx,
                                          const std::string& process_id) const = 0;
  // The signature has no time limit of its own, so how long the caller is willing to wait must
  // come through the context or the client.
  virtual base::Result<ProcessStatusResponse> WaitProcess(const VexoClient& c, const base::Ctx& ctx,
                                                          const std::string& process_id) const = 0;
  // The handler sees a message by const reference and must copy whatever it wants to keep after
  // returning. Its Status result is the way to report a failure back to the code that invoked it.
  virtual base::Status StreamSessionEvents(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                           const SessionEventHandler& handler) const = 0;
  // Returns the complete v1 message, where GetProcessCADBytes returns just a string.
  virtual base::Result<spindrake::v1::GetSessionCadBytesResponse> GetSessionCADBytes(
      const VexoClient& c, const base::Ctx& ctx, const std::string& process_id) const = 0;
  // The job id comes before the session id, and both are strings, so the compiler does not notice
  // a swap. As with EvictSession, the bool must be read separately from the success of the call.
  virtual base::Result<bool> CancelJob(const VexoClient& c, const base::Ctx& ctx, const std::string& job_id,
                                       const std::string& session_id) const = 0;
  // A null profile is a legal argument for this type, so an override must check it before
  // dereferencing. The pointer passes no ownership, and the object has to live until the call
  // returns.
  virtual base::Result<SessionDetailResponse> SetSessionMachine(const VexoClient& c, const base::Ctx& ctx,
                                                                const std::string& process_id,
                                                                const std::string& machine_id,
                                                                const MachineConfig* profile) const = 0;

  // ---- Profile, feature, bend, scale and tube edits
  virtual base::Result<SolidDetail> UpdateProfile(const VexoClient& c, const base::Ctx& ctx,
                                                  const std::string& process_id, const std::string& solid_id,
                                                  const std::string& profile) const = 0;
  // The session is not a separate argument, so the target must be taken from the request, which
  // arrives as a pointer and can be null. The answer is the whole session detail, where
  // UpdateProfile returns a single solid.
  virtual base::Result<SessionDetailResponse> UpdateProfileDetailed(
      const VexoClient& c, const base::Ctx& ctx, const spindrake::v1::UpdateProfileRequest* request) const = 0;
  // A key missing from the patch differs from a key that holds JSON null: the first leaves the map
  // at size 0, the second gives it size 1. Code that builds or forwards a patch must keep that
  // difference.
  virtual base::Result<FeatureUpdateResponse> UpdateFeature(const VexoClient& c, const base::Ctx& ctx,
                                                            const std::string& process_id,
                                                            const std::string& feature_id,
                                                            const Patch& patch) const = 0;
  // There is no feature id argument, so anything that selects the features has to travel inside
  // the patch.
  virtual base::Result<BatchFeatureUpdateResponse> BatchUpdateFeatures(const VexoClient& c, const base::Ctx& ctx,
                                                                       const std::string& process_id,
                                                                       const Patch& patch) const = 0;
  // The index is a signed 64-bit number, so the type admits negative values and any range check
  // has to be made in code.
  virtual base::Result<BendUpdateResponse> UpdateBend(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id, std::int64_t bend_index,
                                                      const Patch& patch) const = 0;
  // Takes a typed request instead of a free-form patch and returns the whole session detail,
  // unlike UpdateBend with its own response type.
  virtual base::Result<SessionDetailResponse> UpdateBendMode(const VexoClient& c, const base::Ctx& ctx,
                                                             const std::string& process_id,
                                                             const BendModeUpdateRequest& req) const = 0;
  // The reply is not wrapped in a Result, so callers must inspect it instead of using the usual
  // success test. Keep the last two arguments in order, because bool and double convert silently:
  // passing 2.0 and then true would mean apply to all with a factor of 1.0.
  virtual RawEngineReply ScalePart(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                   const std::string& solid_id, bool apply_to_all, double scale_factor) const = 0;
  // The request is a map of keys to JSON values, so the compiler cannot catch a misspelt key as it
  // would a wrong member name in the TubeOverlayRequest used below.
  virtual base::Result<SessionDetailResponse> WrapSessionToTube(const VexoClient& c, const base::Ctx& ctx,
                                                                const std::string& process_id,
                                                                const NullableMap<base::Json>& wrap_request) const = 0;
  virtual base::Result<SessionDetailResponse> ApplyTubeOverlay(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& process_id,
                                                               const TubeOverlayRequest& overlay) const = 0;
  // Three string ids follow one another: session, solid, overlay. Their order is the only thing
  // that tells them apart.
  virtual base::Result<SessionDetailResponse> ClearTubeOverlayByID(const VexoClient& c, const base::Ctx& ctx,
                                                                   const std::string& process_id,
                                                                   const std::string& solid_id,
                                                                   const std::string& overlay_id) const = 0;

  // ---- G-code, post-processors and geometry
  virtual base::Result<GenerateGCodeResponse> GenerateGCodeWithOptions(const VexoClient& c, const base::Ctx& ctx,
                                                                       const std::string& process_id,
                                                                       const GenerateGCodeOptions& opts) const = 0;
  // Takes the same inputs as GenerateGCodeWithOptions, so a caller can switch between them without
  // rebuilding the options; only the response type differs.
  virtual base::Result<GenerateGCodeIRTraceResponse> GenerateGCodeWithIrTrace(
      const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
      const GenerateGCodeOptions& opts) const = 0;
  // The record is addressed by its G-code id alone, so the caller needs no process id.
  virtual base::Result<GCodeRecordDetail> GetGCodeRecord(const VexoClient& c, const base::Ctx& ctx,
                                                         const std::string& gcode_id) const = 0;
  // Uses the same key as GetGCodeRecord but returns a plain string instead of the decoded record.
  virtual base::Result<std::string> GetGCodeRaw(const VexoClient& c, const base::Ctx& ctx,
                                                const std::string& gcode_id) const = 0;
  virtual base::Result<ExtractRemnantPhotoResponse> ExtractRemnantFromPhoto(
      const VexoClient& c, const base::Ctx& ctx, const ExtractRemnantPhotoRequest& req) const = 0;
  // Source text comes first and units second; both are strings, so a swap would still compile.
  virtual base::Result<PostProcessorValidateResponse> ValidatePostProcessor(const VexoClient& c, const base::Ctx& ctx,
                                                                            const std::string& source,
                                                                            const std::string& units) const = 0;
  virtual base::Result<ImportControllerXMLResponse> ImportControllerXML(
      const VexoClient& c, const base::Ctx& ctx, const ImportControllerXMLRequest& req) const = 0;
  // The configuration is passed as JSON text, not as a parsed value, so its type gives no
  // assurance that it is well formed. It is also the last of three strings whose order matters.
  virtual base::Result<LintGCodeResponse> LintGCode(const VexoClient& c, const base::Ctx& ctx,
                                                    const std::string& dialect, const std::string& gcode,
                                                    const std::string& config_json) const = 0;
  // Items and results are two separate vectors, and nothing in the types ties their lengths
  // together. Compare the sizes before pairing entries by index.
  virtual base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
      const VexoClient& c, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const = 0;

  // ---- Nesting pack
  virtual base::Result<PackResponse> GetPack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                             std::int64_t stick_index) const = 0;
  // GetPack gives the caller a value of its own to modify. This one gives a pointer to a const
  // pack, which avoids copying the pack but requires a copy before any change.
  virtual base::Result<SharedPack> GetSharedPack(const VexoClient& c, const base::Ctx& ctx,
                                                 const std::string& process_id, std::int64_t stick_index) const = 0;
  virtual base::Result<PackResponse> UpdatePack(const VexoClient& c, const base::Ctx& ctx,
                                                const std::string& process_id, std::int64_t stick_index,
                                                const PackUpdateRequest& update) const = 0;
  // The solid id precedes the stick index here, whereas UpdatePack has the stick index directly
  // after the process id.
  virtual base::Result<PackResponse> SelectMatchingPack(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id, const std::string& solid_id,
                                                        std::int64_t stick_index) const = 0;
  virtual base::Result<PackResponse> ClearPack(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                               std::int64_t stick_index) const = 0;
  // Takes the same arguments as GetPack but returns the pack as JSON text, which suits a caller
  // that passes it on without reading its fields.
  virtual base::Result<std::string> GetPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                const std::string& process_id, std::int64_t stick_index) const = 0;
  virtual base::Result<std::string> UpdatePackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                   const std::string& process_id, std::int64_t stick_index,
                                                   const PackUpdateRequest& update) const = 0;
  virtual base::Result<std::string> SelectMatchingPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id, const std::string& solid_id,
                                                           std::int64_t stick_index) const = 0;
  // Takes no stick index, although ClearPack does, so the two cannot be exchanged without deciding
  // what happens to that argument.
  virtual base::Result<std::string> ClearPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                  const std::string& process_id) const = 0;

  // ---- Smart CAM
  virtual base::Result<SmartCAMPlan> GetSmartCAMPlan(const VexoClient& c, const base::Ctx& ctx,
                                                     const std::string& process_id,
                                                     const SmartCAMScopeQuery& query) const = 0;
  virtual base::Result<SmartCAMPlan> PatchSmartCAMSettings(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id,
                                                           const NullableMap<base::Json>& patch) const = 0;
  // Has the same parameter and result types as PatchSmartCAMSettings, so calling one in place of
  // the other compiles; the method name is the only distinction.
  virtual base::Result<SmartCAMPlan> ApplySmartCAMOverride(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id,
                                                           const NullableMap<base::Json>& override_map) const = 0;
  // Each index is optional, so an absent one is distinct from index 0, and an override must test
  // for presence rather than for a nonzero value. The scope is spread over separate arguments
  // here, while GetSmartCAMPlan takes it as one query object.
  virtual base::Result<std::string> GetSmartCamPlanJSON(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id,
                                                        std::optional<std::int64_t> stick_index,
                                                        std::optional<std::int64_t> part_index,
                                                        const std::string& solid_id, const std::string& mode) const = 0;
  virtual base::Result<std::string> PatchSmartCamSettingsJSON(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& process_id,
                                                              const NullableMap<base::Json>& patch) const = 0;
  // Mirrors ApplySmartCAMOverride argument for argument and differs only in giving a string
  // instead of a SmartCAMPlan, so a change to one signature usually calls for the same change in
  // the other.
  virtual base::Result<std::string> ApplySmartCamOverrideJSON(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& process_id,
                                                              const NullableMap<base::Json>& override_map) const = 0;

  // ---- Parametric parts
  virtual base::Result<ParametricGenerateResponse> GenerateParametric(const VexoClient& c, const base::Ctx& ctx,
                                                                      const std::string& body) const = 0;
};

// The HTTP road; one stateless value shared by every client.
std::shared_ptr<const EngineTransport> HTTPEngineTransportShared();
// The gRPC road over `backend` (not owned; it must outlive every client
// that holds the transport).
std::shared_ptr<const EngineTransport> NewGRPCEngineTransport(GRPCBackend* backend);

}  // namespace spindrake::vexoapi
