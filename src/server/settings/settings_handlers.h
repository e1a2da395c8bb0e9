#pragma once

// Session settings: the cut settings and the machine (handlers_settings.cpp),
// scaling, tube wrap and its overlays (handlers_tube_wrap.cpp), Smart CAM and
// parametric parts (handlers_smartcam.cpp).

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
class SmartCAMServices;
class SessionEdits;
}  // namespace spindrake::app
namespace spindrake::vexoapi {
struct SessionDetailResponse;
}

namespace spindrake::server {

class PassthroughHandlers;
class SessionView;

class SettingsHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SmartCAMServices& smartCAM;
    app::SessionEdits& edits;
    const app::EngineRequests& engineRequests;
    // The session page that an HTMX overlay or wrap request gets back.
    const SessionView& view;
    // Relays the Smart CAM plan read to the engine.
    PassthroughHandlers& passthrough;
  };
  explicit SettingsHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        smartCAM_(deps.smartCAM),
        edits_(deps.edits),
        engineRequests_(deps.engineRequests),
        view_(deps.view),
        passthrough_(deps.passthrough) {}

  void handleUpdateSettings(const HTTPRequest& req, HTTPResponse& res);
  void handleSetSessionMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleScalePart(const HTTPRequest& req, HTTPResponse& res);
  void handleTubeWrap(const HTTPRequest& req, HTTPResponse& res);
  void handleApplyTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleClearTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleSmartCAM(const HTTPRequest& req, HTTPResponse& res);
  void handleParametricGenerate(const HTTPRequest& req, HTTPResponse& res);

 private:
  // A Smart CAM settings patch or override ("settings" or "override").
  void handleSmartCAMMutation(const HTTPRequest& req, HTTPResponse& res, const std::string& sessionID,
                              const std::string& action);
  // The answer of a successful wrap or overlay change: the session page for
  // an HTMX request, else the session detail as JSON.
  void respondTubeOverlayResult(const HTTPRequest& req, HTTPResponse& res,
                                const vexoapi::SessionDetailResponse& detail, std::string_view tag) const;
  // Records a failed wrap or overlay change and answers it as plain text.
  void handleTubeOverlayError(HTTPResponse& res, std::string_view tag, const base::Error& err) const;
  // The session id of an overlay route; none when the refusal was written
  // (and recorded under `tag`).
  std::optional<std::string> overlayProcessID(const HTTPRequest& req, HTTPResponse& res, std::string_view tag) const;
  // The answer of a wrap or overlay change (a session edit).
  void answerTubeChange(const HTTPRequest& req, HTTPResponse& res, std::string_view tag,
                        const base::Result<vexoapi::SessionDetailResponse>& detail);

  app::SmartCAMServices& smartCAM_;
  app::SessionEdits& edits_;
  const app::EngineRequests& engineRequests_;
  const SessionView& view_;
  PassthroughHandlers& passthrough_;
};

}  // namespace spindrake::server
