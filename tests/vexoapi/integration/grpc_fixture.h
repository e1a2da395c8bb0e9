#pragma once

// Shared pieces of the gRPC integration tests: the in-process stand-in with a
// dialled backend, a hydrator that speaks gRPC, and a probe for open
// connections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "engine_standin/standin.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/protojson.h"

namespace spindrake::vexoapi::testing {

namespace pb = spindrake::v1;

inline constexpr const char* kGRPCToken = "grpc-test-token";

// Established client-side TCP connections to 127.0.0.1:`port`, over IPv4 or
// IPv4-mapped IPv6 sockets (gRPC dials dual-stack sockets).
inline int OpenConnectionsTo(int port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.ends_with(want) && state == "01") {
        ++n;
      }
    }
  }
  return n;
}

// Waits up to 3 s for the count to reach `want`; returns the last count.
inline int WaitForOpenConnections(int port, int want) {
  int n = OpenConnectionsTo(port);
  for (int i = 0; i < 60 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenConnectionsTo(port);
  }
  return n;
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(std::move(prev_)); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::LogSink prev_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Hydrates over gRPC from snapshots kept here, as the application services
// do from the session store: HydrateSession with the skip flag.
class GRPCTestHydrator {
 public:
  explicit GRPCTestHydrator(const GRPCBackend* backend) : backend_(backend) {}

  base::Status Persist(const std::string& id) {
    pb::GetSessionSnapshotRequest req;
    req.set_session_id(id);
    auto stubs = backend_->stubs();
    auto r = grpcUnary<pb::GetSessionSnapshotResponse>(
        base::Ctx::Background(), backend_->AuthToken(),
        [&](grpc::ClientContext* cc, pb::GetSessionSnapshotResponse* out) {
          return stubs->Session->GetSessionSnapshot(cc, req, out);
        });
    if (!r) {
      return base::Fail(mapGRPCError(r.error()));
    }
    std::lock_guard lock(mu_);
    snapshots_[id] = r->snapshot_json();
    return {};
  }

  std::function<void(const std::string& id)> before;  // runs first
  std::string fail_with;                              // fail with this text instead

  int calls() const { return calls_.load(); }

  HydratorFunc Func() {
    return [this](const base::Ctx& ctx, const std::string& id) { return Hydrate(ctx, id); };
  }

 private:
  base::Status Hydrate(const base::Ctx& ctx, const std::string& id) {
    ++calls_;
    if (before) {
      before(id);
    }
    if (!fail_with.empty()) {
      return base::Fail(fail_with);
    }
    pb::HydrateSessionRequest req;
    {
      std::lock_guard lock(mu_);
      auto it = snapshots_.find(id);
      if (it == snapshots_.end()) {
        return base::Fail(base::Errorf("session {} has no persisted snapshot_json", base::Quote(id)));
      }
      req.set_snapshot_json(it->second);
    }
    req.set_session_id(id);
    auto stubs = backend_->stubs();
    auto r = grpcUnary<pb::HydrateSessionResponse>(
        WithSkipAutoHydrate(ctx), backend_->AuthToken(),
        [&](grpc::ClientContext* cc, pb::HydrateSessionResponse* out) {
          return stubs->Session->HydrateSession(cc, req, out);
        });
    if (!r) {
      return base::Fail(mapGRPCError(r.error()));
    }
    return {};
  }

  const GRPCBackend* backend_;
  std::mutex mu_;
  std::map<std::string, std::string> snapshots_;  // guarded by mu_
  std::atomic<int> calls_{0};
};

class GRPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = standin::EngineStandin::Start({.token = kGRPCToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(engine_->port()); }

  // Dials the stand-in with the right token and attaches the backend.
  void Attach() {
    auto b = DialGRPCBackend(base::Ctx::Background(), Addr(), kGRPCToken);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    backend_ = std::move(*b);
    client_ = VexoClient::New(engine_->BaseURL(), kGRPCToken);
    client_.AttachGRPC(backend_.get());
  }

  int Calls(const std::string& method) const {
    return engine_->controls().CallCount("POST", method);
  }

  // A fault for the next call of a gRPC method.
  void FailNext(const std::string& method, int code, std::string message = {},
                std::optional<base::Json> detail = std::nullopt, std::chrono::milliseconds delay = {}) {
    standin::Fault f;
    f.method = "POST";
    f.path = method;
    f.grpc_code = code;
    f.grpc_message = std::move(message);
    f.engine_detail = std::move(detail);
    f.delay = delay;
    engine_->controls().AddFault(std::move(f));
  }

  void ReplyNext(const std::string& method, const google::protobuf::Message& reply) {
    auto json = MarshalProtoJSON(&reply);
    ASSERT_TRUE(json.has_value());
    standin::Fault f;
    f.method = "POST";
    f.path = method;
    f.grpc_reply = base::ParseJSON(*json).value();
    engine_->controls().AddFault(std::move(f));
  }

  void DelayNext(const std::string& method, std::chrono::milliseconds delay) {
    standin::Fault f;
    f.method = "POST";
    f.path = method;
    f.delay = delay;
    engine_->controls().AddFault(std::move(f));
  }

  void TearDown() override {
    if (backend_) {
      (void)backend_->Close();
    }
  }

  std::unique_ptr<standin::EngineStandin> engine_;
  std::unique_ptr<GRPCBackend> backend_;
  VexoClient client_;
};

}  // namespace spindrake::vexoapi::testing
