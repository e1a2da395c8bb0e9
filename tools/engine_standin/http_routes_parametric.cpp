// Parametric generation over HTTP (see parametric_export.h for what the
// stand-in does with a request).

#include <httplib.h>

#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/parametric_export.h"

namespace spindrake::standin {

// Once the path matches, this answers every request itself, errors included. The flags in the body
// are tested in order: export_only, then standin_binary, and a new session when neither is set, so
// export_only wins if both are.
bool ServeParametricRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                           httplib::Response& res) {
  if (seg.size() != 3 || seg[0] != "v1" || seg[1] != "parametric" || seg[2] != "generate") {
    return false;
  }
  // Tested after the path, so a wrong method here gets a 405 and not the false of a foreign path.
  if (req.method != "POST") {
    ReplyEngineError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
    return true;
  }
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "parametric request must be a JSON object", "INVALID_REQUEST");
    return true;
  }
  if (TrueKey(*body, "export_only")) {
    // An empty result is not an error: the request then goes on to the export that writes to
    // output_dir and answers with a manifest.
    if (auto step = ParametricStepExport(*body)) {
      res.status = 200;
      res.set_header("Content-Disposition", "attachment; filename=\"" + step->name + "\"");
      res.set_content(step->content, "application/step");
      return true;
    }
    auto manifest = WriteParametricExport(*body, TextKey(*body, "output_dir"));
    if (!manifest) {
      ReplyEngineError(res, 400, manifest.error().message(), "INVALID_REQUEST");
      return true;
    }
    ReplyJSON(res, 200, *manifest);
    return true;
  }
  if (TrueKey(*body, "standin_binary")) {
    // As over gRPC: a given name (an empty one gives no download name) and
    // content type replace the defaults.
    std::string name = body->contains("standin_filename") ? TextKey(*body, "standin_filename") : "parts.dxf";
    std::string type = TextKey(*body, "standin_content_type");
    res.status = 200;
    if (!name.empty()) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    res.set_content(kStandinBinaryFile, type.empty() ? "application/octet-stream" : type);
    return true;
  }
  // Only this last branch touches `st`; the exports and the canned binary create no session.
  auto id = NewParametricSession(st.sessions);
  if (!id) {
    ReplyEngineError(res, 500, id.error().message(), "INTERNAL");
    return true;
  }
  // open_pack just hands the request's open_in_pack flag back to the client.
  ReplyJSON(res, 200, {{"process_id", *id}, {"open_pack", TrueKey(*body, "open_in_pack")}});
  return true;
}

}  // namespace spindrake::standin
