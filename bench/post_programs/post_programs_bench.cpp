// The stand-in engine's G-code generation in-process, as its routes answer
// it: the largest example (the flat chain-bridge kit, 12 parts, 34 cuts,
// 258 path points) generated in pack mode through each built-in post. The
// counter "programs/s" is the figure: each generation writes one program
// per tile of the sheet.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>

#include "base/json.h"
#include "engine_standin/builtin_posts.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_routes.h"

namespace {

using spindrake::base::Json;
using spindrake::standin::EngineState;

constexpr const char* kSession = "bench";

void PackPrograms(benchmark::State& state, const std::string& post) {
  EngineState st;
  if (!st.sessions.AddFromFixture("example_chain_bridge_kit", kSession)) {
    state.SkipWithError("no chain-bridge fixture");
    return;
  }
  Json detail = *st.sessions.Detail(kSession);
  detail["machine_config"] = {{"id", "bench"}, {"name", "bench"}, {"advanced", {{"controllerDialect", post}}}};
  st.sessions.Update(kSession, detail);

  httplib::Request req;
  req.method = "POST";
  req.path = std::string("/v1/process/") + kSession + "/gcode";
  req.target = req.path;
  req.body = R"({"pack_mode":true})";
  std::int64_t programs = 0;
  for (auto _ : state) {
    httplib::Response res;
    spindrake::standin::ServeEngineAPI(st, req, res);
    if (res.status != 201) {
      state.SkipWithError(res.body.c_str());
      return;
    }
    programs += spindrake::base::ParseJSON(res.body).value().value("files_count", 0);
  }
  state.counters["programs/s"] = benchmark::Counter(static_cast<double>(programs), benchmark::Counter::kIsRate);
}

const bool kRegistered = [] {
  for (const auto& [id, source] : spindrake::standin::EmbeddedPosts()) {
    benchmark::RegisterBenchmark(("PackPrograms/" + id).c_str(), PackPrograms, id)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
