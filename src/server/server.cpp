#include "server/server.h"

#include <cstdlib>
#include <utility>

#include "base/netaddr.h"
#include "base/text_space.h"
#include "server/build_info.h"
#include "server/funcmap.h"
#include "server/static_assets.h"
#include "server/templates.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"

namespace spindrake::server {

// ---- Server ----

base::Result<std::unique_ptr<Server>> Server::NewServer(std::shared_ptr<vexoapi::VexoClient> client,
                                                        std::string examplesDir, bool devMode,
                                                        ServerOptions options) {
  web::tmpl::FuncMap funcMap = buildFuncMap([](std::string_view path) { return staticAssetURL(path); });
  auto templates = loadTemplateSet(funcMap, devMode);
  if (!templates) {
    return base::Fail(base::Wrapf(templates.error(), "failed to parse templates: {}"));
  }
  if (client && client->BuildDate.empty()) {
    client->BuildDate = GetBuildInfo().BuildDate;
  }
  auto s = std::unique_ptr<Server>(new Server());
  s->client_ = std::move(client);
  s->templates_ = std::move(*templates);
  s->funcMap_ = std::move(funcMap);
  s->examplesDir_ = std::move(examplesDir);
  s->devMode_ = devMode;
  const char* changelog = std::getenv("SPINDRAKE_CHANGELOG_URL");
  std::string url(base::TrimSpace(changelog != nullptr ? changelog : ""));
  s->ChangelogURL = url.empty() ? std::string(kDefaultChangelogURL) : url;
  s->diagLog_ = std::make_unique<diagLogRing>(kDiagLogLimit);
  s->options_ = std::move(options);

  s->services_ = app::Services::NewServices(app::ServicesOptions{
      .client = s->client_,
      .shopRateDataDir = s->options_.shopRateDataDir,
      .metaDataDir = s->options_.metaDataDir,
      .onError = s->boundRecordDiagError(),
  });
  // Both stores open now; a failed metadata opening is retried on next use.
  s->shopRates_ = s->services_->ShopRates().store;
  if (auto meta = s->services_->MetaStore()) {
    s->metaStore_ = *meta;
  }
  return s;
}

Server::~Server() = default;

std::shared_ptr<app::Services> Server::ensureServices() {
  std::lock_guard lock(servicesMu_);
  if (!services_) {
    std::shared_ptr<sessionmeta::Store> meta;
    {
      std::lock_guard metaLock(metaStoreMu_);
      meta = metaStore_;
    }
    services_ = app::Services::NewServices(app::ServicesOptions{
        .client = client_,
        .shopRateDataDir = options_.shopRateDataDir,
        .metaDataDir = options_.metaDataDir,
        .shopRates = shopRates_,
        .metaStore = meta,
        .onError = boundRecordDiagError(),
    });
  }
  return services_;
}

void Server::cancelPendingGCode(std::string_view sessionID) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(gcodeMu_);
    auto it = gcodeCancels_.find(sessionID);
    if (it == gcodeCancels_.end()) {
      return;
    }
    cancel = std::move(it->second.cancel);
    gcodeCancels_.erase(it);
  }
  if (cancel) {
    cancel();
  }
}

std::pair<base::Ctx, base::CancelFunc> Server::beginGCodeContext(const base::Ctx& parent,
                                                                 std::string_view sessionID) {
  auto [ctx, cancel] = base::Ctx::WithCancel(parent);
  base::CancelFunc previous;
  std::uint64_t generation = 0;
  {
    // The removal of the previous entry and the store of the new one happen
    // under one lock, so the entry stored last is the one found next.
    std::lock_guard lock(gcodeMu_);
    generation = ++gcodeGeneration_;
    auto& slot = gcodeCancels_[std::string(sessionID)];
    previous = std::move(slot.cancel);
    slot = pendingGCode{generation, cancel};
  }
  if (previous) {
    previous();
  }
  std::string id(sessionID);
  base::CancelFunc done = [this, id, generation, cancel]() {
    cancel();
    std::lock_guard lock(gcodeMu_);
    auto it = gcodeCancels_.find(id);
    if (it != gcodeCancels_.end() && it->second.generation == generation) {
      gcodeCancels_.erase(it);
    }
  };
  return {ctx, done};
}

std::size_t Server::pendingGCodeCountForTest() const {
  std::lock_guard lock(gcodeMu_);
  return gcodeCancels_.size();
}

namespace {

std::string sessionTokenOf(const RequestView& req) {
  if (auto cookie = req.Cookie("vexo_session"); cookie && !cookie->empty()) {
    return *cookie;
  }
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = req.Header("Authorization");
  if (auth.starts_with(kBearer)) {
    return auth.substr(kBearer.size());
  }
  return req.Header("X-Session-Token");
}

std::string hostOf(const std::string& addr) {
  if (addr.find(':') == std::string::npos) {
    return addr;
  }
  auto split = base::SplitHostPort(addr);
  return split ? split->first : addr;
}

std::string clientAddressOf(const RequestView& req) {
  std::string addr = req.RemoteAddr;
  // Forwarding headers are anyone's to write; only a proxy on this machine
  // is believed.
  if (IsLoopbackHost(hostOf(req.RemoteAddr))) {
    const std::string xff = req.Header("X-Forwarded-For");
    const std::string realIP = req.Header("X-Real-IP");
    if (!xff.empty()) {
      addr = std::string(base::TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
    } else if (!realIP.empty()) {
      addr = std::string(base::TrimSpace(realIP));
    }
  }
  return hostOf(addr);
}

}  // namespace

vexoapi::VexoClient Server::clientFor(const RequestView& req) const {
  return client_->WithAuth(sessionTokenOf(req), req.Cookie("vexo_guest_session").value_or(""),
                           clientAddressOf(req));
}

void Server::recordDiagError(std::string_view context, const base::Error& err) {
  if (err.empty()) {
    return;
  }
  if (!diagLog_) {
    diagLog_ = std::make_unique<diagLogRing>(kDiagLogLimit);
  }
  diagLog_->Record(context, err);
}

app::ErrorFunc Server::boundRecordDiagError() {
  return [this](std::string_view context, const base::Error& err) { recordDiagError(context, err); };
}

base::Status Server::Close() {
  std::shared_ptr<app::Services> services;
  {
    std::lock_guard lock(servicesMu_);
    services = services_;
  }
  base::Status result;
  if (services) {
    result = services->Close();
  }
  std::shared_ptr<sessionmeta::Store> meta;
  {
    std::lock_guard lock(metaStoreMu_);
    meta = std::move(metaStore_);
    metaStore_.reset();
  }
  if (!services && meta) {
    result = meta->Close();
    if (!result) {
      recordDiagError("session_meta:close", result.error());
    }
  }
  return result;
}

}  // namespace spindrake::server
