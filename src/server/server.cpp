/*
 * Builds the web application's shared parts in dependency order, then hands them to the handler
 * areas. The diagnostic ring comes first, because the page renderer takes it and the services'
 * error callback writes to it. Templates come next, so a parse failure ends construction before
 * the services exist. After that the object mostly holds its parts together: the client and engine
 * accessors read through the services' stores, and closing finishes the after-program runs before
 * the services.
 */
#include "server/server.h"

#include <cstdlib>
#include <utility>

#include "app/engine_passthrough.h"
#include "app/engine_requests.h"
#include "app/services.h"
#include "app/session_edits.h"
#include "app/session_progress.h"
#include "app/session_workflows.h"
#include "base/text_space.h"
#include "server/build_info.h"
#include "server/diag_log.h"
#include "server/diagnostics/update_check.h"
#include "server/handlers.h"
#include "server/live_reload.h"
#include "server/pages.h"
#include "server/sign_in/sign_in.h"

namespace spindrake::server {

base::Result<std::unique_ptr<Server>> Server::NewServer(std::shared_ptr<vexoapi::VexoClient> client,
                                                        std::string examplesDir, bool devMode,
                                                        ServerOptions options) {
  auto s = std::unique_ptr<Server>(new Server());
  s->diagLog_ = std::make_unique<diagLogRing>(kDiagLogLimit);
  auto pages = options.parsedPages ? options.parsedPages() : Pages::Parse(devMode);
  if (!pages) {
    return base::Fail(base::Wrapf(pages.error(), "failed to parse templates: {}"));
  }
  s->devMode_ = devMode;
  s->pages_ = std::make_unique<Pages>(std::move(*pages), devMode, *s->diagLog_);
  // getenv gives null for an unset variable, which is turned into empty text first; unset and
  // blank values both end at the default address.
  const char* changelog = std::getenv("SPINDRAKE_CHANGELOG_URL");
  std::string url(base::TrimSpace(changelog != nullptr ? changelog : ""));
  s->ChangelogURL = url.empty() ? std::string(kDefaultChangelogURL) : url;

  // The error callback keeps this plain pointer. It stays valid when the unique_ptr is returned,
  // because moving the pointer does not move the Server on the heap.
  Server* self = s.get();
  s->services_ = app::Services::NewServices(app::ServicesOptions{
      .client = std::move(client),
      .buildDate = GetBuildInfo().BuildDate,
      .shopRateDataDir = options.shopRateDataDir,
      .metaDataDir = options.metaDataDir,
      .onError = [self](std::string_view context, const base::Error& err) { self->recordDiagError(context, err); },
  });
  app::AppStores& stores = s->services_->stores;
  s->sessions_ = std::make_unique<app::SessionWorkflows>(s->services_);
  s->engineRequests_ = std::make_unique<app::EngineRequests>(
      app::EngineRequests::Deps{.engine = stores.engine(), .report = stores.boundRecordError()});
  s->passthrough_ = std::make_unique<app::EnginePassthrough>(
      app::EnginePassthrough::Deps{.engine = stores.engine(), .report = stores.boundRecordError()});
  // Progress and edits both take the session workflows by reference, so sessions_ has to be built
  // before them.
  s->progress_ = std::make_unique<app::SessionProgress>(app::SessionProgress::Deps{
      .engine = stores.engine(), .sessions = *s->sessions_, .report = stores.boundRecordError()});
  s->edits_ = std::make_unique<app::SessionEdits>(
      app::SessionEdits::Deps{.engine = stores.engine(), .services = *s->services_, .sessions = *s->sessions_});
  // Both stores open now; a failed metadata opening is retried on next use.
  (void)stores.ShopRates();
  (void)s->services_->sessionStore.SessionStoreReady();
  s->signIn_ = std::make_unique<SignInState>();
  s->liveReload_ = std::make_unique<LiveReloadHub>();
  s->handlers_ = std::make_unique<Handlers>(HandlerParts{
      .core = CoreDeps{.engine = stores.engine(), .pages = *s->pages_, .diag = *s->diagLog_},
      .services = *s->services_,
      .sessions = *s->sessions_,
      .edits = *s->edits_,
      .engineRequests = *s->engineRequests_,
      .passthrough = *s->passthrough_,
      .progress = *s->progress_,
      .signIn = *s->signIn_,
      .liveReload = *s->liveReload_,
      .localMode = s->localMode,
      .changelogURL = s->ChangelogURL,
      .examplesDir = std::move(examplesDir),
  });
  return s;
}

// Defaulted here because the header only forward-declares the parts, and unique_ptr needs their
// full types to delete them. Members go in reverse order of declaration: the handlers first, the
// diagnostic ring after all the parts that use it.
Server::~Server() = default;

const std::shared_ptr<vexoapi::VexoClient>& Server::client() const { return services_->stores.client(); }

const app::EngineClients& Server::engine() const { return services_->stores.engine(); }

void Server::recordDiagError(std::string_view context, const base::Error& err) { diagLog_->Record(context, err); }

// The workflows were built over the services, so their after-program runs are finished while the
// services are still open.
base::Status Server::Close() {
  sessions_->afterProgramRuns().Finish();
  return services_->Close();
}

}  // namespace spindrake::server
