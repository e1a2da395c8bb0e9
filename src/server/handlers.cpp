/*
 * Wires the handler areas together in one constructor, giving each the shared core and just the
 * services, session operations and other areas it takes.
 */
#include "server/handlers.h"

#include "app/services.h"

namespace spindrake::server {

Handlers::Handlers(const HandlerParts& p)
    : sessionView(p.core, p.sessions),
      passthrough({.core = p.core, .relay = p.passthrough}),
      sessions({.core = p.core,
                .sessions = p.sessions,
                .sessionStore = p.services.sessionStore,
                .engineRequests = p.engineRequests,
                .view = sessionView,
                .signIn = p.signIn,
                .examplesDir = p.examplesDir}),
      progress({.core = p.core, .progress = p.progress}),
      features({.core = p.core, .edits = p.edits, .engineRequests = p.engineRequests, .sessionPage = sessions}),
      settings({.core = p.core,
                .smartCAM = p.services.smartCAM,
                .edits = p.edits,
                .engineRequests = p.engineRequests,
                .view = sessionView,
                .passthrough = passthrough}),
      pack({.core = p.core, .edits = p.edits, .engineRequests = p.engineRequests}),
      gcode({.core = p.core, .sessions = p.sessions}),
      shopConfig({.core = p.core,
                  .machines = p.services.machines,
                  .cutCharts = p.services.cutCharts,
                  .preferences = p.services.preferences,
                  .bends = p.services.bends,
                  .postProcessors = p.services.postProcessors}),
      shopSuite({.core = p.core,
                 .shopSuite = p.services.shopSuite,
                 .batchExports = p.services.batchExports,
                 .edits = p.edits}),
      diagnostics({.core = p.core,
                   .preferences = p.services.preferences,
                   .engineRequests = p.engineRequests,
                   .liveReload = p.liveReload,
                   .localMode = p.localMode,
                   .changelogURL = p.changelogURL}),
      signIn({.core = p.core, .engineRequests = p.engineRequests, .signIn = p.signIn, .localMode = p.localMode}) {}

}  // namespace spindrake::server
