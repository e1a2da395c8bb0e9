// Opening the embedded asset tree and hashing every static file through a
// streamed SHA-256, as the page renderer versions asset URLs.
#include <openssl/evp.h>

#include <memory>

#include <benchmark/benchmark.h>

#include "assets/archives.h"
#include "assets/assets.h"

namespace {

using spindrake::base::ZipFS;

// Returns the number of bytes hashed under static/. A failed stream makes the whole result 0, so a
// partial count is not returned.
size_t hashAll(const ZipFS& tree) {
  size_t hashed = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  for (const std::string& f : tree.Files()) {
    if (!f.starts_with("static/")) {
      continue;
    }
    // Initialising again clears the digest state left by the previous file, which lets one context
    // serve the whole loop without an allocation per file.
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    auto st = tree.Stream(f, [&](std::string_view chunk) -> spindrake::base::Status {
      EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
      hashed += chunk.size();
      return {};
    });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    benchmark::DoNotOptimize(md);
    // The status is tested only after the digest is finalised, so a failed file ends the walk here
    // and not inside the chunk callback.
    if (!st) {
      return 0;
    }
  }
  return hashed;
}

void BM_OpenEmbeddedAssets(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = ZipFS::FromBytes(spindrake::assets::embedded::assetsZip());
    benchmark::DoNotOptimize(tree);
  }
  state.counters["archive_bytes"] = static_cast<double>(spindrake::assets::embedded::assetsZip().size());
}
BENCHMARK(BM_OpenEmbeddedAssets)->Unit(benchmark::kMicrosecond);

void BM_OpenAndHashStatic(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto tree = ZipFS::FromBytes(spindrake::assets::embedded::assetsZip());
    bytes = hashAll(*tree);
  }
  // `bytes` holds the total of one pass, as each iteration overwrites it, so it is multiplied by
  // the iteration count for throughput.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["static_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OpenAndHashStatic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
