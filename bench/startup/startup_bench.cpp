// Warm start of the application to its first answered request: the process
// is started with the stand-in engine spawned, the port is read from the
// banner and "/" is asked until it answers 200. The first run warms the page
// cache and is not counted.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One start; the time from launch to the first 200, or none.
std::optional<std::chrono::duration<double>> startOnce(const fs::path& home) {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::vector<std::string> env;
  for (const auto& e : spindrake::platform::ProcessEnviron()) {
    if (!e.starts_with("HOME=") && !e.starts_with("XDG_") && !e.starts_with("VEXO_")) {
      env.push_back(e);
    }
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("CI=true");
  spindrake::platform::ProcessOptions opts;
  opts.Path = SPINDRAKE_APP_BIN;
  opts.Args = {"-port", "0", "-no-browser", "-no-tray", "-spawn-engine", "-engine-bin", SPINDRAKE_STANDIN_BIN};
  opts.Env = env;
  opts.Dir = home.string();
  opts.StdoutSink = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
    cv.notify_all();
  };
  const auto begin = std::chrono::steady_clock::now();
  auto proc = spindrake::platform::Process::Start(std::move(opts));
  if (!proc) {
    return std::nullopt;
  }
  static const std::regex re(R"( Listening on: http://localhost:(\d+)\n)");
  std::string port;
  {
    std::unique_lock lock(mu);
    std::smatch m;
    cv.wait_for(lock, 30s, [&] { return std::regex_search(out, m, re); });
    if (std::regex_search(out, m, re)) {
      port = m[1].str();
    }
  }
  bool ok = false;
  std::chrono::duration<double> took{};
  if (!port.empty()) {
    httplib::Client http("127.0.0.1", std::stoi(port));
    for (int i = 0; i < 1000 && !ok; ++i) {
      auto res = http.Get("/");
      ok = res && res->status == 200;
      took = std::chrono::steady_clock::now() - begin;
      if (!ok) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  ::kill((*proc)->Pid(), SIGTERM);
  if (!(*proc)->WaitFor(10s)) {
    (void)(*proc)->Kill();
    (void)(*proc)->Wait();
  }
  (void)(*proc)->WaitOutputClosed(2s);
  if (!ok) {
    return std::nullopt;
  }
  return took;
}

void BM_WarmStartToFirstRequest(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("startup_bench_" + std::to_string(::getpid()));
  fs::create_directories(home);
  if (!startOnce(home)) {
    state.SkipWithError("the application did not answer");
    return;
  }
  for (auto _ : state) {
    auto took = startOnce(home);
    if (!took) {
      state.SkipWithError("the application did not answer");
      break;
    }
    state.SetIterationTime(took->count());
  }
  fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_WarmStartToFirstRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

BENCHMARK_MAIN();
