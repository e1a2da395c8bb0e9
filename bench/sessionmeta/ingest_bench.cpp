// Upload ingestion of a 200 MB ZIP archive and a 200 MB single file, held
// in memory as an upload is, against a plain `cp` of the same file (and a
// `cp` that also flushes the copy, as ingestion does). The peak resident
// memory of each ingestion is reported as rss_peak_mb (VmHWM, reset before
// every run), next to the resident size when it starts (the upload held in
// memory and the program) and the upload's own size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include "sessionmeta/store.h"
#include "sessionmeta/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using spindrake::sessionmeta::Store;

constexpr size_t kTarget = 200 * 1000 * 1000;
constexpr size_t kEntry = 5 * 1000 * 1000;

std::string Noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

struct Fixture {
  fs::path dir;
  fs::path zipPath;
  fs::path singlePath;
  std::unique_ptr<Store> store;

  Fixture() {
    dir = fs::temp_directory_path() / ("sessionmeta_ingest_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 40 entries of 5 MB that do not compress; every other one deflated.
    spindrake::sessionmeta::testing::ZipBuilder z;
    for (int i = 0; i < static_cast<int>(kTarget / kEntry); ++i) {
      z.Add("parts/part" + std::to_string(i) + (i == 0 ? ".step" : ".bin"), Noise(kEntry, i), i % 2 == 0);
    }
    zipPath = dir / "upload.zip";
    std::ofstream(zipPath, std::ios::binary) << z.Build();
    singlePath = dir / "upload.step";
    std::ofstream(singlePath, std::ios::binary) << Noise(kTarget, 7);
    auto s = spindrake::sessionmeta::NewStore((dir / "db" / "session_metadata.db").string());
    if (!s) {
      std::fprintf(stderr, "open store: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    store = std::move(*s);
    // Give the memory used to build the files back, so that it does not
    // count as resident during the runs.
    malloc_trim(0);
  }
  ~Fixture() {
    store.reset();
    fs::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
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

void Ingest(benchmark::State& state, const fs::path& path, const char* name) {
  // The upload held in memory once, as the server holds it.
  auto data = std::make_unique<std::string>(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(data->data(), static_cast<std::streamsize>(data->size()));
  malloc_trim(0);
  double peak = 0;
  double before = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    before = StatusMB("VmRSS:");
    auto b = F().store->IngestUpload(*data, name, false);
    peak = std::max(peak, StatusMB("VmHWM:"));
    if (!b) {
      state.SkipWithError(b.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (void)F().store->DeleteBundleDir(b->FileID);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_before_mb"] = before;
  state.counters["upload_mb"] = static_cast<double>(data->size()) / (1024.0 * 1024.0);
}

void Copy(benchmark::State& state, const fs::path& path, bool flush) {
  const fs::path dst = F().dir / "copy";
  const std::string cmd =
      "cp '" + path.string() + "' '" + dst.string() + "'" + (flush ? " && sync '" + dst.string() + "'" : "");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_IngestZip(benchmark::State& state) { Ingest(state, F().zipPath, "upload.zip"); }
void BM_IngestSingleFile(benchmark::State& state) { Ingest(state, F().singlePath, "upload.step"); }
void BM_CpZip(benchmark::State& state) { Copy(state, F().zipPath, false); }
void BM_CpSingleFile(benchmark::State& state) { Copy(state, F().singlePath, false); }
void BM_CpSyncZip(benchmark::State& state) { Copy(state, F().zipPath, true); }
void BM_CpSyncSingleFile(benchmark::State& state) { Copy(state, F().singlePath, true); }

BENCHMARK(BM_IngestZip)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CpZip)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CpSyncZip)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_IngestSingleFile)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CpSingleFile)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CpSyncSingleFile)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
