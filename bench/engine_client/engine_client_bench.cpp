// One engine call through the client against the same call made straight
// to the stand-in: a session status read over HTTP (a new connection per
// call, as the client's transport makes) and over gRPC (one channel).
// The difference of the medians is what the client adds.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine_standin/standin.h"
#include "spindrake/v1/session.grpc.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_backend.h"
#include "vexoapi/records_process.h"

namespace {

using namespace spindrake;

constexpr const char* kToken = "bench-token";
constexpr const char* kSession = "bench-session";

// Holds both ends of every measured call, so all four benchmarks talk to the same server and read
// the same session. Members are destroyed in reverse order, so grpcClient goes before the backend
// whose raw pointer it was given.
struct Engine {
  std::unique_ptr<standin::EngineStandin> standin;
  std::unique_ptr<vexoapi::GRPCBackend> backend;
  vexoapi::VexoClient httpClient;
  vexoapi::VexoClient grpcClient;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::SessionService::Stub> stub;

  Engine() {
    // Fixture sessions are not loaded at start; the one session the benchmarks read is added by
    // name just below.
    auto e = standin::EngineStandin::Start({.token = kToken, .load_fixture_sessions = false});
    if (!e) {
      std::fprintf(stderr, "stand-in: %s\n", e.error().message().c_str());
      std::exit(1);
    }
    standin = std::move(*e);
    if (!standin->sessions().AddFromFixture("round_tube", kSession)) {
      std::fprintf(stderr, "no fixture session\n");
      std::exit(1);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(standin->port());
    httpClient = vexoapi::VexoClient::New(standin->BaseURL(), kToken);
    auto b = vexoapi::DialGRPCBackend(base::Ctx::Background(), addr, kToken);
    if (!b) {
      std::fprintf(stderr, "gRPC: %s\n", b.error().message().c_str());
      std::exit(1);
    }
    backend = std::move(*b);
    // Made with the same URL and token as httpClient; the backend attached next is the only
    // difference between the two clients.
    grpcClient = vexoapi::VexoClient::New(standin->BaseURL(), kToken);
    grpcClient.AttachGRPC(backend.get());
    channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    stub = v1::SessionService::NewStub(channel);
  }
  // The backend is closed while the server is still running, and the server is stopped last.
  ~Engine() {
    (void)backend->Close();
    standin->Stop();
  }
};

// Built on the first call from a benchmark and then shared, so start-up stays outside the timed
// loops. A failed set-up ends the process with status 1.
Engine& engine() {
  static Engine e;
  return e;
}

void BM_HTTPDirect(benchmark::State& state) {
  Engine& e = engine();
  const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
  const std::string path = std::string("/v1/process/") + kSession + "/status";
  for (auto _ : state) {
    // The client is constructed inside the loop so that each timed call pays for its own
    // connection.
    httplib::Client c("127.0.0.1", e.standin->port());
    auto res = c.Get(path.c_str(), headers);
    if (!res || res->status != 200) {
      state.SkipWithError("direct HTTP call failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
}

// A status read through the client on its road.
void BM_Client(benchmark::State& state, bool grpc) {
  Engine& e = engine();
  const vexoapi::VexoClient& client = grpc ? e.grpcClient : e.httpClient;
  const base::Ctx ctx;
  for (auto _ : state) {
    // The call is the same on both roads; the flag only chose which client object makes it.
    auto st = client.GetProcessStatus(ctx, kSession);
    if (!st) {
      state.SkipWithError("client call failed");
      break;
    }
    benchmark::DoNotOptimize(st->Status);
  }
}

void BM_GRPCDirect(benchmark::State& state) {
  Engine& e = engine();
  v1::GetSessionStatusRequest req;
  req.set_session_id(kSession);
  for (auto _ : state) {
    // A gRPC client context serves a single call, so it and its authorization metadata are made
    // afresh each time.
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", std::string("Bearer ") + kToken);
    v1::GetSessionStatusResponse reply;
    if (!e.stub->GetSessionStatus(&cc, req, &reply).ok()) {
      state.SkipWithError("direct gRPC call failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// Wall-clock time is used because a call spends much of its time waiting for the reply, which the
// CPU time of this thread would leave out.
BENCHMARK(BM_HTTPDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Client, HTTP, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GRPCDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Client, GRPC, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
