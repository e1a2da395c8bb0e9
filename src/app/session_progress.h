#pragma once

// A session's processing as the browser follows it: the status poll, and
// the engine's events (its gRPC event stream, else its own HTTP event stream
// relayed, else polling). A session found complete has its snapshot stored
// before it is told.

#include <chrono>
#include <string>

#include "app/caller.h"
#include "app/error_report.h"
#include "base/error.h"

namespace spindrake::vexoapi {
struct ProcessStatusResponse;
struct SessionEvent;
}  // namespace spindrake::vexoapi

namespace spindrake::app {

class EngineClients;
class SessionWorkflows;

class SessionProgress {
 public:
  struct Deps {
    const EngineClients& engine;
    SessionWorkflows& sessions;
    ErrorFunc report;  // may be absent
  };
  explicit SessionProgress(const Deps& deps);

  // The engine's status of the session. The browser polls a finished
  // session every tick: its snapshot is stored only when it changed.
  base::Result<vexoapi::ProcessStatusResponse> PollStatus(const Caller& caller, const std::string& sessionID);

  // What follows a session's events gets; false from any of them ends the
  // following (the browser has gone, or the event was its last).
  class Observer {
   public:
    virtual ~Observer() = default;
    // An event of the engine's gRPC stream.
    virtual bool OnEngineEvent(const vexoapi::SessionEvent& event) = 0;
    // A piece of the engine's own HTTP event stream, relayed as it came.
    virtual bool OnRelayedText(const std::string& text, bool endsEvent) = 0;
    // A polled status; a failed poll tells the observer nothing.
    virtual bool OnStatus(const vexoapi::ProcessStatusResponse& status) = 0;
  };
  // Follows the session until it is done, the observer has had enough or
  // `caller.ctx` ends; polls every `pollInterval` (the first poll one
  // interval after the start) when the engine streams nothing.
  void Follow(const Caller& caller, const std::string& sessionID, std::chrono::milliseconds pollInterval,
              Observer& observer);

 private:
  const EngineClients& engine_;
  SessionWorkflows& sessions_;
  ErrorFunc report_;
};

}  // namespace spindrake::app
