#pragma once

// Diagnostics: the engine's metrics, the build identity, the update check,
// the browser's error reports and the support archive
// (handlers_diagnostics.cpp, update_check.cpp), and the development tools
// of the start page (handlers_devtools.cpp).

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/gofmt.h"
#include "server/diagnostics/update_check.h"
#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
class PreferenceServices;
}

namespace spindrake::server {

class LiveReloadHub;

class DiagnosticsHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::PreferenceServices& preferences;
    const app::EngineRequests& engineRequests;
    LiveReloadHub& liveReload;
    const bool& localMode;            // set by start-up once the shop store is attached
    const std::string& changelogURL;  // where the update check reads the releases
  };
  explicit DiagnosticsHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        preferences_(deps.preferences),
        engineRequests_(deps.engineRequests),
        liveReload_(deps.liveReload),
        localMode_(deps.localMode),
        changelogURL_(deps.changelogURL) {}

  void handleMetrics(const HTTPRequest& req, HTTPResponse& res);
  void handleVersion(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateCheck(const HTTPRequest& req, HTTPResponse& res);
  void handleReportUIErrors(const HTTPRequest& req, HTTPResponse& res);
  void handleDiagnosticsLogs(const HTTPRequest& req, HTTPResponse& res);
  // Development tools
  void handleLiveReload(const HTTPRequest& req, HTTPResponse& res);
  void handlePing(const HTTPRequest& req, HTTPResponse& res);

  // The clock of the update check's answer cache.
  void setUpdateClockForTest(std::function<base::SysTime()> now) { updateClock_ = std::move(now); }

 private:
  app::PreferenceServices& preferences_;
  const app::EngineRequests& engineRequests_;
  LiveReloadHub& liveReload_;
  const bool& localMode_;
  const std::string& changelogURL_;

  // Update check cache; the lock is never held during the exchange.
  std::mutex updateCheckMu_;
  std::optional<UpdateCheckResponse> cachedUpdate_;  // guarded by updateCheckMu_
  base::SysTime cachedUpdateAt_{};                    // guarded by updateCheckMu_
  std::function<base::SysTime()> updateClock_;       // empty: the system clock
};

}  // namespace spindrake::server
