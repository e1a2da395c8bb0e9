/*
 * Carries gRPC calls over to the HTTP handler in the same process and brings the answers back.
 * CallRoute builds a request by hand, runs ServeEngineAPI on it directly and keeps the status, the
 * text and, where it parses, the JSON. StatusOfRoute then reads that reply and, for a failure,
 * uses RowOf to choose the gRPC status and the engine's error code. No socket is involved, so
 * whatever a server would fill in from the wire has to be set here.
 */
#include "engine_standin/grpc_http_bridge.h"

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include "base/gofmt.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/http_routes.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::StatusCode;

struct Row {
  StatusCode code;
  pb::EngineErrorCode engine;
};

// The code text is looked at before the HTTP status, so a 422 with "chuck_jaw_collision_blocked"
// becomes FAILED_PRECONDITION rather than the INVALID_ARGUMENT that a plain 422 gives.
Row RowOf(int status, const std::string& code) {
  // The engine sends every keep-out refusal, the chuck jaws' too, as one class.
  if (code == "chuck_jaw_collision_blocked") {
    return {StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED};
  }
  // A post-processor that failed or refused the job: the CAM check failed.
  if (code == "POST_PROCESSOR_ERROR") {
    return {StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_CAM_VALIDATION_ERROR};
  }
  switch (status) {
    case 400:
    case 422: return {StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT};
    case 401: return {StatusCode::UNAUTHENTICATED, pb::ENGINE_ERROR_CODE_UNAUTHORIZED};
    case 404: return {StatusCode::NOT_FOUND, pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND};
    case 409:
      return {StatusCode::FAILED_PRECONDITION, code == "KEEP_OUT_COLLISION"
                                                   ? pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED
                                                   : pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT};
    case 410: return {StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED};
    case 413: return {StatusCode::RESOURCE_EXHAUSTED, pb::ENGINE_ERROR_CODE_PAYLOAD_TOO_LARGE};
    // Takes every status not listed above, such as 500, and also the 0 that a RouteReply starts
    // with.
    default: return {StatusCode::INTERNAL, pb::ENGINE_ERROR_CODE_INTERNAL};
  }
}

}  // namespace

RouteReply CallRoute(EngineState& st, const std::string& method, const std::vector<std::string>& segments,
                     const std::map<std::string, std::string>& query, const std::string& body) {
  httplib::Request req;
  req.method = method;
  std::string path = "/v1";
  // The segments {"process", "s1", "pack"} give "/v1/process/s1/pack".
  for (const std::string& s : segments) {
    path += "/" + base::PathEscape(s);
  }
  req.path = path;
  req.target = path;
  // The first pair is joined with "?" and later ones with "&", as in "?a=1&b=2". The params take
  // the unescaped values, because nothing parses the target of a request built by hand.
  std::string sep = "?";
  for (const auto& [k, v] : query) {
    req.target += sep + base::QueryEscape(k) + "=" + base::QueryEscape(v);
    sep = "&";
    req.params.emplace(k, v);
  }
  req.body = body;
  req.remote_addr = "127.0.0.1";
  httplib::Response res;
  ServeEngineAPI(st, req, res);
  RouteReply out;
  out.status = res.status;
  out.body = res.body;
  // A body that is not JSON is no failure here: json stays empty and StatusOfRoute falls back to
  // the raw text.
  if (auto j = base::ParseJSON(res.body)) {
    out.json = std::move(*j);
  }
  return out;
}

grpc::Status StatusOfRoute(const RouteReply& r, const std::string& session_id) {
  if (r.status >= 200 && r.status < 300) {
    return grpc::Status::OK;
  }
  // Anything but a JSON object counts as an empty one, so the lookups below find nothing and use
  // their defaults.
  const Json body = r.json && r.json->is_object() ? *r.json : Json::object();
  // The value is read as text only once it has proved to be a string. A body of {"error": 5} thus
  // has no message, and the whole body text is used instead.
  std::string message = body.value("error", Json("")).is_string() ? body.value("error", "") : "";
  if (message.empty()) {
    message = r.body.empty() ? "engine error" : r.body;
  }
  const std::string code = body.value("code", Json("")).is_string() ? body.value("code", "") : "";
  Row row = RowOf(r.status, code);
  pb::EngineErrorDetail d;
  d.set_code(row.engine);
  d.set_message(message);
  if (!session_id.empty()) {
    d.set_session_id(session_id);
  }
  if (auto it = body.find("validation_errors"); it != body.end() && it->is_array()) {
    // Entries that are not strings are skipped; the rest keep their order.
    for (const Json& v : *it) {
      if (v.is_string()) {
        d.add_validation_errors(v.get<std::string>());
      }
    }
  }
  if (auto it = body.find("keep_out_collisions"); it != body.end() && it->is_array()) {
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = true;
    for (const Json& c : *it) {
      pb::KeepOutCollisionDiagnostic m;
      // A collision that does not fit the message is left out, so one odd entry does not cost the
      // caller the others or the status itself.
      if (google::protobuf::util::JsonStringToMessage(base::DumpJSON(c), &m, opts).ok()) {
        *d.add_keep_out_collisions() = std::move(m);
      }
    }
  }
  return ErrorStatus(row.code, message, &d);
}

// Reads the detail straight from the session store. Only when there is none does it call the
// session's GET route, so that the caller gets the same failure over gRPC as over HTTP. `out` is
// written only when the store had the detail.
grpc::Status DetailBytes(EngineState& st, const std::string& session_id, std::string* out) {
  auto text = st.sessions.DetailText(session_id, true);
  if (!text) {
    return StatusOfRoute(CallRoute(st, "GET", {"process", session_id}), session_id);
  }
  *out = *text;
  return grpc::Status::OK;
}

// Goes through text: the message is printed and parsed again. Keeping the field names gives
// "session_id" where the default would give "sessionId". Text that does not parse yields an empty
// object.
Json MessageJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(m, &text, opts);
  return base::ParseJSON(text).value_or(Json::object());
}

}  // namespace spindrake::standin
