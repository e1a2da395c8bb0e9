/*
 * Serves the G-code calls: generation, record lookup, post-processor validation, controller import
 * and a canned lint. Apart from lint, they go through the HTTP routes and reshape the answers into
 * gRPC replies. Both generation methods share one helper, which posts the request as JSON and then
 * looks up the stored program by the id the route returned. Plain generation can first wait in a
 * hold set by a test, ending as cancelled if the caller leaves.
 */
#include "engine_standin/grpc_gcode_calls.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_http_bridge.h"
#include "spindrake/v1/gcode.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// Builds the route's body from the options the caller set. Optional fields are tested by presence,
// so an override explicitly set to false is sent as false, while an unset one leaves no key.
Json GenerateBody(const pb::GenerateGCodeRequest& r) {
  Json b = Json::object();
  if (r.has_pack_mode()) {
    b["pack_mode"] = r.pack_mode();
  }
  if (r.has_solid_id()) {
    b["solid_id"] = r.solid_id();
  }
  if (r.has_units()) {
    b["units"] = r.units();
  }
  if (r.has_omit_first_90_degree_cut()) {
    b["omit_first_90_degree_cut"] = r.omit_first_90_degree_cut();
  }
  if (r.has_override_chuck_jaw_block()) {
    b["override_chuck_jaw_block"] = r.override_chuck_jaw_block();
  }
  if (r.has_override_steady_rest_pause()) {
    b["override_steady_rest_pause"] = r.override_steady_rest_pause();
  }
  if (r.has_custom_post_id()) {
    b["custom_post_id"] = r.custom_post_id();
  }
  if (r.has_custom_post_source()) {
    b["custom_post_source"] = r.custom_post_source();
  }
  if (r.has_bender_die()) {
    b["bender_die"] = MessageJSON(r.bender_die());
  }
  // A repeated field has no presence of its own, so an empty list cannot be told from an omitted
  // one and sends no key.
  if (r.bender_dies_size() > 0) {
    b["bender_dies"] = Json::array();
    for (const auto& d : r.bender_dies()) {
      b["bender_dies"].push_back(MessageJSON(d));
    }
  }
  // Extra options that do not parse to a JSON object are dropped without failing the call. They
  // are nested under their own key, so they cannot overwrite the fields set above.
  if (auto extra = base::ParseJSON(r.extra_options_json()); extra && extra->is_object()) {
    b["extra_options"] = *extra;
  }
  return b;
}

class GCodeService final : public pb::GCodeService::Service {
 public:
  explicit GCodeService(EngineState& st) : st_(st), gate_(st) {}

  Status GenerateGCode(ServerContext* ctx, const pb::GenerateGCodeRequest* req,
                       pb::GenerateGCodeResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/GenerateGCode", *req, reply)) {
      return *st;
    }
    // Waits after the gate and before the route is called, so a cancelled generation produces no
    // program. The id is trimmed just as Generate trims it, so both steps refer to the same
    // session. When the hold runs out, generation goes on as usual.
    if (WaitWhileHeld(ctx, TrimBlanks(req->session_id()))) {
      return Status(StatusCode::CANCELLED, "generation cancelled by the caller");
    }
    return Generate(*req, reply);
  }

  Status GenerateGCodeWithIrTrace(ServerContext* ctx, const pb::GenerateGCodeWithIrTraceRequest* req,
                                  pb::GenerateGCodeWithIrTraceResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/GenerateGCodeWithIrTrace", *req, reply)) {
      return *st;
    }
    // Generate fills the nested response in place, and the trace below reads its id and line count
    // from there, so it has to run first.
    if (auto s = Generate(req->request(), reply->mutable_response()); !s.ok()) {
      return s;
    }
    // A canned trace: one block per program line.
    reply->set_ir_trace_json(base::DumpJSON(
        {{"gcode_id", reply->response().gcode_id()}, {"blocks", reply->response().line_count()}}));
    return Status::OK;
  }

  Status GetGCodeRecord(ServerContext* ctx, const pb::GetGCodeRecordRequest* req,
                        pb::GetGCodeRecordResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/GetGCodeRecord", *req, reply)) {
      return *st;
    }
    RouteReply r = CallRoute(st_, "GET", {"gcode", req->gcode_id()}, {{"format", "json"}});
    if (auto s = StatusOfRoute(r); !s.ok()) {
      return s;
    }
    // An answer without JSON becomes an empty object, so the reads below fall back to the
    // requested id and an empty program.
    Json rec = r.json.value_or(Json::object());
    // Removed before the record is serialised, so the files appear in record_json only on request.
    if (!req->include_files()) {
      rec.erase("files");
    }
    reply->set_gcode_id(rec.value("id", req->gcode_id()));
    reply->set_gcode(rec.value("gcode", ""));
    reply->set_record_json(base::DumpJSON(rec));
    return Status::OK;
  }

  Status ValidatePostProcessor(ServerContext* ctx, const pb::ValidatePostProcessorRequest* req,
                               pb::ValidatePostProcessorResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/ValidatePostProcessor", *req, reply)) {
      return *st;
    }
    Json body = {{"source", req->source()}};
    if (req->has_units()) {
      body["units"] = req->units();
    }
    RouteReply r = CallRoute(st_, "POST", {"post-processors", "validate"}, {}, base::DumpJSON(body));
    if (auto s = StatusOfRoute(r); !s.ok()) {
      return s;
    }
    google::protobuf::util::JsonParseOptions opts;
    // Keys the reply message does not define are skipped, so the route may answer with more than
    // the message holds. A known field of the wrong type still fails the decoding and gives
    // INTERNAL.
    opts.ignore_unknown_fields = true;
    if (!google::protobuf::util::JsonStringToMessage(r.body, reply, opts).ok()) {
      return EngineError(StatusCode::INTERNAL, pb::ENGINE_ERROR_CODE_INTERNAL, "validation reply did not decode");
    }
    return Status::OK;
  }

  Status ImportControllerXml(ServerContext* ctx, const pb::ImportControllerXmlRequest* req,
                             pb::ImportControllerXmlResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/ImportControllerXml", *req, reply)) {
      return *st;
    }
    std::string controller = TrimBlanks(req->controller());
    // The name is trimmed and lowercased before it reaches the route, so " ABC " is sent as "abc".
    // Taking unsigned char matters because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(controller.begin(), controller.end(), controller.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::map<std::string, std::string> query = {{"controller", controller}};
    if (req->has_head_id()) {
      query["head_id"] = req->head_id();
    }
    // The body here is the raw XML, not JSON, so the controller and head id have to travel in the
    // query.
    RouteReply r = CallRoute(st_, "POST", {"machines", "import"}, query, req->xml_bytes());
    if (auto s = StatusOfRoute(r); !s.ok()) {
      return s;
    }
    reply->set_result_json(r.body);
    return Status::OK;
  }

  Status LintGCode(ServerContext* ctx, const pb::LintGCodeRequest* req, pb::LintGCodeResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GCodeService/LintGCode", *req, reply)) {
      return *st;
    }
    // Canned rule: a program must end with M30 or M2.
    const std::string& g = req->gcode();
    const bool ends = g.find("M30") != std::string::npos || g.find("M2\n") != std::string::npos;
    Json findings = Json::array();
    if (!ends) {
      findings.push_back({{"severity", "error"}, {"code", "missing_program_end"}, {"message", "no M30 or M2"}});
    }
    // A program with findings is still a successful call: the status stays OK and the verdict is
    // in valid and the findings list.
    reply->set_valid(ends);
    reply->set_findings_json(base::DumpJSON({{"dialect", req->dialect()}, {"findings", findings}}));
    return Status::OK;
  }

 private:
  // For a held generation: waits until the caller cancels (true) or the
  // hold runs out (false).
  bool WaitWhileHeld(ServerContext* ctx, const std::string& id) {
    // The callback asks the context anew whenever it is called, so a cancellation that arrives
    // during the wait can be noticed.
    return st_.gcode.WaitWhileHeld(
        id, [ctx] { return ctx->IsCancelled(); }, st_.controls);
  }

  Status Generate(const pb::GenerateGCodeRequest& req, pb::GenerateGCodeResponse* reply) {
    std::string id = TrimBlanks(req.session_id());
    // Checked before the path is built, since the id becomes one of its segments.
    if (id.empty()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "session_id is required");
    }
    RouteReply r = CallRoute(st_, "POST", {"process", id, "gcode"}, {}, base::DumpJSON(GenerateBody(req)));
    if (auto s = StatusOfRoute(r, id); !s.ok()) {
      return s;
    }
    Json out = r.json.value_or(Json::object());
    const std::string gcode_id = out.value("gcode_id", "");
    // The route's answer supplies the id and line count, while the program text and feature count
    // come from the stored record. If no record is found under that id, those two fields stay
    // unset and the call still succeeds.
    auto rec = st_.features.GCode(gcode_id);
    reply->set_gcode_id(gcode_id);
    // The 0LL default makes the count be read as a 64-bit integer before it is narrowed to the
    // field's type; a missing count gives 0.
    reply->set_line_count(static_cast<uint32_t>(out.value("line_count", 0LL)));
    if (rec) {
      reply->set_gcode(rec->value("gcode", ""));
      reply->set_features_count(static_cast<uint32_t>(rec->value("features_count", 0LL)));
    }
    // Holds the route's answer unchanged, not the stored record looked up above.
    reply->set_record_json(r.body);
    return Status::OK;
  }

  // The gate refers to the same state, which must outlive this service.
  EngineState& st_;
  Gate gate_;
};

}  // namespace

// Ownership of the service passes to the caller, but not that of the state, which it merely refers
// to.
std::unique_ptr<grpc::Service> NewGCodeService(EngineState& st) { return std::make_unique<GCodeService>(st); }

}  // namespace spindrake::standin
