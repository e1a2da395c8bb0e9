/*
 * Exercises how the engine child process is configured and recognised, without starting one. The
 * ready line it prints is parsed into a port and a protocol, launch arguments are derived from
 * EngineOptions, and the engine mode comes from an injected environment lookup. The first two
 * tests are tables whose rows print their own input on failure. The mode test swaps the
 * process-wide log sink and has to put it back.
 */
#include "vexoapi/engine_supervisor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace spindrake::vexoapi {
namespace {

// Blanks around the line and a trailing carriage return are tolerated, but the marker must come
// first and be separated from the JSON by white space. The port must be written as an integer from
// 1 to 65535, so 5123.0 and 1e3 fail although their values are whole. A missing or empty protocol
// becomes "grpc", while one of the wrong type fails the line.
TEST(ParseEngineReadyLine, AcceptsOnlyTheReadyLine) {
  struct Case {
    std::string line;
    bool ok;
    // Compared only when ok is true; rows that must fail carry 0 as filler.
    std::int64_t port = 0;
    std::string protocol;
  };
  const Case cases[] = {
      {R"(SPINDRAKE_ENGINE_READY {"port":5123,"protocol":"grpc"})", true, 5123, "grpc"},
      {R"(   SPINDRAKE_ENGINE_READY    {"port":5123}   )", true, 5123, "grpc"},
      {"SPINDRAKE_ENGINE_READY {\"port\":5123}\r", true, 5123, "grpc"},
      {R"(SPINDRAKE_ENGINE_READY {"port":1,"protocol":"h2c","other":[1,2]})", true, 1, "h2c"},
      {R"(SPINDRAKE_ENGINE_READY {"port":65535,"protocol":""})", true, 65535, "grpc"},
      {R"(SPINDRAKE_ENGINE_READY{"port":5123})", false, 0, ""},
      {"SPINDRAKE_ENGINE_READY", false, 0, ""},
      {"SPINDRAKE_ENGINE_READY ", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":0})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":70000})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":-1})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":18446744073709551615})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":"5123"})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":5123.0})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":5123.5})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":1e3})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":5123} trailing)", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"port":5123,"protocol":7})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY {"protocol":"grpc"})", false, 0, ""},
      {R"(SPINDRAKE_ENGINE_READY [5123])", false, 0, ""},
      {"SPINDRAKE_ENGINE_READY null", false, 0, ""},
      {"SPINDRAKE_ENGINE_READY 5123", false, 0, ""},
      {R"(INFO SPINDRAKE_ENGINE_READY {"port":5123})", false, 0, ""},
      {"listening on 127.0.0.1:5123", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseEngineReadyLine(c.line);
    // ASSERT rather than EXPECT, because the checks below dereference r.
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r->port, c.port) << c.line;
      EXPECT_EQ(r->protocol, c.protocol) << c.line;
    }
  }
}

// The port of the URL is used unless an ephemeral one is allowed; a missing, zero or too large
// port becomes "0". So 8765 stays 8765, but turns into 0 with AllowEphemeralPort set, and 70000
// turns into 0 as well. Detached appends its flag after the port pair.
TEST(EngineLaunchArgs, PortRuleAndDetachedFlag) {
  struct Case {
    std::string apiURL;
    bool ephemeral;
    bool detached;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", false, false, {"--port", "0"}},
      {"http://127.0.0.1:8765", false, false, {"--port", "8765"}},
      {"http://127.0.0.1:8765", true, false, {"--port", "0"}},
      {"http://127.0.0.1", false, false, {"--port", "0"}},
      {"http://127.0.0.1:0", false, false, {"--port", "0"}},
      {"http://127.0.0.1:70000", false, false, {"--port", "0"}},
      {"http://127.0.0.1:8765", false, true, {"--port", "8765", "--no-stdin-lifeline"}},
  };
  for (const auto& c : cases) {
    EngineOptions o;
    o.APIURL = c.apiURL;
    o.AllowEphemeralPort = c.ephemeral;
    o.Detached = c.detached;
    EXPECT_EQ(engineLaunchArgs(o), c.want) << c.apiURL;
  }
}

TEST(ResolveEngineMode, WarnsOnlyForLegacy) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local lines, so it must not outlive this test body.
  auto prev = base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // The value is matched without regard to case or surrounding blanks. Both modes resolve to
  // "supervised", so the warning is what tells them apart.
  EXPECT_EQ(ResolveEngineMode([](std::string_view) { return std::string(" Legacy "); }), "supervised");
  EXPECT_EQ(ResolveEngineMode([](std::string_view) { return std::string("grpc"); }), "supervised");
  // Restored before the ASSERT below, which could return early and leave the sink pointing at a
  // destroyed vector.
  base::SetLogSink(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Warning: SPINDRAKE_ENGINE=legacy is deprecated; legacy VexoServer has been removed — using "
            "spin-drake-engine (gRPC)");
}

TEST(EngineHandle, CloseOnAbsentOrEmptyHandleIsNoError) {
  EXPECT_TRUE(CloseEngineHandle(nullptr));
  EngineHandle h;
  EXPECT_TRUE(h.Close());
  // A second Close on the same handle must succeed too, so owners may close without tracking
  // whether it was done.
  EXPECT_TRUE(h.Close());
}

}  // namespace
}  // namespace spindrake::vexoapi
