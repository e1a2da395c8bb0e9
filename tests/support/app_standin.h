#pragma once

// The application as it runs, in-process: a Server with its own temporary
// data folders and an in-memory shop configuration, routed through the real
// route table on a loopback port, talking to the stand-in engine. Restart()
// keeps the data folders and the engine and builds a fresh Server (empty
// file cache), as a relaunch does.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/services.h"
#include "base/json.h"
#include "base/random.h"
#include "engine_standin/standin.h"
#include "server/diag_log.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_backend.h"

namespace spindrake::testsupport {

inline constexpr const char* kAppStandinToken = "app-standin-token";

struct AppStandinOptions {
  // Attach the gRPC road to the client (the supervised engine's default).
  bool grpc = false;
  // Examples folder; empty means an empty folder under the data folder.
  std::string examplesDir{};
  bool devMode = false;
  bool loadFixtureSessions = true;
  // The engine client's time-out (every engine call ends by it); zero keeps
  // the client's own.
  std::chrono::milliseconds engineTimeout{0};
  // Limits of the HTTP server; the defaults when not given.
  std::optional<server::HTTPLimits> httpLimits{};
};

// The session store the application's services opened, or null.
inline std::shared_ptr<sessionmeta::Store> metaStoreOf(server::Server& s) {
  auto store = s.ensureServices()->stores.MetaStoreForTest();
  return store ? *store : nullptr;
}

class AppWithStandin {
 public:
  explicit AppWithStandin(AppStandinOptions opts = {}) : opts_(std::move(opts)) {
    dir_ = std::filesystem::temp_directory_path() / ("app_standin_" + base::RandomHex(6).value_or("x"));
    std::filesystem::create_directories(dir_ / "examples");
    auto e = standin::EngineStandin::Start(
        {.token = kAppStandinToken, .load_fixture_sessions = opts_.loadFixtureSessions});
    if (!e) {
      ADD_FAILURE() << e.error().message();
      return;
    }
    engine_ = std::move(*e);
    if (opts_.grpc) {
      auto b = vexoapi::DialGRPCBackend(base::Ctx::Background(), "127.0.0.1:" + std::to_string(engine_->port()),
                                        kAppStandinToken);
      if (!b) {
        ADD_FAILURE() << b.error().message();
        return;
      }
      backend_ = std::move(*b);
    }
    start();
  }
  ~AppWithStandin() {
    stop();
    if (backend_) {
      (void)backend_->Close();
    }
    if (engine_) {
      engine_->Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AppWithStandin(const AppWithStandin&) = delete;
  AppWithStandin& operator=(const AppWithStandin&) = delete;

  // A relaunch of the application: same folders and engine, fresh Server.
  void Restart() {
    stop();
    start();
  }

  // A client for the application, with a read time-out long enough for
  // engine round trips.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", http_->Port());
    c.set_read_timeout(30, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }
  int Port() const { return http_->Port(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  server::Server& server() { return *server_; }
  standin::EngineStandin& engine() { return *engine_; }
  std::shared_ptr<vexoapi::VexoClient> client() const { return client_; }
  std::shared_ptr<shopconfig::Store> shopConfig() const { return shop_; }
  const std::filesystem::path& dataDir() const { return dir_; }
  std::filesystem::path examplesDir() const {
    return opts_.examplesDir.empty() ? dir_ / "examples" : std::filesystem::path(opts_.examplesDir);
  }

 private:
  void start() {
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kAppStandinToken));
    client_->AttachGRPC(backend_.get());
    if (opts_.engineTimeout.count() > 0) {
      client_->HTTPClient = std::make_shared<vexoapi::HTTPTransport>(opts_.engineTimeout);
    }
    auto made = server::Server::NewServer(client_, examplesDir().string(), opts_.devMode,
                                          server::ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                                                .metaDataDir = (dir_ / "session_metadata.db").string()});
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    server_ = std::move(*made);
    if (!shop_) {
      auto shop = shopconfig::NewStore((dir_ / "shop.db").string(), (dir_ / "nolegacy").string());
      if (!shop) {
        ADD_FAILURE() << shop.error().message();
        return;
      }
      shop_ = std::shared_ptr<shopconfig::Store>(std::move(*shop));
    }
    server_->ensureServices()->stores.SetShopConfig(shop_);
    server_->localMode = true;
    http_ = std::make_unique<server::HTTPServer>(opts_.httpLimits.value_or(server::HTTPLimits{}));
    server::buildRouter(*server_, opts_.devMode, *http_);
    if (auto st = http_->Listen("127.0.0.1:0"); !st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  void stop() {
    if (http_) {
      http_->Close();
    }
    if (serving_.joinable()) {
      serving_.join();
    }
    http_.reset();
    if (server_) {
      // The shop store outlives a restart; detach it so Close leaves it open.
      server_->ensureServices()->stores.SetShopConfig(nullptr);
      (void)server_->Close();
    }
    server_.reset();
  }

  AppStandinOptions opts_;
  std::filesystem::path dir_;
  std::unique_ptr<standin::EngineStandin> engine_;
  std::unique_ptr<vexoapi::GRPCBackend> backend_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  std::shared_ptr<shopconfig::Store> shop_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::HTTPServer> http_;
  std::thread serving_;
};

// The JSON of a GET that must answer 200 as "application/json"; null when
// it did not come or does not parse.
inline base::Json getJSONAnswer(httplib::Client& c, const std::string& path) {
  auto r = c.Get(path);
  EXPECT_TRUE(r) << path;
  if (!r) {
    return base::Json();
  }
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
  auto j = base::ParseJSON(r->body);
  EXPECT_TRUE(j.has_value()) << path << ": " << r->body;
  return j.value_or(base::Json());
}

// Whether the application's diagnostic ring holds an entry under `tag`.
inline bool diagHasTag(AppWithStandin& app, const std::string& tag) {
  return app.server().diagLog().Format().find("[" + tag + "]") != std::string::npos;
}

// A plain-text answer: the status, the text type and, when `text` is not
// empty, the text with its line feed.
inline void expectPlainAnswer(const httplib::Result& r, int status, const std::string& text, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << what;
  if (!text.empty()) {
    EXPECT_EQ(r->body, text + "\n") << what;
  }
}

}  // namespace spindrake::testsupport
