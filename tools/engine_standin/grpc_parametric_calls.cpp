/*
 * Answers a parametric request in one of three ways, chosen by flags in its JSON: an export, a
 * fixed binary file, or a new session. The export flag is tested first, so it wins when both flags
 * are set. Unlike the pack and geometry calls, this one does not go through the HTTP routes but
 * calls the export and session helpers directly. A new session lands in the shared session store
 * of the engine state.
 */
#include "engine_standin/grpc_parametric_calls.h"

#include <grpcpp/grpcpp.h>

#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/parametric_export.h"
#include "spindrake/v1/parametric.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

class ParametricService final : public pb::ParametricService::Service {
 public:
  explicit ParametricService(EngineState& st) : st_(st), gate_(st) {}

  Status GenerateParametric(ServerContext* ctx, const pb::GenerateParametricRequest* req,
                            pb::GenerateParametricResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.ParametricService/GenerateParametric", *req, reply)) {
      return *st;
    }
    auto body = base::ParseJSON(req->request_json());
    if (!body || !body->is_object()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "request_json must be a JSON object");
    }
    if (TrueKey(*body, "export_only")) {
      // Tested before either kind of export, so a STEP reply needs the field too, although
      // ParametricStepExport is never given the directory.
      if (!req->has_output_dir()) {
        return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                           "output_dir is required for an export");
      }
      // A result here is sent back as bytes in the reply. Without one, the export is written to
      // the output directory and the reply carries its manifest as JSON.
      if (auto step = ParametricStepExport(*body)) {
        reply->set_binary_data(step->content);
        reply->set_filename(step->name);
        reply->set_content_type("application/step");
        return Status::OK;
      }
      auto manifest = WriteParametricExport(*body, req->output_dir());
      if (!manifest) {
        return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                           manifest.error().message());
      }
      reply->set_response_json(base::DumpJSON(*manifest));
      reply->set_content_type("application/json");
      return Status::OK;
    }
    if (TrueKey(*body, "standin_binary")) {
      reply->set_binary_data(kStandinBinaryFile);
      // An empty type leaves the reply field unset, whereas the file name below is set whenever
      // its key is present, even to empty text.
      if (std::string ct = TextKey(*body, "standin_content_type"); !ct.empty()) {
        reply->set_content_type(ct);
      }
      if (body->contains("standin_filename")) {
        reply->set_filename(TextKey(*body, "standin_filename"));
      }
      return Status::OK;
    }
    // Reached when neither flag is set. The reply then holds only the session id and the open_pack
    // flag.
    auto id = NewParametricSession(st_.sessions);
    if (!id) {
      return EngineError(StatusCode::INTERNAL, pb::ENGINE_ERROR_CODE_INTERNAL, id.error().message());
    }
    reply->set_session_id(*id);
    reply->set_open_pack(TrueKey(*body, "open_in_pack"));
    return Status::OK;
  }

 private:
  EngineState& st_;
  Gate gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewParametricService(EngineState& st) {
  return std::make_unique<ParametricService>(st);
}

}  // namespace spindrake::standin
