// A 200 MB upload through POST /upload of the application, routed as it
// runs, against the in-process stand-in engine: one STEP file (spilled to a
// temporary file while the form is read, stored as a bundle, kept for the
// viewer) and the same amount as two files joined into one archive. Reports
// throughput and the application's peak resident memory during the request
// (rss_peak_mb, VmHWM reset before each run) next to the resident size when
// the request starts (rss_start_mb: the program and the client's body).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "support/app_standin.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTarget = 200 * 1000 * 1000;
constexpr const char* kBoundary = "----spindrakeBenchBoundary";

std::string Noise(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::string Part(const std::string& filename, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

double StatusMB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return std::stod(line.substr(std::strlen(key))) / 1024.0;
    }
  }
  return 0;
}

void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<spindrake::testsupport::AppWithStandin> app;

spindrake::testsupport::AppWithStandin& App() {
  if (!app) {
    app = std::make_unique<spindrake::testsupport::AppWithStandin>();
  }
  return *app;
}

void Upload(benchmark::State& state, const std::string& body) {
  auto& app = App();
  malloc_trim(0);
  double peak = 0;
  double start = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    start = StatusMB("VmRSS:");
    auto c = app.Client();
    c.set_read_timeout(300, 0);
    c.set_write_timeout(300, 0);
    auto res = c.Post("/upload", body, std::string("multipart/form-data; boundary=") + kBoundary);
    peak = std::max(peak, StatusMB("VmHWM:"));
    if (!res || res->status != 200) {
      const std::string why = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
      state.SkipWithError(why.c_str());
      return;
    }
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(app.dataDir() / "bundles")) {
      fs::remove_all(e.path());
    }
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_start_mb"] = start;
  state.counters["upload_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}

void BM_UploadSingleStep(benchmark::State& state) {
  static const std::string body =
      Part("upload.step", "ISO-10303-21;\n" + Noise(kTarget, 1)) + "--" + kBoundary + "--\r\n";
  Upload(state, body);
}

void BM_UploadTwoFilesJoined(benchmark::State& state) {
  static const std::string body = Part("frame.step", "ISO-10303-21;\n" + Noise(kTarget / 2, 2)) +
                                  Part("bom.csv", Noise(kTarget / 2, 3)) + "--" + kBoundary + "--\r\n";
  Upload(state, body);
}

BENCHMARK(BM_UploadSingleStep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadTwoFilesJoined)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The data folders go with the application.
  app.reset();
  return 0;
}
