#pragma once

// The once-only shutdown: whichever way the process ends, what start-up
// acquired is released exactly once, in reverse order of acquisition.

#include <functional>
#include <mutex>

#include "base/error.h"

namespace spindrake::desktop {

class ShutdownAction {
 public:
  struct Steps {
    std::function<void()> closeServer;           // may be set later (the slot)
    std::function<base::Status()> closeEngine;   // absent without an engine handle
    std::function<void()> release;               // the single-instance release
  };

  explicit ShutdownAction(Steps steps) : steps_(std::move(steps)) {}

  // Fills the server slot; start-up does this before serving starts.
  void SetCloseServer(std::function<void()> closeServer);

  // The first call does the work; a concurrent call waits until it is done;
  // later calls return at once. Safe from any thread.
  void operator()();

 private:
  std::mutex slotMu_;
  Steps steps_;  // closeServer guarded by slotMu_
  std::once_flag once_;
};

}  // namespace spindrake::desktop
