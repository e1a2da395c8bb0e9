#pragma once

// The web application object: every HTTP handler is one of its methods, and
// it holds what they share (the engine client, the templates, the per-session
// file cache and G-code cancel map, the diagnostic ring and the services).
// No HTTP library headers here.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/services.h"
#include "base/ctx.h"
#include "base/error.h"
#include "server/diag_log.h"
#include "server/request.h"
#include "web/template/template.h"

namespace spindrake::vexoapi {
class VexoClient;
}
namespace spindrake::sessionmeta {
class Store;
}

namespace spindrake::server {

// A map whose single operations are atomic; values are copied in and out.
class ConcurrentMap {
 public:
  void Store(const std::string& key, std::any value);
  std::optional<std::any> Load(const std::string& key) const;
  std::optional<std::any> LoadAndDelete(const std::string& key);
  void Delete(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any, std::less<>> values_;  // guarded by mu_
};

// Where the services keep their stores; blank means their default places.
// Start-up leaves both blank; tests point them at temporary folders.
struct ServerOptions {
  std::string shopRateDataDir;
  std::string metaDataDir;
};

inline constexpr std::string_view kDefaultChangelogURL = "https://spindrake.example/changelog.md";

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
  ConcurrentMap& fileCache() { return fileCache_; }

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
  ConcurrentMap fileCache_;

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
};

}  // namespace spindrake::server
