/*
 * Streams one live session's progress as server-sent events. A session with a script has its
 * events played back one per provider call; otherwise the session's progress is polled and an
 * event goes out when the stage changes, then a final complete or error. The HTTP library calls
 * the provider repeatedly until it reports done or returns false, so position and wait count live
 * in a shared cursor between calls. Both modes limit how long they wait.
 */
#include "engine_standin/http_routes_events.h"

#include <httplib.h>

#include <chrono>
#include <memory>

#include "base/ascii.h"
#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"

namespace spindrake::standin {

namespace {

using base::Json;
using namespace std::chrono_literals;

// One scripted or generated event as the browser sees it.
std::string EventText(const std::string& id, const std::string& type, double progress, const std::string& stage,
                      const std::string& error) {
  // Several spellings fold into three event names, regardless of case: "Ready" becomes complete,
  // and "canceled" becomes error with status "failed". An unknown or empty type counts as
  // progress.
  const std::string t = base::ToLowerASCII(type);
  std::string name = "progress";
  std::string status = "processing";
  if (t == "complete" || t == "completed" || t == "ready") {
    name = "complete";
    status = "completed";
  } else if (t == "error" || t == "failed" || t == "cancelled" || t == "canceled") {
    name = "error";
    status = "failed";
  }
  Json data = {{"process_id", id}, {"status", status}, {"progress", progress}, {"stage", stage},
               {"description", stage}};
  if (!error.empty()) {
    data["error"] = error;
  }
  // The blank line ends a server-sent event, and the JSON must stay on one line, since a raw line
  // break would cut the data field short.
  return "event: " + name + "\ndata: " + base::DumpJSON(data) + "\n\n";
}

}  // namespace

bool ServeEventRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                      httplib::Response& res) {
  if (seg.size() != 4 || seg[0] != "v1" || seg[1] != "process" || seg[3] != "events" || req.method != "GET") {
    return false;
  }
  const std::string id = seg[2];
  if (ReplyUnlessLive(st, id, res)) {
    return true;
  }
  // Each call of the provider writes what is due; the state lives with it.
  struct Cursor {
    std::size_t next = 0;  // scripted events written
    std::string last_stage;
    int ticks = 0;
  };
  // The provider runs after this function has returned and is stored as a copyable function, hence
  // the shared pointer. id is captured by value for the same reason, while st is a reference and
  // must outlive the stream.
  auto cursor = std::make_shared<Cursor>();
  // Looked up once, so a stream stays scripted or polled for its whole life.
  auto script = st.sessions.ScriptOf(id);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [&st, id, cursor, script](std::size_t, httplib::DataSink& sink) {
        if (script) {
          if (cursor->next < script->events.size()) {
            const Json& j = script->events[cursor->next++];
            std::string text = EventText(id, j.value("event_type", ""), j.value("progress", 0.0),
                                         j.value("stage", ""), j.value("error", ""));
            return sink.write(text.data(), text.size());
          }
          // Open until the caller leaves (bounded, so a lost caller cannot
          // hold the server for ever).
          if (script->hold_open && cursor->ticks++ < 600 && st.controls.Sleep(50ms)) {
            // Nothing is written while holding; 600 waits of 50 ms make about 30 seconds.
            // Returning is_writable() ends the stream early once the caller has gone.
            return sink.is_writable();
          }
          sink.done();
          return true;
        }
        auto p = st.sessions.ProgressOf(id);
        // Must precede the plain done test below, or a failed session would be reported as
        // complete.
        if (p.done && !p.error.empty()) {
          std::string text = EventText(id, "error", p.progress, p.stage, p.error);
          sink.write(text.data(), text.size());
          sink.done();
          return true;
        }
        if (p.done) {
          std::string text = EventText(id, "complete", 1, "complete", "");
          sink.write(text.data(), text.size());
          sink.done();
          return true;
        }
        // Only a new stage is sent; a change in the progress number alone is not. last_stage
        // starts empty, so a session without a stage yet sends nothing.
        if (p.stage != cursor->last_stage) {
          cursor->last_stage = p.stage;
          std::string text = EventText(id, "progress", p.progress, p.stage, "");
          return sink.write(text.data(), text.size());
        }
        // ticks counts waits over the whole stream and is not reset by a new stage. At 20 ms each,
        // the limit comes after about 60 seconds of waiting.
        if (cursor->ticks++ > 3000 || !st.controls.Sleep(20ms)) {
          sink.done();
          return true;
        }
        // Returning true with nothing written makes the library call again, which is what drives
        // the polling.
        return true;
      });
  return true;
}

}  // namespace spindrake::standin
