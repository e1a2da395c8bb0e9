// Parametric part generation over gRPC (ParametricService). One call, never
// re-hydrated: the request names no session. A machine profile or
// preferences the request carries but that do not decode fail the call, so
// that parts are never generated for another machine without a word.

#include <fmt/format.h>

#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/parametric.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;

}  // namespace

base::Result<ParametricGenerateResponse> GRPCEngineTransport::GenerateParametric(const VexoClient& c,
                                                                                 const base::Ctx& ctx,
                                                                                 const std::string& body) const {
  // Must stay in scope until the end of the method, since the payload and the output folder it
  // holds are used right up to the last return.
  auto prepared = prepareParametricPayload(body);
  if (!prepared) {
    return base::Fail(prepared.error());
  }
  // prepared->cleanup removes the export folder on every way out.
  auto doc = codec::ParseDocument(prepared->payload, false);
  // A parse failure and valid JSON that is not an object, such as a list, get the same message
  // prefix; only the cause differs.
  if (!doc || !doc->is_object()) {
    return base::Fail(base::Wrapf(doc ? base::Error("not a JSON object") : doc.error(),
                                  "decode parametric JSON payload: {}"));
  }

  pb::GenerateParametricRequest req;
  // A missing mode, or one that is not a string, is left unset here and does not fail the call.
  if (auto it = doc->find("mode"); it != doc->end() && it->is_string()) {
    req.set_mode(std::string(base::TrimSpace(it->get_ref<const std::string&>())));
  }
  // Sends the prepared payload and not the caller's body, the same text that the fields around it
  // are read from.
  req.set_request_json(prepared->payload);
  if (!prepared->output_dir.empty()) {
    req.set_output_dir(prepared->output_dir);
  }
  // Null counts as not given. A profile that is given can fail twice, in decoding and in
  // conversion, and each has its own message; the preferences below can fail only in decoding.
  if (auto it = doc->find("machine_config"); it != doc->end() && !it->is_null()) {
    MachineConfig cfg;
    if (auto s = DecodeValue(*it, cfg); !s) {
      return base::Fail(base::Wrapf(s.error(), "decode parametric machine_config: {}"));
    }
    auto snapshot = ToProto(cfg);
    if (!snapshot) {
      return base::Fail(base::Wrapf(snapshot.error(), "convert parametric machine_config: {}"));
    }
    *req.mutable_machine_config() = std::move(*snapshot);
  }
  if (auto it = doc->find("user_preferences"); it != doc->end() && !it->is_null()) {
    UserPreferences prefs;
    if (auto s = DecodeValue(*it, prefs); !s) {
      return base::Fail(base::Wrapf(s.error(), "decode parametric user_preferences: {}"));
    }
    *req.mutable_user_preferences() = ToProto(prefs);
  }

  // The backend is checked after the body, so a malformed request is reported as such even when no
  // backend is attached.
  if (backend_ == nullptr) {
    return base::Fail("gRPC backend is not attached");
  }
  auto stubs = backend_->stubs();
  if (!stubs || !stubs->Parametric) {
    return base::Fail("gRPC backend parametric client is not initialized");
  }
  auto reply = grpcUnary<pb::GenerateParametricResponse>(
      ctx, backend_->AuthToken(), c.CallTimeout(), [&](grpc::ClientContext* cc, pb::GenerateParametricResponse* out) {
        return stubs->Parametric->GenerateParametric(cc, req, out);
      });
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }

  // Binary data takes precedence: if it is there, response_json is not looked at. The type falls
  // back to a generic one, and without a filename no disposition is set.
  if (!reply->binary_data().empty()) {
    ParametricGenerateResponse out;
    out.Body = reply->binary_data();
    out.ContentType = std::string(base::TrimSpace(reply->content_type()));
    if (out.ContentType.empty()) {
      out.ContentType = "application/octet-stream";
    }
    if (auto name = base::TrimSpace(reply->filename()); !name.empty()) {
      out.ContentDisposition = parametricAttachmentDisposition(name);
    }
    return out;
  }
  std::string reply_body = reply->response_json();
  // With no JSON but a session id, a small body is written in its place. For session "p1" with
  // open_pack true it is {"open_pack":true,"process_id":"p1","session_id":"p1"}; the id appears
  // under both keys.
  if (reply_body.empty() && !base::TrimSpace(reply->session_id()).empty()) {
    reply_body.clear();
    codec::Writer w(reply_body);
    w.Char('{');
    w.Key("open_pack");
    w.Bool(reply->open_pack());
    w.Char(',');
    w.Key("process_id");
    w.String(reply->session_id());
    w.Char(',');
    w.Key("session_id");
    w.String(reply->session_id());
    w.Char('}');
  }
  std::string content_type(base::TrimSpace(reply->content_type()));
  if (content_type.empty()) {
    content_type = "application/json";
  }
  // Receives the output folder while prepared still holds it, before the cleanup on return.
  return parametricReply(std::move(reply_body), std::move(content_type), "", prepared->output_dir);
}

}  // namespace spindrake::vexoapi
