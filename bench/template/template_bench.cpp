// Renders a 2,000-row table page (attributes, URLs and script values in
// every row) from one thread and from eight.

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/json.h"
#include "web/template/template.h"

namespace {

namespace tmpl = spindrake::web::tmpl;
using spindrake::base::Json;

// The same rows as go/main.go builds.
Json PageData() {
  Json rows = Json::array();
  for (int i = 0; i < 2000; ++i) {
    Json r;
    r["ID"] = i;
    r["Active"] = i % 3 != 0;
    // Angle brackets, an ampersand and quotes put characters that need HTML escaping into every
    // row.
    r["Name"] = "Part <" + std::to_string(i) + "> & \"co\"";
    r["Query"] = "size=" + std::to_string(i % 50) + " mm&grade=S355";
    r["Price"] = 10.5 + i * 0.25;
    r["Weight"] = 1.0 + i / 7.0;
    rows.push_back(std::move(r));
  }
  Json d;
  d["Title"] = "Parts </title> list";
  d["Sort"] = "name asc";
  d["Config"] = {{"units", "mm"}, {"page", 1}, {"debug", false}};
  d["Rows"] = std::move(rows);
  return d;
}

struct Page {
  tmpl::Set set;
  Json data;
};

// The function-local static is initialised once even when eight threads arrive together; after
// that they all read the same const page, so parsing and row building are not repeated per thread.
const Page& GetPage() {
  static const Page page = [] {
    auto text = spindrake::base::ReadFile(SPINDRAKE_BENCH_PAGE);
    auto set = tmpl::Set::Parse({{"page.html", text.value()}});
    if (!set) {
      std::fprintf(stderr, "%s\n", set.error().message().c_str());
      std::abort();
    }
    return Page{std::move(*set), PageData()};
  }();
  return page;
}

void BM_RenderTablePage(benchmark::State& state) {
  const Page& page = GetPage();
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so later renders need not grow the buffer
    // again.
    out.clear();
    auto st = page.set.ExecuteTo(out, "page.html", tmpl::Value::Ref(page.data));
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Counters are summed over threads and kAvgThreads divides by their number, so eight threads
  // report the size of one page, not of eight.
  state.counters["page_bytes"] = benchmark::Counter(static_cast<double>(out.size()), benchmark::Counter::kAvgThreads);
}

// Wall time is the base for the rates, so comparing the two runs shows how throughput scales with
// threads.
BENCHMARK(BM_RenderTablePage)->Threads(1)->UseRealTime();
BENCHMARK(BM_RenderTablePage)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
