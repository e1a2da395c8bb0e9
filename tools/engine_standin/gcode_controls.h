#pragma once

// Per-session switches of the stand-in's G-code generation, for tests:
// an armed chuck-jaw block (the engine refusing to export because the
// torch would hit the chuck jaws, until a request overrides it), and a
// hold that keeps generations (gRPC calls, HTTP requests) waiting until
// their caller cancels or goes, with a count of the generations so
// cancelled. Safe to use from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "engine_standin/controls.h"

namespace spindrake::standin {

inline constexpr const char* kChuckJawBlockedCode = "chuck_jaw_collision_blocked";

struct ChuckJawBlock {
  int status = 422;  // the HTTP status of the refusal (gRPC: FAILED_PRECONDITION)
  std::string message = "Chuck jaw collision: the torch would hit the chuck jaws.";
};

class GCodeControls {
 public:
  // Every generation of the session is refused until disarmed, unless it
  // asks to override the block.
  void ArmChuckJawBlock(const std::string& session_id, ChuckJawBlock block = {});
  void DisarmChuckJawBlock(const std::string& session_id);
  std::optional<ChuckJawBlock> ChuckJawBlockOf(const std::string& session_id) const;

  // The next `count` generations of the session wait until their caller
  // cancels (at most `max_wait`, then they are served).
  void Hold(const std::string& session_id, int count = 1,
            std::chrono::milliseconds max_wait = std::chrono::seconds(20));
  // Consumes one held generation: its longest wait, or none.
  std::optional<std::chrono::milliseconds> TakeHold(const std::string& session_id);

  // For a generation of the session: when one is held, waits until
  // `caller_gone()` says its caller has left (the cancellation is recorded;
  // true) or the hold runs out or the stand-in stops (false). Without a
  // hold, false at once.
  bool WaitWhileHeld(const std::string& session_id, const std::function<bool()>& caller_gone, Controls& controls);

  void RecordCancelled(const std::string& session_id);
  int CancelledCount(const std::string& session_id) const;
  // Generations of the session now waiting in a hold.
  void EnterHold(const std::string& session_id);
  void LeaveHold(const std::string& session_id);
  int WaitingCount(const std::string& session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ChuckJawBlock> blocks_;              // guarded by mu_
  struct held {
    int count = 0;
    std::chrono::milliseconds max_wait{0};
  };
  std::map<std::string, held> holds_;  // guarded by mu_
  std::map<std::string, int> cancelled_;                     // guarded by mu_
  std::map<std::string, int> waiting_;                       // guarded by mu_
};

// The engine's refusal body for a block: message, code and two chuck-jaw
// collisions near the session's first feature (the first with an unlabelled
// and a labelled suggestion, the second with one labelled suggestion).
base::Json ChuckJawBlockBody(const ChuckJawBlock& block, const base::Json& detail);

}  // namespace spindrake::standin
