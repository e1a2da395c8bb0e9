// The BOM preview's own steps on one file, timed in this process for
// run.sh: the CSV parsed, its rows matched against the session's solids
// (names given one a line) and the rows written as JSON, each step
// ITERATIONS times. Prints "parse_ms match_ms encode_ms" (medians).
// Usage: bom_preview_bench <file.csv> <solid-names> [iterations] [parse]
// ("parse": only that step, for a profiler)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "shopsuite/bom_json.h"
#include "shopsuite/bom_reconcile.h"
#include "shopsuite/csv_bom.h"

namespace {

using namespace spindrake;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bom_preview_bench <file.csv> <solid-names> [iterations]\n");
    return 2;
  }
  auto text = base::ReadFile(argv[1]);
  if (!text) {
    std::fprintf(stderr, "bom_preview_bench: %s\n", text.error().message().c_str());
    return 1;
  }
  std::vector<shopsuite::SessionSolid> solids;
  std::ifstream names(argv[2]);
  for (std::string line; std::getline(names, line);) {
    solids.push_back({.ID = "solid_" + std::to_string(solids.size()), .Name = line});
  }
  const int iterations = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const bool parseOnly = argc > 4 && std::string_view(argv[4]) == "parse";
  std::vector<double> parse, match{0}, encode{0};
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    auto parsed = shopsuite::ParseBOMCSV(std::string(*text));
    parse.push_back(msSince(start));
    if (!parsed) {
      std::fprintf(stderr, "bom_preview_bench: %s\n", parsed.error().message().c_str());
      return 1;
    }
    if (parseOnly) {
      continue;
    }
    start = Clock::now();
    auto rows = shopsuite::MatchBOMRows(std::move(parsed->Rows), solids, std::move(parsed->Text));
    match.push_back(msSince(start));
    start = Clock::now();
    auto json = vexoapi::MarshalJSON(rows);
    encode.push_back(msSince(start));
    if (!json || json->empty()) {
      return 1;
    }
  }
  std::printf("%.3f %.3f %.3f\n", median(parse), median(match), median(encode));
  return 0;
}
