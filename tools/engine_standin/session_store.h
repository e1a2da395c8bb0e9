#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::standin {

enum class SessionState { kLive, kEvicted, kUnknown };

// The engine's in-memory sessions. Shared by the HTTP handlers (and later the
// gRPC services); every method is safe to call from any thread.
class SessionStore {
 public:
  // Adds a session from a named fixture under `id` (the fixture's own id when
  // empty) and returns the id.
  // `feature_count` > 0 grows the first solid to that many features (copies
  // of its own, spread along the stock), for a large session page.
  base::Result<std::string> AddFromFixture(const std::string& fixture, std::string id = {}, int feature_count = 0);
  void Put(const std::string& id, base::Json detail);

  SessionState State(const std::string& id) const;
  // The detail of a live session.
  std::optional<base::Json> Detail(const std::string& id) const;
  // The same, shared and never changed (an update replaces it): for readers
  // that need no copy of their own.
  std::shared_ptr<const base::Json> SharedDetail(const std::string& id) const;
  // The same as JSON text, with or without the solids' cut previews; kept
  // until the detail changes, since a page asks for it on every view.
  std::shared_ptr<const std::string> DetailText(const std::string& id, bool with_preview) const;
  // Replaces the detail of a live session; false when it is not live.
  bool Update(const std::string& id, base::Json detail);

  // Drops a live session from memory; later calls for it answer not-cached.
  bool Evict(const std::string& id);

  // The snapshot the engine hands out and takes back on hydrate.
  std::optional<base::Json> Snapshot(const std::string& id) const;
  // The summary members at the top of a snapshot (name, profile, solid
  // count, 2D flag, status).
  base::Json SnapshotSummary(const std::string& id, const base::Json& detail) const;
  // Recreates a session from a snapshot; returns its detail. A snapshot
  // without the engine's own detail (the earlier desktop application's
  // session files) is rebuilt from the model its file paths name.
  base::Result<base::Json> Hydrate(const base::Json& snapshot);

  // The fixture a new upload becomes: by the file's name ("rect", "bent")
  // and extension (.dxf/.svg are flat parts), else the round tube.
  // A name with ".features-N" before its extension ("angle-simple.features-1000.step")
  // is that fixture grown to N features (at most kMaxFeatureCount).
  static std::string FixtureForUpload(const std::string& file_name);
  static int FeatureCountOfUpload(const std::string& file_name);
  static constexpr int kMaxFeatureCount = 5000;
  // Creates a session from an upload and starts its processing clock. An
  // empty id gets "sess-<run>-<n>": <run> is drawn once per stand-in, so a
  // restarted stand-in never hands out an id of an earlier run again.
  // Bytes that do not begin as a STEP, DXF or SVG model fail the analysis.
  base::Result<std::string> Create(const std::string& file_name, std::string id, std::string cad_bytes);
  // The same from the model file at `path`: only its start is read now (to
  // judge it), the whole of it when its CAD bytes are first asked for, as an
  // engine that imports the model in the background would.
  base::Result<std::string> CreateFromFile(const std::string& file_name, std::string id, const std::string& path);
  // Of a create request's model paths, the first that names a file with
  // bytes in it; empty when none does.
  static std::string ModelPath(const std::vector<std::string>& candidates);

  // Why `bytes` (of the file `name`) cannot be a model the engine reads;
  // empty when they can.
  static std::string ModelProblem(std::string_view name, std::string_view bytes);

  // Processing advances through fixed stages over the processing time
  // (a test may shorten or lengthen it); sessions not created through
  // Create are complete.
  struct Progress {
    std::string status;  // "queued", "processing", "ready", "failed"
    double progress = 0;
    std::string stage;
    bool done = false;
    std::string error;  // set when the analysis failed
  };
  void SetProcessingTime(std::chrono::milliseconds d);
  Progress ProgressOf(const std::string& id) const;

  struct CADFile {
    std::shared_ptr<const std::string> bytes;
    std::string filename;
  };
  std::optional<CADFile> CAD(const std::string& id) const;

  // Replaces the generated event stream of `id` with these events
  // ({"event_type","progress","stage","error"}); with `hold_open` the stream
  // then stays open until the caller goes away.
  struct EventScript {
    std::vector<base::Json> events;
    bool hold_open = false;
    // After the events, fail as a session the engine no longer holds.
    bool fail_not_cached = false;
    // After the events, break the stream with this gRPC status code (0: no).
    int fail_code = 0;
  };
  void ScriptEvents(const std::string& id, EventScript script);
  std::optional<EventScript> ScriptOf(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  struct Live {
    std::shared_ptr<const base::Json> detail;
    // The detail's text with and without previews, made when first asked for.
    mutable std::shared_ptr<const std::string> text[2];
  };
  std::map<std::string, Live> live_;  // guarded by mu_
  std::set<std::string> evicted_;           // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> started_;  // guarded by mu_
  struct StoredCAD {
    std::shared_ptr<const std::string> bytes;  // null until read from `path`
    std::string filename;
    std::string path;
  };
  base::Result<std::string> create(const std::string& file_name, std::string id, std::string_view head,
                                   StoredCAD cad);
  base::Result<base::Json> rebuildFromModel(const std::string& id, const base::Json& snapshot);
  mutable std::map<std::string, StoredCAD> cad_;                         // guarded by mu_
  std::map<std::string, std::string> failures_;                          // guarded by mu_
  std::map<std::string, EventScript> scripts_;                           // guarded by mu_
  std::chrono::milliseconds processing_time_{300};                       // guarded by mu_
  int next_id_ = 1;                                                      // guarded by mu_
  const std::string& runID() const;
  bool fromEarlierRun(std::string_view id) const;
  mutable std::once_flag run_once_;
  mutable std::string run_;  // set once through run_once_
};

// Keeps the machine profile a session is set to (as the protocol carries
// it: id, name, advanced settings) and names the session's machine by it.
void RememberMachine(base::Json& detail, const base::Json& machine_config);
// Keeps the cut preset the application matched for a session and its
// candidates (JSON texts; empty or broken ones leave what was there).
void RememberCutPresets(base::Json& detail, std::string_view preset_json, std::string_view presets_json);
// Merges a settings patch into the session's settings; the cut values they
// show then follow the preset in use (SettleCutSettings).
void ApplySettingsPatch(base::Json& detail, const base::Json& patch);

}  // namespace spindrake::standin
