// What a user's script or post table cannot do to the engine: a script runs
// against a wall clock as well as its instruction budget (the count hook
// sleeps inside __gc finalizers and a single pattern match), and the check
// of a post table reads it in one pass whatever its size.

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "engine_standin/script_run.h"
#include "engine_standin/standin.h"

namespace spindrake::standin {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// Forked runs of ours still alive (or not yet reaped): processes whose
// parent is this one and whose executable is this test.
int LiveRuns() {
  namespace fs = std::filesystem;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string me = std::to_string(::getpid());
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && fs::read_symlink(e.path() / "exe", ec).string() == self) {
      ++n;
    }
  }
  return n;
}

// The two scripts no instruction count stops: a finalizer that never
// returns (set off by the garbage the hook makes) and a pattern match that
// backtracks for hours.
const struct {
  const char* name;
  const char* source;
} kEndless[] = {
    {"finalizer", "post = {id = 'gc'}\n"
                  "setmetatable({}, {__gc = function() while true do end end})\n"
                  "function on_preamble(ctx)\n"
                  "  local t = {}\n"
                  "  for i = 1, 400000 do t[i % 64] = {i} end\n"
                  "end\n"},
    {"pattern", "post = {id = 'pm'}\n"
                "function on_preamble(ctx)\n"
                "  ctx.emit(tostring(string.rep('a', 300):find('.-.-.-.-.-b')))\n"
                "end\n"},
};

TEST(ScriptRunTest, AScriptNoBudgetStopsIsEndedAtItsTimeLimit) {
  const std::vector<ProgramJob> jobs(1);
  for (const auto& c : kEndless) {
    const auto started = Clock::now();
    auto run = RunPost(c.source, c.name, jobs, std::chrono::milliseconds(500));
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().message, "the script ran past its time limit of 0.5 s and was stopped") << c.name;
    // Ended, not left running: well within the time a hung run would take.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << c.name;
    EXPECT_EQ(LiveRuns(), 0) << c.name;
  }
  // A script's own failure still names its line, and a sound one writes
  // its program byte for byte.
  auto failed = RunPost("post = {}\nfunction on_preamble(ctx)\n  error('no torch')\nend\n", "t", jobs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().line, 3);
  EXPECT_TRUE(failed.error().message.starts_with("no torch")) << failed.error().message;
  auto ok = RunPost("post = {id = 'ok', file_extension = 'tap'}\nfunction on_footer(ctx) ctx.emit('M30') end\n", "ok",
                    std::vector<ProgramJob>(2));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->header.value("file_extension", ""), "tap");
  ASSERT_EQ(ok->programs.size(), 2u);
  EXPECT_NE(ok->programs[0].find("M30"), std::string::npos) << ok->programs[0];
  EXPECT_EQ(LiveRuns(), 0);
}

class StandinLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long enough for a sound generation on a loaded, instrumented build.
    auto e = EngineStandin::Start({.token = "t", .script_time_limit = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    cli_->set_read_timeout(60, 0);
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    return cli_->Post(path.c_str(), {{"Authorization", "Bearer t"}}, body, "application/json");
  }

  std::unique_ptr<EngineStandin> engine_;
  std::unique_ptr<httplib::Client> cli_;
};

// Through the engine: the refusal names the script and why, and the engine
// answers the next call, a generation with a sound post among them.
TEST_F(StandinLimitsTest, AnEndlessPostIsRefusedAndTheEngineKeepsAnswering) {
  for (const auto& c : kEndless) {
    auto r = Post("/v1/process/fx-flat-part/gcode",
                  base::DumpJSON({{"custom_post_id", c.name}, {"custom_post_source", c.source}}));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 422) << c.name;
    const Json reply = base::ParseJSON(r->body).value_or(Json::object());
    EXPECT_EQ(reply.value("error", ""), std::string("post-processor ") + c.name +
                                            ".lua: the script ran past its time limit of 1.5 s and was stopped")
        << r->body;
    auto health = cli_->Get("/health");
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->status, 200);
    auto sound = Post("/v1/process/fx-flat-part/gcode", "{}");
    ASSERT_TRUE(sound) << c.name;
    EXPECT_EQ(sound->status, 201) << sound->body;
  }
  EXPECT_EQ(LiveRuns(), 0);
}

// The post table check reads 10 KB, 100 KB and 1 MB tables (and a number of
// 100,000 digits) without recursing per character: its time grows with the
// size, not with its square.
TEST_F(StandinLimitsTest, APostTableIsCheckedInOnePass) {
  auto table = [](std::size_t bytes) {
    std::string s = "post = {\n  id = \"big\",\n  name = \"Big table\",\n";
    for (int n = 0; s.size() < bytes; ++n) {
      s += "  key" + std::to_string(n) + " = " + std::to_string(n) + ", note" + std::to_string(n) + " = \"x = 1\",\n";
    }
    s += "  last = 7.5,\n}\n";
    return s;
  };
  auto check = [&](const std::string& source, Json* metadata) {
    const auto started = Clock::now();
    auto r = Post("/v1/post-processors/validate", base::DumpJSON({{"source", source}}));
    const auto took = Clock::now() - started;
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no answer");
    if (r && metadata != nullptr) {
      *metadata = base::ParseJSON(r->body).value_or(Json::object()).value("metadata", Json::object());
    }
    return took;
  };
  std::vector<Clock::duration> took;
  for (std::size_t bytes : {std::size_t{10} << 10, std::size_t{100} << 10, std::size_t{1} << 20}) {
    const std::string source = table(bytes);
    Json metadata;
    auto best = check(source, &metadata);
    // The fastest of three, so one slow moment of a loaded machine does
    // not count as growth.
    for (int i = 0; i < 2; ++i) {
      best = std::min(best, check(source, nullptr));
    }
    took.push_back(best);
    EXPECT_EQ(metadata.value("id", ""), "big") << bytes;
    EXPECT_EQ(metadata.value("note0", ""), "x = 1") << bytes;
    EXPECT_EQ(metadata.value("last", 0.0), 7.5) << bytes;
  }
  // Linear: ten times the text takes about ten times as long (a square
  // would be a hundred). The margin is for timer grain at 100 KB.
  const auto grain = std::chrono::milliseconds(5);
  EXPECT_LT(took[2], took[1] * 30 + grain) << "100 KB " << took[1].count() << " ns, 1 MB " << took[2].count() << " ns";

  Json metadata;
  check("post = { id = \"huge\", digits = " + std::string(100'000, '9') + ", ratio = 0.25 }", &metadata);
  EXPECT_FALSE(metadata.contains("digits")) << "too large for a number";
  EXPECT_EQ(metadata.value("ratio", 0.0), 0.25);
  check("post = { id = \"long\", ratio = 1." + std::string(100'000, '5') + " }", &metadata);
  EXPECT_NEAR(metadata.value("ratio", 0.0), 1.5556, 1e-3);
}

}  // namespace
}  // namespace spindrake::standin
