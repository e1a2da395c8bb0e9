/*
 * Runs the shutdown steps once and skips those that are empty, so it also works before a server or
 * an engine exists.
 */
#include "desktop/shutdown.h"

#include "desktop/startup_log.h"

namespace spindrake::desktop {

void ShutdownAction::SetCloseServer(std::function<void()> closeServer) {
  std::lock_guard lock(slotMu_);
  steps_.closeServer = std::move(closeServer);
}

void ShutdownAction::operator()() {
  std::call_once(once_, [this] {
    std::function<void()> closeServer;
    {
      // The callback is copied out so that it does not run while slotMu_ is held.
      std::lock_guard lock(slotMu_);
      closeServer = steps_.closeServer;
    }
    if (closeServer) {
      closeServer();
    }
    if (steps_.closeEngine) {
      if (auto st = steps_.closeEngine(); !st) {
        stdLogf("Warning: failed to close CAM engine cleanly: {}", st.error().message());
      }
    }
    if (steps_.release) {
      steps_.release();
    }
  });
}

}  // namespace spindrake::desktop
