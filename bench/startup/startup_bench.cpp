// Warm start of the application to its first answered request: the process
// is started with the stand-in engine spawned, the port is read from the
// banner and "/" is asked until it answers 200. The first run warms the page
// cache and is not counted. Reported per round: the time to the first answer
// (the figure), to the banner, and the application's peak resident memory.
// STARTUP_BENCH_OTHER_APP names a second build of the application (another
// commit, say) to start in the same run, interleaved with this one:
//   startup_bench --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StartFigures {
  std::chrono::duration<double> firstAnswer{};
  std::chrono::duration<double> banner{};
  double peakMiB = 0;
};

// VmHWM of a live process, in MiB; 0 when it cannot be read.
double peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// One start; its figures, or none when it did not answer.
std::optional<StartFigures> startOnce(const std::string& app, const fs::path& home) {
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
  opts.Path = app;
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
  StartFigures fig;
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
  fig.banner = std::chrono::steady_clock::now() - begin;
  bool ok = false;
  if (!port.empty()) {
    httplib::Client http("127.0.0.1", std::stoi(port));
    for (int i = 0; i < 1000 && !ok; ++i) {
      auto res = http.Get("/");
      ok = res && res->status == 200;
      fig.firstAnswer = std::chrono::steady_clock::now() - begin;
      if (!ok) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  fig.peakMiB = peakMiB((*proc)->Pid());
  ::kill((*proc)->Pid(), SIGTERM);
  if (!(*proc)->WaitFor(10s)) {
    (void)(*proc)->Kill();
    (void)(*proc)->Wait();
  }
  (void)(*proc)->WaitOutputClosed(2s);
  if (!ok) {
    return std::nullopt;
  }
  return fig;
}

void warmStart(benchmark::State& state, const std::string& app) {
  const fs::path home =
      fs::temp_directory_path() / ("startup_bench_" + std::to_string(::getpid()) + "_" + std::to_string(state.range(0)));
  fs::create_directories(home);
  if (!startOnce(app, home)) {
    state.SkipWithError("the application did not answer");
    return;
  }
  double banner = 0;
  double peak = 0;
  for (auto _ : state) {
    auto fig = startOnce(app, home);
    if (!fig) {
      state.SkipWithError("the application did not answer");
      break;
    }
    state.SetIterationTime(fig->firstAnswer.count());
    banner += fig->banner.count() * 1000;
    peak = std::max(peak, fig->peakMiB);
  }
  state.counters["banner_ms"] = benchmark::Counter(banner, benchmark::Counter::kAvgIterations);
  state.counters["peak_MiB"] = peak;
  fs::remove_all(home);
}

void rounds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(2)
      ->Repetitions(5)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rounds(benchmark::RegisterBenchmark("BM_WarmStartToFirstRequest",
                                      [](benchmark::State& s) { warmStart(s, SPINDRAKE_APP_BIN); })
             ->Arg(0));
  if (const char* other = std::getenv("STARTUP_BENCH_OTHER_APP"); other != nullptr && *other != '\0') {
    rounds(benchmark::RegisterBenchmark("BM_WarmStartToFirstRequestOtherApp",
                                        [app = std::string(other)](benchmark::State& s) { warmStart(s, app); })
               ->Arg(1));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
