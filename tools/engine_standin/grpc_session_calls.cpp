/*
 * Answers gRPC session calls from the session store in EngineState: each function reads or changes
 * one session there and fills the reply, or returns a status. Calls that edit a session fetch its
 * detail JSON, change it, pass it to Update and then answer from it. Progress is reported in two
 * ways, as a single status reply or as an event stream that polls the same ProgressOf until the
 * work is done. A script stored for a session replaces that polling with prepared events and a
 * chosen ending.
 */
#include "engine_standin/grpc_session_calls.h"

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_http_bridge.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::Status;
using grpc::StatusCode;

// An absent key becomes an empty string or 0. The error is copied only when it is a string, so a
// null there leaves the field unset instead of sending an empty error.
pb::StreamSessionEventsResponse EventFromJSON(const Json& j) {
  pb::StreamSessionEventsResponse ev;
  ev.set_event_type(j.value("event_type", ""));
  ev.set_progress(j.value("progress", 0.0));
  ev.set_stage(j.value("stage", ""));
  if (j.contains("error") && j["error"].is_string()) {
    ev.set_error(j["error"].get<std::string>());
  }
  return ev;
}

}  // namespace

// The display name and the model path are chosen separately. With original_filename "part.dxf" and
// file_path "/tmp/a1", the session is named "part.dxf" while "/tmp/a1" is still what goes to
// ModelPath.
Status ServeCreateSession(EngineState& st, const pb::CreateSessionRequest& req, pb::CreateSessionResponse* reply) {
  std::string name = req.has_original_filename() ? req.original_filename() : req.file_path();
  if (name.empty() && req.vector_paths_size() > 0) {
    name = req.vector_paths(0);
  }
  if (name.empty()) {
    return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                       "file_path or vector_paths is required");
  }
  // Candidates in order of preference as listed here: the file path, then the first vector path.
  // Further vector paths play no part.
  std::vector<std::string> paths;
  if (req.has_file_path()) {
    paths.push_back(req.file_path());
  }
  if (req.vector_paths_size() > 0) {
    paths.push_back(req.vector_paths(0));
  }
  auto id = st.sessions.CreateFromFile(name, TrimBlanks(req.session_id()), SessionStore::ModelPath(paths));
  if (!id) {
    return EngineError(StatusCode::INTERNAL, pb::ENGINE_ERROR_CODE_UNSPECIFIED, id.error().message());
  }
  // The session remembers the machine it was made for and the cut preset
  // the application matched, as its settings updates do.
  if (auto detail = st.sessions.Detail(*id); detail && detail->value("status", "") != "failed") {
    if (req.has_machine_config()) {
      RememberMachine(*detail, MessageJSON(req.machine_config()));
    }
    RememberCutPresets(*detail, req.cut_preset_json(), req.cut_presets_json());
    // Stored before the progress and detail are read again below, so that the reply is built from
    // the session with its machine and presets.
    st.sessions.Update(*id, std::move(*detail));
  }
  auto progress = st.sessions.ProgressOf(*id);
  reply->set_session_id(*id);
  reply->set_status(progress.status);
  // An asynchronous caller gets the id and status and follows the rest through the status call or
  // the stream. Others also get the detail as it stands now; there is no wait for processing at
  // this point.
  if (!req.async_mode()) {
    if (auto detail = st.sessions.Detail(*id)) {
      reply->set_detail_json(base::DumpJSON(*detail));
    }
  }
  return Status::OK;
}

Status ServeGetSessionStatus(EngineState& st, const std::string& id, pb::GetSessionStatusResponse* reply) {
  auto p = st.sessions.ProgressOf(id);
  reply->set_session_id(id);
  reply->set_status(p.status);
  reply->set_progress(p.progress);
  reply->set_stage(p.stage);
  // A failed session is done as well, so done alone does not mean ready. The call still returns OK
  // then, and the failure travels in the error field.
  reply->set_is_ready(p.done && p.error.empty());
  if (!p.error.empty()) {
    reply->set_error(p.error);
  }
  return Status::OK;
}

Status ServeStreamSessionEvents(EngineState& st, grpc::ServerContext* ctx, const std::string& id,
                                grpc::ServerWriter<pb::StreamSessionEventsResponse>* writer) {
  using namespace std::chrono_literals;
  // A script takes over the whole stream: its events go out without a pause, then its ending is
  // chosen, and real progress is not consulted.
  if (auto script = st.sessions.ScriptOf(id)) {
    for (const Json& j : script->events) {
      // Write returns false once the stream is broken. Nobody is left to read a status, so the
      // call just ends.
      if (!writer->Write(EventFromJSON(j))) {
        return Status::OK;
      }
    }
    // The endings are tried in this order, so a script that sets several gets the first: not
    // cached, then the status code, then holding open.
    if (script->fail_not_cached) {
      return EngineError(StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED,
                         "session not cached", id);
    }
    // Zero is gRPC's OK code, so it serves as "no failure" here.
    if (script->fail_code != 0) {
      return Status(static_cast<StatusCode>(script->fail_code), "event stream broken");
    }
    if (script->hold_open) {
      // Open until the caller leaves (bounded, so a lost caller cannot hold
      // the server for ever).
      for (int i = 0; i < 600 && !ctx->IsCancelled(); ++i) {
        // 600 waits of 50 ms make about 30 seconds. Sleep returning false ends the wait early.
        if (!st.controls.Sleep(50ms)) {
          break;
        }
      }
    }
    return Status::OK;
  }
  std::string last_stage;
  // 2400 rounds of 20 ms give a session about 48 seconds to finish before the stream ends as
  // cancelled.
  for (int i = 0; i < 2400 && !ctx->IsCancelled(); ++i) {
    auto p = st.sessions.ProgressOf(id);
    // Tested before plain completion, because a failed session has done set too and would
    // otherwise be reported as complete.
    if (p.done && !p.error.empty()) {
      pb::StreamSessionEventsResponse ev;
      ev.set_event_type("error");
      ev.set_progress(p.progress);
      ev.set_stage(p.stage);
      ev.set_error(p.error);
      writer->Write(ev);
      return Status::OK;
    }
    if (p.done) {
      pb::StreamSessionEventsResponse ev;
      ev.set_event_type("complete");
      ev.set_progress(1);
      ev.set_stage("complete");
      writer->Write(ev);
      return Status::OK;
    }
    // An event goes out when the stage changes, not when the progress within a stage moves. As
    // last_stage starts empty, a stage with an empty name at the start sends nothing.
    if (p.stage != last_stage) {
      last_stage = p.stage;
      pb::StreamSessionEventsResponse ev;
      ev.set_event_type("progress");
      ev.set_progress(p.progress);
      ev.set_stage(p.stage);
      if (!writer->Write(ev)) {
        return Status::OK;
      }
    }
    if (!st.controls.Sleep(20ms)) {
      break;
    }
  }
  // Reached when the caller left, Sleep was cut short or the rounds ran out; a finished or failed
  // session has returned above.
  return Status(StatusCode::CANCELLED, "stream ended");
}

Status ServeGetSessionCadBytes(EngineState& st, const std::string& id, pb::GetSessionCadBytesResponse* reply) {
  auto cad = st.sessions.CAD(id);
  if (!cad) {
    return EngineError(StatusCode::NOT_FOUND, pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND, "no CAD file for session", id);
  }
  reply->set_cad_bytes(*cad->bytes);
  reply->set_filename(cad->filename);
  reply->set_content_type("application/octet-stream");
  auto detail = st.sessions.Detail(id);
  // A session whose detail cannot be read, or lacks the key, counts as not being a 2D vector.
  reply->set_is_2d_vector(detail && detail->value("is_2d_vector", false));
  return Status::OK;
}

Status ServeUpdateSessionSettings(EngineState& st, const std::string& id, const pb::UpdateSessionSettingsRequest& req,
                                  pb::UpdateSessionSettingsResponse* reply) {
  auto detail = st.sessions.Detail(id);
  if (!detail) {
    return EngineError(StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED,
                       "session not cached", id);
  }
  // An empty patch text is allowed and leaves this empty object, so a call can carry just presets
  // or a machine.
  Json patch = Json::object();
  if (!req.settings_patch_json().empty()) {
    auto parsed = base::ParseJSON(req.settings_patch_json());
    if (!parsed || !parsed->is_object()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "settings_patch_json must be a JSON object");
    }
    patch = std::move(*parsed);
  }
  // Presets that do not parse or have the wrong shape are passed over, unlike a bad settings
  // patch, which fails the call. A valid one replaces the same key from the patch.
  if (auto preset = base::ParseJSON(req.cut_preset_json()); preset && preset->is_object()) {
    patch["cut_preset"] = std::move(*preset);
  }
  if (auto presets = base::ParseJSON(req.cut_presets_json()); presets && presets->is_array()) {
    patch["cut_presets"] = std::move(*presets);
  }
  ApplySettingsPatch(*detail, patch);
  // Done after the patch, so the machine is remembered on top of the patched settings.
  if (req.has_machine_config()) {
    RememberMachine(*detail, MessageJSON(req.machine_config()));
  }
  st.sessions.Update(id, *detail);
  reply->set_detail_json(base::DumpJSON(*detail));
  return Status::OK;
}

Status ServeSetSessionMachine(EngineState& st, const std::string& id, const pb::SetSessionMachineRequest& req,
                              pb::SetSessionMachineResponse* reply) {
  auto detail = st.sessions.Detail(id);
  if (!detail) {
    return EngineError(StatusCode::FAILED_PRECONDITION, pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED,
                       "session not cached", id);
  }
  // An unset machine_config reads as the default message in protobuf, so this runs for every
  // request that gets here.
  RememberMachine(*detail, MessageJSON(req.machine_config()));
  st.sessions.Update(id, *detail);
  reply->set_detail_json(base::DumpJSON(*detail));
  return Status::OK;
}

// Blanks are trimmed first, so " job-7" is reported as cancelled. Other ids get OK with cancelled
// false, and no state changes.
Status ServeCancelJob(EngineState& /*st*/, const pb::CancelJobRequest& req, pb::CancelJobResponse* reply) {
  // Only jobs named "job-*" exist in the stand-in.
  reply->set_cancelled(TrimBlanks(req.job_id()).starts_with("job-"));
  return Status::OK;
}

}  // namespace spindrake::standin
