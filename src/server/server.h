#pragma once

// The web application object: it builds the parts the handlers share (the
// engine client, the templates, the diagnostic ring, the services and the
// session workflows, the sign-in sessions, the live-reload streams), then
// the handler areas over them (server/handlers.h), and closes what it opened
// once. The route table (routes.cpp) dispatches to the areas. No HTTP
// library headers here.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::vexoapi {
class VexoClient;
}
namespace spindrake::app {
class EngineClients;
class EnginePassthrough;
class EngineRequests;
class Services;
class SessionEdits;
class SessionProgress;
class SessionWorkflows;
}  // namespace spindrake::app

namespace spindrake::server {

class LiveReloadHub;
class Pages;
struct ParsedPages;
class SignInState;
class diagLogRing;
struct Handlers;

// Where the services keep their stores; blank means their default places.
// Start-up leaves both blank; tests point them at temporary folders.
struct ServerOptions {
  std::string shopRateDataDir{};
  std::string metaDataDir{};
  // The templates, when start-up parsed them already; else NewServer does.
  std::function<base::Result<ParsedPages>()> parsedPages{};
};

class Server {
 public:
  // `client` may be absent (then no build date is filled in). Fails only when
  // the templates cannot be parsed: "failed to parse templates: ...".
  static base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<vexoapi::VexoClient> client,
                                                         std::string examplesDir, bool devMode,
                                                         ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The parts, each built with the Server and living as long as it does.
  const std::shared_ptr<app::Services>& ensureServices() const { return services_; }
  app::SessionWorkflows& sessions() { return *sessions_; }
  app::SessionEdits& edits() { return *edits_; }
  const app::EngineRequests& engineRequests() const { return *engineRequests_; }
  Handlers& handlers() { return *handlers_; }
  const app::EngineClients& engine() const;
  Pages& pages() { return *pages_; }
  SignInState& signIn() { return *signIn_; }
  LiveReloadHub& liveReload() { return *liveReload_; }
  diagLogRing& diagLog() { return *diagLog_; }
  const std::shared_ptr<vexoapi::VexoClient>& client() const;
  bool devMode() const { return devMode_; }

  // Records err (when set) in the diagnostic ring under `context`.
  void recordDiagError(std::string_view context, const base::Error& err);

  // Closes the services (and the stores they own) once.
  base::Status Close();

  // Set by start-up once the shop configuration store is attached.
  bool localMode = false;
  std::string ChangelogURL;

 private:
  Server() = default;

  bool devMode_ = false;
  std::unique_ptr<diagLogRing> diagLog_;
  std::unique_ptr<Pages> pages_;
  std::shared_ptr<app::Services> services_;
  std::unique_ptr<app::SessionWorkflows> sessions_;
  std::unique_ptr<app::SessionEdits> edits_;
  std::unique_ptr<app::EngineRequests> engineRequests_;
  std::unique_ptr<app::EnginePassthrough> passthrough_;
  std::unique_ptr<app::SessionProgress> progress_;
  std::unique_ptr<SignInState> signIn_;
  std::unique_ptr<LiveReloadHub> liveReload_;
  // Last: the areas hold references to everything above.
  std::unique_ptr<Handlers> handlers_;
};

}  // namespace spindrake::server
