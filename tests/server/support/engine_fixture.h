#pragma once

// A Server whose engine client points at the in-process stand-in, and
// requests built by hand for its handlers.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine_standin/standin.h"
#include "server/server.h"
#include "vexoapi/client.h"
#include "server/diag_log.h"

namespace spindrake::server::testing {

inline constexpr const char* kEngineToken = "engine-token-7f3a9c2e51";
inline constexpr const char* kSignInToken = "signin-token-b84d0e6a13";

// Counts hydrations and reports success without sending anything, or fails.
struct CountingHydrator {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string lastID;  // guarded by mu
  // Read without the lock, so set it before any call can be running.
  std::string failWith;

  vexoapi::HydratorFunc Func() {
    // The function keeps a pointer to this object, which must therefore stay in place and outlive
    // every call.
    return [this](const base::Ctx&, const std::string& id) -> base::Status {
      // The count rises before lastID is stored, so a thread that sees the new count may still
      // read the previous id.
      ++calls;
      {
        std::lock_guard lock(mu);
        lastID = id;
      }
      if (!failWith.empty()) {
        return base::Fail(failWith);
      }
      return {};
    };
  }
};

inline httplib::Request MakeRequest(std::string method, std::string target, std::string body = {}) {
  httplib::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // "/a?x=1" gives "/a"; without a '?' the whole target is taken. The query is not parsed into
  // r.params.
  r.path = r.target.substr(0, r.target.find('?'));
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1";
  r.remote_port = 50000;
  r.set_header("Host", "127.0.0.1:3000");
  return r;
}

class EngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("proxy_it_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto e = standin::EngineStandin::Start({.token = kEngineToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kEngineToken));
    auto s = Server::NewServer(client_, "", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    client_->Hydrator = hydrator_.Func();
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, so server and engine may still be null.
    if (server_) {
      (void)server_->Close();
    }
    if (engine_) {
      engine_->Stop();
    }
    std::filesystem::remove_all(dir_);
  }

  // The next call of the route answers `status` and `body`.
  void AnswerNext(const std::string& method, const std::string& path, int status, std::string body) {
    standin::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = std::move(body);
    engine_->controls().AddFault(std::move(f));
  }

  int Calls(const std::string& method, const std::string& path) const {
    return engine_->controls().CallCount(method, path);
  }

  bool RingHas(std::string_view text) { return server_->diagLog().Format().find(text) != std::string::npos; }

  std::filesystem::path dir_;
  std::unique_ptr<standin::EngineStandin> engine_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  CountingHydrator hydrator_;
  std::unique_ptr<Server> server_;
};

}  // namespace spindrake::server::testing
