#pragma once

// Processing progress: the view model of the status fragment (status.html)
// with its producers, and the browser events the progress stream writes.
// No HTTP library headers here.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"

namespace httplib {
struct Request;
}  // namespace httplib

namespace spindrake::vexoapi {
struct ProcessStatusResponse;
struct SessionDetailResponse;
}  // namespace spindrake::vexoapi

namespace spindrake::server {

// What a status view carries on from its request, so that the session page
// loaded at completion still gets them: "one_shot" is exactly "true", and
// the first "gcode_id" of the query.
struct StatusQuery {
  bool OneShot = false;
  std::string GCodeID;
};
StatusQuery statusQueryOf(const httplib::Request& req);

// The view model of status.html. Keys whose optional is empty are left out
// (the render data preparation fills neutral defaults). `Status` is written
// in its one normalised spelling ("completed", "failed", or the engine's
// word trimmed and in lower case), which is what the fragment compares.
struct StatusTemplateData {
  std::string ProcessID;
  std::string Status;
  double Progress = 0;  // fraction 0..1
  std::string CurrentStage;
  std::string StageDescription;
  std::optional<std::vector<std::string>> Diagnostics;
  std::optional<std::string> Error;  // absent or empty: no error
  bool OneShot = false;
  std::string GCodeID;
  std::optional<bool> Is2DVector;
  std::optional<bool> NeedsThicknessPrompt;
  std::optional<std::string> Units;  // "in" or "mm"
  std::optional<bool> UpdateAvailable;

  base::Json ToJSON() const;
};

// The status endpoint's view: everything from the engine status, the flags
// from the query.
StatusTemplateData statusTemplateData(const vexoapi::ProcessStatusResponse& status, const StatusQuery& query);

// The view of a session that the session page finds still processing:
// starts from the session detail when there is one (else the id from the
// path), then takes what the engine's current status says (`status`, that
// of the detail's session); without a status, the detail's values stand.
StatusTemplateData buildProcessStatusData(std::string_view pathID, const vexoapi::SessionDetailResponse* detail,
                                          const vexoapi::ProcessStatusResponse* status, const StatusQuery& query);

// ---- Browser events of the progress stream.

// One server-sent event: "event: NAME\ndata: JSON\n\n".
std::string formatServerSentEvent(std::string_view name, const base::Json& payload);

// A progress, complete or error event for the browser.
struct BrowserEvent {
  std::string name;     // "progress", "complete" or "error"
  base::Json payload;   // object; its keys are written in alphabetical order
  bool terminal() const { return name != "progress"; }
};

// From one event of the engine's gRPC session stream, for the session of
// the path.
BrowserEvent browserEventFromEngineEvent(std::string_view pathID, std::string_view eventType, double progress,
                                         std::string_view stage, const std::optional<std::string>& error);
// From one polled engine status.
BrowserEvent browserEventFromStatus(const vexoapi::ProcessStatusResponse& status);

// Periods of the progress stream, settable for tests.
struct ProgressStreamTiming {
  // Between two status polls (the first one comes one period after start).
  std::chrono::milliseconds pollInterval{250};
  // Silence after which a comment line is written, so that a browser that
  // has gone is noticed even while the engine says nothing.
  std::chrono::milliseconds heartbeat{5000};
  // The longest a stream stays open; the browser's fragment then asks the
  // status endpoint and opens a new one.
  std::chrono::milliseconds maxLifetime{std::chrono::minutes(30)};
};
ProgressStreamTiming progressStreamTiming();
void setProgressStreamTimingForTest(const ProgressStreamTiming& timing);

// Progress streams now running in this process (all servers); a stream
// counts while its OpenProgressStream lives.
std::size_t openProgressStreamsForTest();
class OpenProgressStream {
 public:
  OpenProgressStream();
  ~OpenProgressStream();
  OpenProgressStream(const OpenProgressStream&) = delete;
  OpenProgressStream& operator=(const OpenProgressStream&) = delete;
};

}  // namespace spindrake::server
