// A cut-preset match over the shipped charts (1,025 rows): the store reads
// and decodes the whole table on every call, then filters in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "shopconfig/cut_preset_match.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {
namespace {

Store& SharedStore() {
  static std::unique_ptr<Store> store = [] {
    auto s = NewStore(":memory:", "");
    if (!s) {
      std::fprintf(stderr, "open store: %s\n", s.error().message().c_str());
      std::abort();
    }
    return std::move(*s);
  }();
  return *store;
}

// Interpolated 4.2 mm at 65 A with the step-down to 45 A: the common path.
void BM_StoreMatchInterpolated(benchmark::State& state) {
  Store& store = SharedStore();
  for (auto _ : state) {
    auto r = store.MatchBestCutPresetWithSource("Mild Steel", 65.0, "", "", true, 4.2, "");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StoreMatchInterpolated)->Unit(benchmark::kMicrosecond);

// The same match on the decoded catalogue alone: what the matching costs
// without reading the table.
void BM_PoolMatchInterpolated(benchmark::State& state) {
  const auto& pool = loadBuiltInCutPresets();
  if (!pool) {
    state.SkipWithError("catalogue");
    return;
  }
  CutPresetMatchQuery q;
  q.Material = "Mild Steel";
  q.Amperage = 65;
  q.PreferMetric = true;
  q.ThicknessMm = 4.2;
  for (auto _ : state) {
    auto r = matchBestPresetFromPool(*pool, q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PoolMatchInterpolated)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace spindrake::shopconfig

BENCHMARK_MAIN();
