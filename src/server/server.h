#pragma once

// The web application object: every HTTP handler is one of its methods, and
// it holds what they share (the engine client, the templates, the per-session
// file cache and G-code cancel map, the diagnostic ring and the services).
// No HTTP library headers here.

#include <any>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/services.h"
#include "base/ctx.h"
#include "base/error.h"
#include "server/auth_sessions.h"
#include "server/diag_log.h"
#include "server/file_cache.h"
#include "server/render_data.h"
#include "server/request.h"
#include "server/update_check.h"
#include "web/template/template.h"

namespace spindrake::vexoapi {
class VexoClient;
struct PackResponse;
}
namespace spindrake::sessionmeta {
class Store;
}
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::server {

class ReloadSignal;

// The file cache (server/file_cache.h) under its earlier name.
using ConcurrentMap = FileCache;

// Where the services keep their stores; blank means their default places.
// Start-up leaves both blank; tests point them at temporary folders.
struct ServerOptions {
  std::string shopRateDataDir{};
  std::string metaDataDir{};
};

inline constexpr std::string_view kDefaultChangelogURL = "https://spindrake.example/CHANGELOG.md";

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

  // The services, built when absent; never fails.
  std::shared_ptr<app::Services> ensureServices();

  // Cancels the session's pending G-code generation, if any.
  void cancelPendingGCode(std::string_view sessionID);
  // Cancels the session's pending generation, then starts a new one whose
  // cancel function is kept until the next begin or cancel for the session.
  // Calling the returned function also drops the entry when it is still the
  // one stored, so finished generations do not pile up.
  std::pair<base::Ctx, base::CancelFunc> beginGCodeContext(const base::Ctx& parent, std::string_view sessionID);
  std::size_t pendingGCodeCountForTest() const;

  // A copy of the shared client carrying the caller's sign-in token, guest id
  // and address. The address is the socket peer; forwarding headers count
  // only when the peer is this machine. The shared client must be present.
  vexoapi::VexoClient clientFor(const RequestView& req) const;

  // Records err (when set) in the diagnostic ring under `context`.
  void recordDiagError(std::string_view context, const base::Error& err);
  app::ErrorFunc boundRecordDiagError();

  // Closes the services (and the stores they own) once; then the metadata
  // store reference is cleared, closing it directly only when there were no
  // services.
  base::Status Close();

  const std::shared_ptr<vexoapi::VexoClient>& client() const { return client_; }
  const web::tmpl::Set& templates() const { return templates_; }
  const std::string& examplesDir() const { return examplesDir_; }
  bool devMode() const { return devMode_; }
  diagLogRing& diagLog() { return *diagLog_; }
  FileCache& fileCache() { return fileCache_; }

  // ---- Pages (render.cpp): templates and their data. renderToString
  // completes the data, then executes the template into a buffer ("template
  // rendering error (NAME): ..."); in development mode of a non-release build
  // the set is parsed from disk first ("template parse error: ...").
  base::Result<std::string> renderToString(std::string_view name, PageData data);
  // 200 with the page, or 500 with the error text alone (recorded as
  // "render_template:NAME"); never a partial page.
  void render(httplib::Response& w, std::string_view name, PageData data);
  void replaceTemplatesForTest(web::tmpl::Set set) { templates_ = std::move(set); }

  // ---- Route handlers (route table, routes.cpp). Each writes the whole
  // answer. Those not built yet answer 501 from handlers_pending.cpp; the
  // file that builds one deletes its line there.
  using HTTPRequest = httplib::Request;
  using HTTPResponse = httplib::Response;

  // Pages, windows and uploads
  void handleIndex(const HTTPRequest& req, HTTPResponse& res);
  void handleOverviewWindow(const HTTPRequest& req, HTTPResponse& res);
  void handleGCodeWindow(const HTTPRequest& req, HTTPResponse& res);
  void handleUpload(const HTTPRequest& req, HTTPResponse& res);
  void handleUploadSample(const HTTPRequest& req, HTTPResponse& res);
  void handleGetExampleFile(const HTTPRequest& req, HTTPResponse& res);
  // Development tools (handlers_devtools.cpp)
  void handleLiveReload(const HTTPRequest& req, HTTPResponse& res);
  void handlePing(const HTTPRequest& req, HTTPResponse& res);
  // Session workflow
  void handleCADFile(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessStatus(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessEvents(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessDetail(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateProfile(const HTTPRequest& req, HTTPResponse& res);
  void handleBatchUpdateFeatures(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateFeature(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBend(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBendMode(const HTTPRequest& req, HTTPResponse& res);
  void handleLRACard(const HTTPRequest& req, HTTPResponse& res);
  void handleGetSessionMetadata(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateSessionMetadata(const HTTPRequest& req, HTTPResponse& res);
  // Bender dies
  void handleListBenderDies(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateBenderDie(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateBenderDie(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteBenderDie(const HTTPRequest& req, HTTPResponse& res);
  // Session settings, G-code and nesting
  void handleScalePart(const HTTPRequest& req, HTTPResponse& res);
  void handleTubeWrap(const HTTPRequest& req, HTTPResponse& res);
  void handleApplyTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleClearTubeOverlay(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateSettings(const HTTPRequest& req, HTTPResponse& res);
  void handleSetSessionMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleExtractRemnantFromPhoto(const HTTPRequest& req, HTTPResponse& res);
  void handleParametricGenerate(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePackRemnant(const HTTPRequest& req, HTTPResponse& res);
  void handleSelectMatchingPack(const HTTPRequest& req, HTTPResponse& res);
  void handleClearPack(const HTTPRequest& req, HTTPResponse& res);
  void handleSwitchStick(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadPackZip(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePack(const HTTPRequest& req, HTTPResponse& res);
  void handleGetPack(const HTTPRequest& req, HTTPResponse& res);
  void handleSmartCAM(const HTTPRequest& req, HTTPResponse& res);
  void handleGenerateGCode(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res);
  // Machines
  void handleImportMachineProfile(const HTTPRequest& req, HTTPResponse& res);
  void handleListMachineVerifications(const HTTPRequest& req, HTTPResponse& res);
  void handleSubmitMachineVerification(const HTTPRequest& req, HTTPResponse& res);
  void handleSetMachineUnits(const HTTPRequest& req, HTTPResponse& res);
  void handleListMachines(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleDuplicateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleSetDefaultMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleGetMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateMachine(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteMachine(const HTTPRequest& req, HTTPResponse& res);
  // Post-processors
  void handleValidatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleListPostProcessors(const HTTPRequest& req, HTTPResponse& res);
  void handleCreatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleGetPostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdatePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  void handleDeletePostProcessor(const HTTPRequest& req, HTTPResponse& res);
  // Cut charts
  void handleImportCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleResetCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleMatchCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleListCutCharts(const HTTPRequest& req, HTTPResponse& res);
  void handleCreateCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleGetCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateCutChart(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteCutChart(const HTTPRequest& req, HTTPResponse& res);
  // User preferences
  void handleGetUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  void handleResetUserPreferences(const HTTPRequest& req, HTTPResponse& res);
  // Sign-in
  void handleLoginPage(const HTTPRequest& req, HTTPResponse& res);
  void handleOAuthLogin(const HTTPRequest& req, HTTPResponse& res);
  void handleOAuthCallback(const HTTPRequest& req, HTTPResponse& res);
  void handleDevLogin(const HTTPRequest& req, HTTPResponse& res);
  void handleLogout(const HTTPRequest& req, HTTPResponse& res);
  void handleAuthMe(const HTTPRequest& req, HTTPResponse& res);
  // Diagnostics and update check
  void handleMetrics(const HTTPRequest& req, HTTPResponse& res);
  void handleVersion(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateCheck(const HTTPRequest& req, HTTPResponse& res);
  void handleReportUIErrors(const HTTPRequest& req, HTTPResponse& res);
  void handleDiagnosticsLogs(const HTTPRequest& req, HTTPResponse& res);
  // Recent sessions and session deletion
  void handleListRecentSessions(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteSession(const HTTPRequest& req, HTTPResponse& res);
  // Shop suite
  void handleGetShopRates(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateShopRates(const HTTPRequest& req, HTTPResponse& res);
  void handleGetShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleUploadShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadSampleBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handlePreviewBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handleApplyBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handleGetManualBOM(const HTTPRequest& req, HTTPResponse& res);
  void handleGetBOMJobPlan(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadBatchExportZip(const HTTPRequest& req, HTTPResponse& res);
  void handleGetBatchExportStatus(const HTTPRequest& req, HTTPResponse& res);
  void handleStartBatchExport(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadShopTravelerPDF(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadQuotePDF(const HTTPRequest& req, HTTPResponse& res);
  void handleCalculateJobQuote(const HTTPRequest& req, HTTPResponse& res);

  // ---- Live reload (live_reload.cpp): the open live-reload streams and,
  // in development mode, the watcher that signals them.
  void registerReloadChan(const std::shared_ptr<ReloadSignal>& ch);
  void unregisterReloadChan(const std::shared_ptr<ReloadSignal>& ch);
  // Offers one signal to every open stream without waiting.
  void broadcastReload();
  // Starts the 200 ms template and static file watcher (development mode);
  // it runs until the Server is destroyed.
  void startWatcher();
  std::size_t reloadChanCountForTest();

  // ---- Sign-in (handlers_auth.cpp): the local sign-in sessions, made on
  // first use under authMu_, and what a request carries of them.
  std::shared_ptr<AuthSessionStore> ensureAuthControlPlane();
  // The session named by the "vexo_session" cookie, else a bearer
  // "Authorization" header, else "X-Session-Token".
  std::optional<AuthSession> resolveSession(const RequestView& req);
  vexoapi::AuthMeResponse buildAuthMeResponse(const RequestView& req);
  std::optional<vexoapi::UserRecord> currentUser(const RequestView& req);
  // True when the client's sign-in token names a live local session.
  bool isAuthenticated(const vexoapi::VexoClient* client);

  // ---- Engine pass-through (handlers_passthrough*.cpp). proxyToEngine
  // relays the request to the engine under `enginePath` (already escaped)
  // and writes the whole answer.
  void proxyToEngine(const HTTPRequest& r, HTTPResponse& w, std::string_view enginePath);
  void proxyToEngineGRPC(const HTTPRequest& r, HTTPResponse& w, const vexoapi::VexoClient& client,
                         std::string_view enginePath);
  // {"error": message} as JSON with a line break, with `status`.
  void writeJSONProxyError(HTTPResponse& w, int status, std::string_view message);

  // ---- Nesting pack view (pack_view.cpp): the engine's pack turned into the
  // pack panel's view model; an absent pack stays absent.
  std::optional<vexoapi::PackResponse> populatePackProfiles(std::optional<vexoapi::PackResponse> pack) const;

  // ---- Update check (update_check.cpp): the clock of the answer cache.
  void setUpdateClockForTest(std::function<base::SysTime()> now) { updateClock_ = std::move(now); }

  // Set by start-up once the shop configuration store is attached.
  bool localMode = false;
  std::string ChangelogURL;

 private:
  Server() = default;

  std::shared_ptr<vexoapi::VexoClient> client_;
  web::tmpl::Set templates_;
  web::tmpl::FuncMap funcMap_;
  std::string examplesDir_;
  bool devMode_ = false;
  FileCache fileCache_;

  struct pendingGCode {
    std::uint64_t generation = 0;
    base::CancelFunc cancel;
  };
  mutable std::mutex gcodeMu_;
  std::map<std::string, pendingGCode, std::less<>> gcodeCancels_;  // guarded by gcodeMu_
  std::uint64_t gcodeGeneration_ = 0;                              // guarded by gcodeMu_

  std::unique_ptr<diagLogRing> diagLog_;

  std::mutex servicesMu_;
  std::shared_ptr<app::Services> services_;  // guarded by servicesMu_
  std::shared_ptr<app::ShopRateStore> shopRates_;

  std::mutex metaStoreMu_;
  std::shared_ptr<sessionmeta::Store> metaStore_;  // guarded by metaStoreMu_

  ServerOptions options_;

  // Sign-in sessions.
  std::mutex authMu_;
  std::shared_ptr<AuthSessionStore> authSessions_;  // guarded by authMu_

  // Update check cache; the lock is never held during the exchange.
  std::mutex updateCheckMu_;
  std::optional<UpdateCheckResponse> cachedUpdate_;  // guarded by updateCheckMu_
  base::SysTime cachedUpdateAt_{};                    // guarded by updateCheckMu_
  std::function<base::SysTime()> updateClock_;       // empty: the system clock

  // Live reload. The watcher is the last member, so it stops before the
  // list it signals goes away.
  std::mutex reloadMu_;
  std::vector<std::shared_ptr<ReloadSignal>> reloadChans_;  // guarded by reloadMu_
  std::jthread watcher_;
};

}  // namespace spindrake::server
