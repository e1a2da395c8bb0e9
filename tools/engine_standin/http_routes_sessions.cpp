/*
 * Answers HTTP requests under v1/process: a POST creates a session, GETs report its progress, the
 * common settings choices or its CAD bytes, and a PUT patches its settings. ServeSessionRoutes
 * matches path and method, and sessions are read and written through st.sessions. A session's
 * detail is handled as a local JSON copy: Detail fetches it, the Remember and Apply helpers change
 * it, and Update stores it, so a change that is not followed by Update is lost.
 */
#include "engine_standin/http_routes_sessions.h"

#include <httplib.h>

#include <chrono>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "engine_standin/cut_values.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Creation comes before the presets because they are stored under the id it returns. A session
// whose status is already failed gets no machine or presets, yet its id is still answered.
void Create(EngineState& st, const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return;
  }
  // The first nonempty of original_filename, file_path and file_id becomes the name: with no
  // original_filename, a file_path of parts/a.dxf and a file_id of 7, it is parts/a.dxf.
  std::string name = body->value("original_filename", "");
  if (name.empty()) {
    name = body->value("file_path", "");
  }
  if (name.empty()) {
    name = body->value("file_id", "");
  }
  std::vector<std::string> paths{body->value("file_path", "")};
  // The empty test must come before [0], since nlohmann's [] on a mutable empty array would insert
  // a null there.
  if (auto vectors = body->find("vector_paths"); vectors != body->end() && vectors->is_array() && !vectors->empty() &&
                                                 (*vectors)[0].is_string()) {
    paths.push_back((*vectors)[0].get<std::string>());
  }
  auto id = st.sessions.CreateFromFile(name, body->value("process_id", ""), SessionStore::ModelPath(paths));
  if (!id) {
    ReplyEngineError(res, 500, id.error().message());
    return;
  }
  if (auto detail = st.sessions.Detail(*id); detail && detail->value("status", "") != "failed") {
    RememberMachine(*detail, body->value("machine_config", Json()));
    const Json preset = body->value("cut_preset", Json());
    const Json presets = body->value("cut_presets", Json());
    RememberCutPresets(*detail, preset.is_object() ? base::DumpJSON(preset) : std::string(),
                       presets.is_array() ? base::DumpJSON(presets) : std::string());
    st.sessions.Update(*id, std::move(*detail));
  }
  // async changes the answer alone, 202 and processing instead of 200 and completed; the session
  // has been created by now either way.
  bool async = body->value("async", false);
  // Read again because the earlier copy was moved into Update.
  auto detail = st.sessions.Detail(*id).value_or(Json::object());
  ReplyJSON(res, async ? 202 : 200,
            {{"process_id", *id},
             {"file_id", body->value("file_id", "")},
             {"status", async ? "processing" : "completed"},
             {"solids_count", detail.value("solids", Json::array()).size()},
             {"created_at", base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now()))}});
}

std::string WebStatus(const std::string& engine_word) {
  if (engine_word == "ready") {
    return "completed";
  }
  return engine_word == "queued" ? "processing" : engine_word;
}

}  // namespace

bool ServeSessionRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                        httplib::Response& res) {
  if (seg.size() < 2 || seg[0] != "v1" || seg[1] != "process") {
    return false;
  }
  if (seg.size() == 2 && req.method == "POST") {
    Create(st, req, res);
    return true;
  }
  // This path names no session, so it is answered before the four-segment check and without a
  // liveness test.
  if (seg.size() == 3 && seg[2] == "settings" && req.method == "GET") {
    ReplyJSON(res, 200, {{"presets", StandinCutPresets()},
                         {"active_preset", StandinCutPresets()[0]},
                         {"materials", {"mild_steel", "stainless"}},
                         {"amperages", {"45", "65"}}});
    return true;
  }
  if (seg.size() != 4) {
    return false;
  }
  const std::string& id = seg[2];
  const std::string& what = seg[3];
  // Other words are turned away before the liveness test, so that a path such as
  // v1/process/7/smart-cam stays unanswered here and can go to the routes that own it.
  if (what != "status" && what != "settings" && what != "cad") {
    return false;
  }
  if (ReplyUnlessLive(st, id, res)) {
    return true;
  }
  if (what == "status" && req.method == "GET") {
    auto p = st.sessions.ProgressOf(id);
    auto detail = st.sessions.Detail(id).value_or(Json::object());
    // An error text outranks done in the description, so a run that ended with an error reads as
    // failed, not complete.
    Json status = {{"process_id", id},
                   {"status", WebStatus(p.status)},
                   {"progress", p.progress},
                   {"current_stage", p.stage},
                   {"stage_description", !p.error.empty() ? "Analysis failed"
                                         : p.done         ? "Processing complete"
                                                          : "Processing: " + p.stage},
                   {"diagnostics", detail.value("diagnostics", Json::array())}};
    if (!p.error.empty()) {
      status["error"] = p.error;
    }
    ReplyJSON(res, 200, status);
    return true;
  }
  if (what == "settings" && req.method == "PUT") {
    auto patch = base::ParseJSON(req.body);
    if (!patch || !patch->is_object()) {
      ReplyEngineError(res, 400, "settings must be a JSON object", "INVALID_REQUEST");
      return true;
    }
    auto detail = st.sessions.Detail(id).value_or(Json::object());
    // machine_config takes its own way into the detail and is erased from the patch, so
    // ApplySettingsPatch sees just the remaining members.
    if (auto cfg = patch->find("machine_config"); cfg != patch->end()) {
      RememberMachine(detail, *cfg);
      patch->erase(cfg);
    }
    ApplySettingsPatch(detail, *patch);
    st.sessions.Update(id, detail);
    ReplyJSON(res, 200, detail["settings"]);
    return true;
  }
  if (what == "cad" && req.method == "GET") {
    auto cad = st.sessions.CAD(id);
    if (!cad) {
      ReplyEngineError(res, 404, "no CAD file for session", "NOT_FOUND");
      return true;
    }
    res.status = 200;
    res.set_content(*cad->bytes, "application/octet-stream");
    return true;
  }
  // A known word with another method, such as POST on status, ends here unanswered, though only
  // once the session has proved live.
  return false;
}

}  // namespace spindrake::standin
