#pragma once

// The in-process stand-in engine, without fixture sessions, and an engine
// client on it: over HTTP, or over gRPC when asked.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "engine_standin/standin.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_backend.h"

namespace spindrake::testsupport {

// A round tube solid of 50.8 x 3.175 mm, in the engine's detail shape.
inline base::Json RoundTubeSolid(const std::string& id, double length, base::Json features = base::Json::array()) {
  return {{"id", id},
          {"name", "Tube " + id},
          {"stock",
           {{"profile", "Round"},
            {"od", 50.8},
            {"thickness", 3.175},
            {"length", length},
            {"cross_section_area_mm2", 475.0},
            {"net_volume_mm3", 475.0 * length}}},
          {"features", std::move(features)}};
}

// One enabled hole with a cut length of 160 mm.
inline base::Json HoleFeatures() {
  return base::Json::array({{{"id", "h1"}, {"enabled", true}, {"type", "hole"}, {"raw_cut_length_mm", 160.0}}});
}

class StandinWithClient {
 public:
  StandinWithClient() = default;
  StandinWithClient(const StandinWithClient&) = delete;
  StandinWithClient& operator=(const StandinWithClient&) = delete;
  ~StandinWithClient() { Stop(); }

  // Fails the test (ASSERT in the caller's SetUp) when the engine or the
  // gRPC channel cannot be started.
  ::testing::AssertionResult Start(const std::string& token, bool grpc) {
    auto e = standin::EngineStandin::Start({.token = token, .load_fixture_sessions = false});
    if (!e) {
      return ::testing::AssertionFailure() << e.error().message();
    }
    engine_ = std::move(*e);
    client_ = vexoapi::VexoClient::New(engine_->BaseURL(), token);
    if (grpc) {
      auto b = vexoapi::DialGRPCBackend(base::Ctx::Background(), "127.0.0.1:" + std::to_string(engine_->port()),
                                        token);
      if (!b) {
        return ::testing::AssertionFailure() << b.error().message();
      }
      backend_ = std::move(*b);
      client_.AttachGRPC(backend_.get());
    }
    return ::testing::AssertionSuccess();
  }

  void Stop() {
    if (backend_) {
      (void)backend_->Close();
      backend_.reset();
    }
    if (engine_) {
      engine_->Stop();
      engine_.reset();
    }
  }

  standin::EngineStandin& engine() { return *engine_; }
  // Copies share the transport and the gRPC channel.
  const vexoapi::VexoClient& client() const { return client_; }

 private:
  std::unique_ptr<standin::EngineStandin> engine_;
  std::unique_ptr<vexoapi::GRPCBackend> backend_;
  vexoapi::VexoClient client_;
};

}  // namespace spindrake::testsupport
