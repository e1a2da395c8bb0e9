// G-code generation, stored records, post-processor validation, controller
// import and linting over gRPC (GCodeService).

#include <fmt/format.h>

#include "base/gofmt.h"
#include "vexoapi/grpc_gcode.h"
#include "vexoapi/grpc_wrappers.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::vexoapi {

namespace pb = spindrake::v1;
using grpcw::NonBlank;

// Requests for G-code are assembled from options, sent to the engine, and the replies turned into
// records. Generation comes in two forms, plain and with a trace, which share
// buildGenerateGCodeRequest and decodeGenerateGCodeResponse, so a change to either helper affects
// both. The decoders read the JSON record first and then fill its gaps from the plain reply
// fields, an order the fallbacks rely on. Generation goes through SessionCall with the session id,
// while record lookup, validation, import and linting use DirectCall, which takes none.
// GetGCodeRaw makes no call of its own but reads the result of GetGCodeRecord.
base::Result<pb::GenerateGCodeRequest> buildGenerateGCodeRequest(const std::string& process_id,
                                                                 const GenerateGCodeOptions& o) {
  auto id = NonBlank(process_id);
  if (!id) {
    return base::Fail("process_id is required");
  }
  pb::GenerateGCodeRequest req;
  req.set_session_id(*id);
  req.set_pack_mode(o.PackMode);
  if (auto u = NonBlank(o.Units)) {
    req.set_units(*u);
  }
  if (o.OmitFirst90DegreeCut) {
    req.set_omit_first_90_degree_cut(*o.OmitFirst90DegreeCut);
  }
  // In pack mode a solid id in the options is left out of the request, even when it is not blank.
  if (!o.PackMode) {
    if (auto s = NonBlank(o.SolidID)) {
      req.set_solid_id(*s);
    }
  }
  // The override flags are written only when true; otherwise their fields stay unset.
  if (o.OverrideChuckJawBlock) {
    req.set_override_chuck_jaw_block(true);
  }
  if (o.OverrideSteadyRestPause) {
    req.set_override_steady_rest_pause(true);
  }
  if (auto p = NonBlank(o.CustomPostID)) {
    req.set_custom_post_id(*p);
  }
  // Only a truly empty source is left out. The text is neither trimmed nor tested for blanks, so
  // it arrives exactly as written.
  if (!o.CustomPostSource.empty()) {
    req.set_custom_post_source(o.CustomPostSource);
  }
  if (o.BenderDie) {
    *req.mutable_bender_die() = ToProto(*o.BenderDie);
  }
  // A copy, because the die table is added below and the caller's options are const.
  std::map<std::string, base::Json> extra = o.ExtraOptions;
  if (!o.BenderDies.empty()) {
    // The dies travel in two forms: this repeated field holds them in key order but without their
    // keys, and the table added to the extra options keeps the keys.
    for (const auto& [key, die] : o.BenderDies) {  // std::map: byte order
      *req.add_bender_dies() = ToProto(die);
    }
    auto table = ToJSONValue(o.BenderDies);
    if (!table) {
      return base::Fail(base::Wrapf(table.error(), "marshal generate gcode extra_options_json: {}"));
    }
    // Assignment replaces any "bender_dies" entry the caller put into ExtraOptions, so the typed
    // dies win.
    extra["bender_dies"] = std::move(*table);
  }
  // With no extra options and no dies the field stays unset; an empty object is not sent.
  if (!extra.empty()) {
    auto j = MarshalJSON(extra);
    if (!j) {
      return base::Fail(base::Wrapf(j.error(), "marshal generate gcode extra_options_json: {}"));
    }
    req.set_extra_options_json(std::move(*j));
  }
  return req;
}

base::Result<GenerateGCodeResponse> decodeGenerateGCodeResponse(const pb::GenerateGCodeResponse* reply,
                                                                const std::string& process_id) {
  // Null comes from GenerateGCodeWithIrTrace when its reply has no inner response; the plain call
  // passes the address of a real reply.
  if (reply == nullptr) {
    return base::Fail("GenerateGCode returned nil response");
  }
  GenerateGCodeResponse out;
  // A blank record is no error: out keeps its defaults and the steps below fill it from the reply
  // fields.
  if (std::string_view rec = base::TrimSpace(reply->record_json()); !rec.empty()) {
    if (auto s = UnmarshalJSON(rec, out); !s) {
      return base::Fail(base::Wrapf(s.error(), "decode GenerateGCode record_json: {}"));
    }
  }
  if (out.GCodeID.empty()) {
    out.GCodeID = reply->gcode_id();
  }
  if (out.ProcessID.empty()) {
    out.ProcessID = std::string(base::TrimSpace(process_id));
  }
  // This must precede the file built below, which takes over the count. A count already in the
  // record is kept.
  if (out.LineCount == 0 && reply->line_count() > 0) {
    out.LineCount = reply->line_count();
  }
  // A program without a file list is presented as one file. With no files in the record, a
  // line_count of 120 and some program text, the result is a single "program.nc" of 120 lines, and
  // FilesCount then becomes 1.
  if ((!out.Files || out.Files->empty()) && !reply->gcode().empty()) {
    out.Files.emplace();
    out.Files->push_back({.Name = "program.nc", .LineCount = out.LineCount, .GCode = reply->gcode()});
  }
  if (out.FilesCount == 0 && out.Files && !out.Files->empty()) {
    out.FilesCount = static_cast<std::int64_t>(out.Files->size());
  }
  // The text is taken from the reply field whatever the record held, whereas
  // decodeGCodeRecordDetail prefers the text of the record.
  out.GCode = reply->gcode();
  return out;
}

base::Result<GCodeRecordDetail> decodeGCodeRecordDetail(const pb::GetGCodeRecordResponse& reply) {
  GCodeRecordDetail out;
  if (std::string_view rec = base::TrimSpace(reply.record_json()); !rec.empty()) {
    if (auto s = UnmarshalJSON(rec, out); !s) {
      return base::Fail(base::Wrapf(s.error(), "decode GetGCodeRecord record_json: {}"));
    }
  }
  if (out.ID.empty()) {
    out.ID = reply.gcode_id();
  }
  if (out.GCode.empty()) {
    out.GCode = reply.gcode();
  }
  // Both members are made present even if the record lacks them, so readers of the result get
  // empty containers and not absent ones.
  if (!out.SettingsUsed) {
    out.SettingsUsed.emplace();
  }
  if (!out.Files) {
    out.Files.emplace();
  }
  return out;
}

base::Result<GenerateGCodeResponse> GRPCEngineTransport::GenerateGCodeWithOptions(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, const GenerateGCodeOptions& opts) const {
  auto stubs = grpcw::Stubs(c, "GenerateGCodeWithOptions requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto req = buildGenerateGCodeRequest(process_id, opts);
  if (!req) {
    return base::Fail(req.error());
  }
  // The id is read back from the finished request, so the call and the message name the same
  // session.
  auto reply = grpcw::SessionCall<pb::GenerateGCodeResponse>(
      c, ctx, req->session_id(), *stubs,
      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GenerateGCodeResponse* out) {
        return s.GCode->GenerateGCode(gc, *req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return decodeGenerateGCodeResponse(&*reply, process_id);
}

base::Result<GenerateGCodeIRTraceResponse> GRPCEngineTransport::GenerateGCodeWithIrTrace(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, const GenerateGCodeOptions& opts) const {
  auto stubs = grpcw::Stubs(c, "GenerateGCodeWithIrTrace requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto inner = buildGenerateGCodeRequest(process_id, opts);
  if (!inner) {
    return base::Fail(inner.error());
  }
  pb::GenerateGCodeWithIrTraceRequest req;
  *req.mutable_request() = std::move(*inner);
  auto reply = grpcw::SessionCall<pb::GenerateGCodeWithIrTraceResponse>(
      c, ctx, req.request().session_id(), *stubs,
      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GenerateGCodeWithIrTraceResponse* out) {
        return s.GCode->GenerateGCodeWithIrTrace(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  // A missing inner response is passed as null so that it fails in the decoder. Reading response()
  // directly would give protobuf's default instance and look like an empty program.
  auto decoded = decodeGenerateGCodeResponse(reply->has_response() ? &reply->response() : nullptr, process_id);
  if (!decoded) {
    return base::Fail(decoded.error());
  }
  std::string_view trace = base::TrimSpace(reply->ir_trace_json());
  // The trace is what sets this call apart, so a reply without one is an error even though its
  // program decoded well.
  if (trace.empty()) {
    return base::Fail("GenerateGCodeWithIrTrace returned empty ir_trace_json");
  }
  GenerateGCodeIRTraceResponse out;
  out.GCodeID = decoded->GCodeID;
  out.GCode = reply->response().gcode();
  out.IRTraceJSON.bytes = std::string(trace);
  // The move comes last because GCodeID is read from decoded above.
  out.Response = std::move(*decoded);
  return out;
}

base::Result<GCodeRecordDetail> GRPCEngineTransport::GetGCodeRecord(const VexoClient& c, const base::Ctx& ctx,
                                                                    const std::string& gcode_id) const {
  auto stubs = grpcw::Stubs(c, "GetGCodeRecord requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = NonBlank(gcode_id);
  if (!id) {
    return base::Fail("gcode_id is required");
  }
  pb::GetGCodeRecordRequest req;
  req.set_gcode_id(*id);
  // GetGCodeRaw depends on this: it searches the files when the record has no program text of its
  // own.
  req.set_include_files(true);
  auto reply = grpcw::DirectCall<pb::GetGCodeRecordResponse>(
      c, ctx, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GetGCodeRecordResponse* out) {
        return s.GCode->GetGCodeRecord(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return decodeGCodeRecordDetail(*reply);
}

base::Result<std::string> GRPCEngineTransport::GetGCodeRaw(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& gcode_id) const {
  // Files are asked for too: a record may keep its program in its files
  // only, and the raw download must not come back empty then.
  auto rec = GetGCodeRecord(c, ctx, gcode_id);
  if (!rec) {
    return base::Fail(rec.error());
  }
  if (!rec->GCode.empty()) {
    return rec->GCode;
  }
  // The first file with text is returned alone; files are not joined. If the first is empty and
  // the next two hold text, the second is the result.
  for (const GCodeFileDetail& f : rec->Files.value_or(std::vector<GCodeFileDetail>{})) {
    if (!f.GCode.empty()) {
      return f.GCode;
    }
  }
  // An empty program is reported as an error, so a successful result is never an empty string.
  return base::Fail(fmt::format("gcode record {} holds no program text", base::Quote(rec->ID)));
}

base::Result<PostProcessorValidateResponse> GRPCEngineTransport::ValidatePostProcessor(const VexoClient& c,
                                                                                       const base::Ctx& ctx,
                                                                                       const std::string& source,
                                                                                       const std::string& units) const {
  auto stubs = grpcw::Stubs(c, "ValidatePostProcessor requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::ValidatePostProcessorRequest req;
  req.set_source(source);
  if (auto u = NonBlank(units)) {
    req.set_units(*u);
  }
  auto reply = grpcw::DirectCall<pb::ValidatePostProcessorResponse>(
      c, ctx, *stubs,
      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ValidatePostProcessorResponse* out) {
        return s.GCode->ValidatePostProcessor(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return postProcessorValidateResponseFromPB(&*reply);
}

base::Result<ImportControllerXMLResponse> GRPCEngineTransport::ImportControllerXML(
    const VexoClient& c, const base::Ctx& ctx, const ImportControllerXMLRequest& in) const {
  auto stubs = grpcw::Stubs(c, "ImportControllerXML requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::ImportControllerXmlRequest req;
  // Trimmed but not tested, so a blank controller is sent as an empty string.
  req.set_controller(std::string(base::TrimSpace(in.Controller)));
  if (auto h = NonBlank(in.HeadID)) {
    req.set_head_id(*h);
  }
  // The byte form wins when both are filled; the XML string is used only when the bytes are empty.
  req.set_xml_bytes(!in.XMLBytes.bytes.empty() ? in.XMLBytes.bytes : in.XML);
  if (auto f = NonBlank(in.Filename)) {
    req.set_filename(*f);
  }
  auto reply = grpcw::DirectCall<pb::ImportControllerXmlResponse>(
      c, ctx, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ImportControllerXmlResponse* out) {
        return s.GCode->ImportControllerXml(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  std::string_view result = base::TrimSpace(reply->result_json());
  if (result.empty()) {
    return base::Fail("ImportControllerXml returned empty result_json");
  }
  ImportControllerXMLResponse out;
  std::map<std::string, base::Json> obj;
  // Decoding into a map accepts a JSON object only, so an array or a bare value fails here and
  // neither output is filled.
  if (auto s = UnmarshalJSON(result, obj); !s) {
    return base::Fail(base::Wrapf(s.error(), "decode ImportControllerXml result_json: {}"));
  }
  // The result is kept twice, as the trimmed original text and as the decoded object. The text is
  // copied because the view points into the local reply.
  out.ResultJSON.bytes = std::string(result);
  out.Result = std::move(obj);
  return out;
}

base::Result<LintGCodeResponse> GRPCEngineTransport::LintGCode(const VexoClient& c, const base::Ctx& ctx,
                                                               const std::string& dialect, const std::string& gcode,
                                                               const std::string& config_json) const {
  auto stubs = grpcw::Stubs(c, "LintGCode requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::LintGCodeRequest req;
  req.set_dialect(std::string(base::TrimSpace(dialect)));
  req.set_gcode(gcode);
  // The configuration is passed on as trimmed text without being parsed, so malformed JSON is not
  // noticed before the call.
  req.set_config_json(std::string(base::TrimSpace(config_json)));
  auto reply = grpcw::DirectCall<pb::LintGCodeResponse>(
      c, ctx, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::LintGCodeResponse* out) {
        return s.GCode->LintGCode(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  LintGCodeResponse out;
  out.Valid = reply->valid();
  // Blank findings are no error: both findings members keep their defaults and only Valid speaks.
  // Findings that are present but do not decode fail the whole call, even when the reply says
  // valid.
  if (std::string_view findings = base::TrimSpace(reply->findings_json()); !findings.empty()) {
    std::map<std::string, base::Json> obj;
    if (auto s = UnmarshalJSON(findings, obj); !s) {
      return base::Fail(base::Wrapf(s.error(), "decode LintGCode findings_json: {}"));
    }
    out.FindingsJSON.bytes = std::string(findings);
    out.Findings = std::move(obj);
  }
  return out;
}

}  // namespace spindrake::vexoapi
