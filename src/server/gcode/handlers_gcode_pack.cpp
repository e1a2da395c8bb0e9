// G-code generation for a session: the whole pack or one solid, with the
// session's custom post-processor, answered with the result panel. One run
// per session is pending at a time; a newer run or an edit cancels it.

#include <httplib.h>

#include <string>

#include "app/session_workflows.h"
#include "base/form.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/diag_log.h"
#include "server/gcode/gcode_handlers.h"
#include "server/gcode/gcode_replies.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"

namespace spindrake::server {

namespace {

using base::Json;

struct GCodeInputs {
  bool packMode = false;
  std::string solidID;
  bool overrideChuckJawBlock = false;
  bool overrideSteadyRestPause = false;
};

GCodeInputs readGCodeInputs(const httplib::Request& req) {
  const base::FormValues form = formValues(req);
  const base::FormValues query = queryValues(req);
  const bool multipart = req.is_multipart_form_data();
  // A plain field of a multipart form (not a file) comes before the others.
  auto formValue = [&](const std::string& key) {
    if (multipart) {
      if (auto it = req.files.find(key); it != req.files.end() && it->second.filename.empty()) {
        return it->second.content;
      }
    }
    return base::FormValue(form, key);
  };
  auto queryValue = [&](const std::string& key) { return base::FormValue(query, key); };
  auto trueOrOne = [](const std::string& v) { return v == "true" || v == "1"; };

  GCodeInputs in;
  in.packMode = formValue("pack_mode") == "true" || queryValue("pack_mode") == "true";
  in.solidID = formValue("solid_id");
  if (in.solidID.empty()) {
    in.solidID = queryValue("solid_id");
  }
  in.overrideChuckJawBlock = trueOrOne(formValue("override_chuck_jaw_block")) ||
                             trueOrOne(queryValue("override_chuck_jaw_block"));
  in.overrideSteadyRestPause = trueOrOne(formValue("override_steady_rest_pause")) ||
                               trueOrOne(queryValue("override_steady_rest_pause"));
  return in;
}

// A program file in its JSON form, every key present (the panel reads the
// program text even when it is empty).
Json fileViewOf(const vexoapi::GCodeFileDetail& f) {
  return Json{{"name", f.Name}, {"line_count", f.LineCount}, {"gcode", f.GCode}};
}

bool mentionsJSON(const httplib::Request& r) {
  return acceptsJSON(r) || isJSONRequest(r);
}

}  // namespace

bool isChuckJawBlocked(const vexoapi::APIError& e) {
  if (e.Code == kChuckJawBlockedCode) {
    return true;
  }
  for (const vexoapi::KeepOutCollisionDiagnostic& c : e.KeepOutCollisions) {
    if (c.Blocked || c.Kind == "chuck_jaw") {
      return true;
    }
  }
  return false;
}

void writeChuckJawBlockedResponse(httplib::Response& w, const httplib::Request& r, diagLogRing& diag,
                                  const vexoapi::APIError& e) {
  diag.Record(kChuckJawBlockedTag, vexoapi::ToError(e));
  const int status = e.StatusCode >= 400 && e.StatusCode <= 499 ? static_cast<int>(e.StatusCode) : 422;
  std::string message(base::TrimSpace(e.Message));
  if (message.empty()) {
    message = kChuckJawBlockedDefaultMessage;
  }
  if (mentionsJSON(r)) {
    Json collisions = nullptr;
    if (!e.KeepOutCollisions.empty()) {
      collisions = Json::array();
      for (const vexoapi::KeepOutCollisionDiagnostic& c : e.KeepOutCollisions) {
        collisions.push_back(vexoapi::ToJSON(c));
      }
    }
    // nlohmann objects keep their keys sorted, as the reply's readers expect.
    const Json body = {{"blocked", true},
                       {"code", std::string(kChuckJawBlockedCode)},
                       {"error", message},
                       {"keep_out_collisions", collisions}};
    w.status = status;
    w.set_content(base::DumpJSONForHTML(body) + "\n", "application/json; charset=utf-8");
    return;
  }
  std::string text = message;
  for (const vexoapi::KeepOutCollisionDiagnostic& c : e.KeepOutCollisions) {
    if (!c.Suggestions) {
      continue;
    }
    for (const vexoapi::KeepOutResolutionSuggestion& sug : *c.Suggestions) {
      if (!sug.Label.empty()) {
        text += "\n- " + sug.Label;
      }
    }
  }
  writePlainError(w, status, text);
}

void writeGCodeGenerationFailure(httplib::Response& w, const httplib::Request& r, diagLogRing& diag,
                                 const base::Error& err) {
  if (const auto* api = base::As<vexoapi::APIError>(err)) {
    if (isChuckJawBlocked(*api)) {
      writeChuckJawBlockedResponse(w, r, diag, *api);
      return;
    }
    if (api->StatusCode == 409) {
      writePlainError(w, 409, kThicknessConfirmText);
      return;
    }
    // A status outside what HTTP can carry is the engine's fault: 502.
    const bool valid = api->StatusCode >= 100 && api->StatusCode <= 599;
    writePlainError(w, valid ? static_cast<int>(api->StatusCode) : 502, api->Message);
    return;
  }
  writePlainError(w, 502, err.message());
}

void writeCustomPostFailure(httplib::Response& w, const base::Error& err) {
  writePlainError(w, base::Is(err, app::ErrPostProcessorMissing) ? 404 : 502, err.message());
}

void GCodeHandlers::handleGenerateGCode(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/gcode");
  const GCodeInputs in = readGCodeInputs(req);
  auto made = sessions_.GenerateProgram(caller(req), id,
                                        app::ProgramRequest{.packMode = in.packMode,
                                                            .solidID = in.solidID,
                                                            .overrideChuckJawBlock = in.overrideChuckJawBlock,
                                                            .overrideSteadyRestPause = in.overrideSteadyRestPause});
  if (!made) {
    if (made.error().Is(app::ErrCustomPostLookup)) {
      writeCustomPostFailure(res, made.error());
      return;
    }
    writeGCodeGenerationFailure(res, req, core().diag, made.error());
    return;
  }
  if (made->superseded) {
    // Superseded by a newer run or an edit: that one answers the pane. Said
    // in a header, so a page whose newest request this was can ask again.
    res.status = 200;
    res.set_header("X-Program-Superseded", "true");
    return;
  }
  const vexoapi::GenerateGCodeResponse& gen = made->generated;
  Json fileViews = Json::array();
  for (const vexoapi::GCodeFileDetail& f : made->files) {
    fileViews.push_back(fileViewOf(f));
  }
  Json collisions = Json::array();
  for (const vexoapi::KeepOutCollisionDiagnostic& c : gen.KeepOutCollisions) {
    collisions.push_back(vexoapi::ToJSON(c));
  }
  Json data = {{"GCodeID", gen.GCodeID},
               {"ProcessID", gen.ProcessID},
               {"LineCount", gen.LineCount},
               {"EstimatedTimeSeconds", gen.EstimatedTimeSeconds},
               {"GCodeRaw", made->raw},
               {"Files", std::move(fileViews)},
               {"HasMultipleFiles", made->files.size() > 1},
               {"KeepOutCollisions", std::move(collisions)}};
  render(res, "gcode_result.html", PageData{std::move(data)});
}

}  // namespace spindrake::server
