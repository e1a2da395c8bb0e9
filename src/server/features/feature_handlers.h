#pragma once

// Edits of a session's model: the profile, features one at a time and in
// batches (handlers_features.cpp), bends, the bend mode and the bend setup
// card (handlers_bends.cpp).

#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
class SessionEdits;
}  // namespace spindrake::app
namespace spindrake::vexoapi {
struct FeatureUpdateResponse;
}

namespace spindrake::server {

struct FeatureFormInput;
class SessionHandlers;

class FeatureHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionEdits& edits;
    const app::EngineRequests& engineRequests;
    // Answers the profile edit with the session page.
    SessionHandlers& sessionPage;
  };
  explicit FeatureHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        edits_(deps.edits),
        engineRequests_(deps.engineRequests),
        sessionPage_(deps.sessionPage) {}

  void handleUpdateProfile(const HTTPRequest& req, HTTPResponse& res);
  void handleBatchUpdateFeatures(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateFeature(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBend(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBendMode(const HTTPRequest& req, HTTPResponse& res);
  void handleLRACard(const HTTPRequest& req, HTTPResponse& res);
  // The rows of one solid's features table, as the session page renders
  // them: the page asks for them when it shows another solid.
  void handleFeaturesTable(const HTTPRequest& req, HTTPResponse& res);
  // One feature's drawer, which the page fetches when the drawer first opens.
  void handleFeatureDrawer(const HTTPRequest& req, HTTPResponse& res);

 private:
  // The single edit's patch from the row form and a JSON body; none when the
  // refusal was written.
  std::optional<base::Json> readFeaturePatch(const HTTPRequest& req, HTTPResponse& res,
                                             const FeatureFormInput& input) const;
  // The re-rendered feature row of a saved edit.
  void renderFeatureRow(const app::Caller& who, HTTPResponse& res, const std::string& processID,
                        const FeatureFormInput& input,
                        const vexoapi::FeatureUpdateResponse& reply) const;

  app::SessionEdits& edits_;
  const app::EngineRequests& engineRequests_;
  SessionHandlers& sessionPage_;
};

}  // namespace spindrake::server
