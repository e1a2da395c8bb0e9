/*
 * Turns the engine's view of a session's processing into what the browser reads: data for the
 * status template, and named server-sent events. For events, a polled status and an engine event
 * both go through app::processPhase, whose three phases pick the event name; formatServerSentEvent
 * then writes name and payload as stream text. The stream timing and the count of open streams are
 * shared by the whole process, the first under a mutex and the second atomic, because streams run
 * on several threads.
 */
#include "server/progress/progress.h"

#include <httplib.h>

#include <atomic>
#include <mutex>

#include "base/text_space.h"
#include "server/display_format.h"
#include "server/http_server.h"
#include "app/process_status.h"
#include "server/request_safety.h"
#include "vexoapi/records_process.h"
#include "vexoapi/records_session.h"

namespace spindrake::server {

namespace {

std::mutex timingMu;
ProgressStreamTiming timing;  // guarded by timingMu
std::atomic<std::size_t> openStreams{0};

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The browser event that a session in this phase gets.
const char* eventNameOf(app::ProcessPhase phase) {
  switch (phase) {
    case app::ProcessPhase::Completed:
      return "complete";
    case app::ProcessPhase::Failed:
      return "error";
    case app::ProcessPhase::Processing:
      break;
  }
  return "progress";
}

}  // namespace

// When a parameter is repeated its first value counts. Only the exact text "true" turns OneShot
// on, so "1" or "TRUE" leaves it false; an absent parameter keeps the field's default.
StatusQuery statusQueryOf(const httplib::Request& req) {
  StatusQuery q;
  const base::FormValues values = queryValues(req);
  if (auto it = values.find("one_shot"); it != values.end() && !it->second.empty()) {
    q.OneShot = it->second.front() == "true";
  }
  if (auto it = values.find("gcode_id"); it != values.end() && !it->second.empty()) {
    q.GCodeID = it->second.front();
  }
  return q;
}

// The status word is normalised here, on the way out, so the struct still holds the engine's own
// word. Optional fields become keys only when set: data from statusTemplateData has no "Units"
// key, while data from buildProcessStatusData has one.
base::Json StatusTemplateData::ToJSON() const {
  base::Json j = {
      {"ProcessID", ProcessID},
      {"Status", app::normalizeProcessStatus(Status)},
      {"Progress", Progress},
      {"CurrentStage", CurrentStage},
      {"StageDescription", StageDescription},
      {"OneShot", OneShot},
      {"GCodeID", GCodeID},
  };
  if (Diagnostics) {
    j["Diagnostics"] = *Diagnostics;
  }
  if (Error) {
    j["Error"] = *Error;
  }
  if (Is2DVector) {
    j["Is2DVector"] = *Is2DVector;
  }
  if (NeedsThicknessPrompt) {
    j["NeedsThicknessPrompt"] = *NeedsThicknessPrompt;
  }
  if (Units) {
    j["Units"] = *Units;
  }
  if (UpdateAvailable) {
    j["UpdateAvailable"] = *UpdateAvailable;
  }
  return j;
}

StatusTemplateData statusTemplateData(const vexoapi::ProcessStatusResponse& status, const StatusQuery& query) {
  StatusTemplateData d;
  d.ProcessID = status.ProcessID;
  d.Status = status.Status;
  d.Progress = status.Progress;
  d.CurrentStage = status.CurrentStage;
  d.StageDescription = status.StageDescription;
  d.Diagnostics = status.Diagnostics;
  d.Error = status.Error;
  d.OneShot = query.OneShot;
  d.GCodeID = query.GCodeID;
  return d;
}

// Layers three sources, later ones winning: the path's id and fixed defaults, then the session
// detail, then the live status. Either pointer may be null. An empty id, status or error in a
// later layer does not wipe what an earlier one gave.
StatusTemplateData buildProcessStatusData(std::string_view pathID, const vexoapi::SessionDetailResponse* detail,
                                          const vexoapi::ProcessStatusResponse* status, const StatusQuery& query) {
  StatusTemplateData d;
  d.ProcessID = std::string(pathID);
  d.Diagnostics = std::vector<std::string>{};
  bool detailHasDiagnostics = false;
  std::string units;
  if (detail != nullptr) {
    if (!detail->ProcessID.empty()) {
      d.ProcessID = detail->ProcessID;
    }
    d.Status = detail->Status;
    if (detail->Diagnostics && !detail->Diagnostics->empty()) {
      d.Diagnostics = *detail->Diagnostics;
      detailHasDiagnostics = true;
    }
    d.Is2DVector = detail->Is2DVector;
    d.NeedsThicknessPrompt = detail->NeedsThicknessPrompt;
    units = detail->Units;
  } else {
    d.Is2DVector = false;
    d.NeedsThicknessPrompt = false;
  }
  // Reduced to two spellings for the template; whatever isImperialUnitText does not accept counts
  // as "mm".
  d.Units = isImperialUnitText(units) ? "in" : "mm";
  d.Error = std::string();
  d.OneShot = query.OneShot;
  d.GCodeID = query.GCodeID;
  d.UpdateAvailable = false;

  if (status == nullptr) {
    return d;
  }
  if (!status->ProcessID.empty()) {
    d.ProcessID = status->ProcessID;
  }
  if (!status->Status.empty()) {
    d.Status = status->Status;
  }
  // Copied even when empty or zero, since the session detail supplies none of these three.
  d.Progress = status->Progress;
  d.CurrentStage = status->CurrentStage;
  d.StageDescription = status->StageDescription;
  // An empty list from the status must not hide the detail's: detail {"thin wall"} with status {}
  // keeps "thin wall", while status {"open mesh"} replaces it.
  if (!status->Diagnostics.empty() || !detailHasDiagnostics) {
    d.Diagnostics = status->Diagnostics;
  }
  if (status->Error && !status->Error->empty()) {
    d.Error = *status->Error;
  }
  return d;
}

// The blank line at the end is what makes the browser dispatch the event, so the payload has to
// stay on one "data:" line. Name "complete" with payload {"a":1} gives "event: complete", then
// "data: {"a":1}", then the blank line.
std::string formatServerSentEvent(std::string_view name, const base::Json& payload) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += base::DumpJSONForHTML(payload);
  out += "\n\n";
  return out;
}

// The payload's status is one of three fixed words derived from the event type, unlike
// browserEventFromStatus, which passes the engine's word through. The engine event brings no
// separate description, so the stage fills both members.
BrowserEvent browserEventFromEngineEvent(std::string_view pathID, std::string_view eventType, double progress,
                                         std::string_view stage, const std::optional<std::string>& error) {
  const app::ProcessPhase phase = app::processPhase(eventType);
  const char* status = phase == app::ProcessPhase::Completed ? "completed"
                       : phase == app::ProcessPhase::Failed  ? "failed"
                                                        : "processing";
  BrowserEvent ev;
  ev.name = eventNameOf(phase);
  // std::map keys: the object is written in alphabetical order.
  ev.payload = {{"process_id", pathID},
                {"status", status},
                {"progress", progress},
                {"stage", stage},
                {"description", stage}};
  // A non-blank error is sent in any phase. A failure without one falls back on the stage: error "
  // " with stage "slicing" sends "slicing". When both are empty the payload has no "error" key.
  if (error && !blank(*error)) {
    ev.payload["error"] = *error;
  } else if (phase == app::ProcessPhase::Failed && !stage.empty()) {
    ev.payload["error"] = stage;
  }
  return ev;
}

BrowserEvent browserEventFromStatus(const vexoapi::ProcessStatusResponse& status) {
  const app::ProcessPhase phase = app::processPhase(status.Status);
  BrowserEvent ev;
  ev.name = eventNameOf(phase);
  ev.payload = {{"process_id", status.ProcessID},
                {"status", status.Status},  // as the engine gave it
                {"progress", status.Progress},
                {"stage", status.CurrentStage},
                {"description", status.StageDescription}};
  // Same order of choice as for engine events, but the fallback is the stage description, and an
  // error made of spaces counts as given.
  if (status.Error && !status.Error->empty()) {
    ev.payload["error"] = *status.Error;
  } else if (phase == app::ProcessPhase::Failed && !status.StageDescription.empty()) {
    ev.payload["error"] = status.StageDescription;
  }
  return ev;
}

// Hands out a copy taken under the lock. An open stream keeps the copy it started with, so a later
// change reaches only streams opened after it.
ProgressStreamTiming progressStreamTiming() {
  std::lock_guard lock(timingMu);
  return timing;
}

void setProgressStreamTimingForTest(const ProgressStreamTiming& t) {
  std::lock_guard lock(timingMu);
  timing = t;
}

std::size_t openProgressStreamsForTest() { return openStreams.load(); }
// The count follows the object's lifetime: a stream holding one as a member is counted until its
// state is destroyed, however it ended.
OpenProgressStream::OpenProgressStream() { ++openStreams; }
OpenProgressStream::~OpenProgressStream() { --openStreams; }

}  // namespace spindrake::server
