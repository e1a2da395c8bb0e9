// The stand-in's own G-code side: scripts run in their sandbox and within
// their budgets, programs come from the session's cuts, packs keep one
// profile per stick and survive an export and a hydrate, and a model whose
// bytes are no model fails its analysis.

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"
#include "engine_standin/builtin_posts.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/post_program.h"
#include "engine_standin/standin.h"

namespace spindrake::standin {
namespace {

using base::Json;

// Tests Lua post scripts at two levels. The first loads a source into LuaPost and calls one hook,
// with this stub supplying a fixed probe line, then compares the failure or the emitted lines. The
// second starts an EngineStandin and talks to it over HTTP. Those tests also reach into the
// engine's session store directly, so a session prepared on one side can be checked from the
// other, and a pack set by a request is read back through the routes.
class NoProbe final : public ProbeWriter {
 public:
  ProbeLines Probe(std::string_view) const override { return {{"<probe>"}, {}, {}}; }
};

// Runs `hook` of `source`; the failure, or nothing.
std::optional<ScriptFailure> RunHook(const std::string& source, const char* hook, LuaLimits limits = {}) {
  // A failed load and a failed call come back in the same form, so a table case need not say which
  // of the two steps stops its script.
  auto post = LuaPost::Load(source, "t", limits);
  if (!post) {
    return post.error();
  }
  std::vector<std::string> out;
  Json state = Json::object();
  auto r = (*post)->Call(hook, Json::object(), NoProbe(), out, state);
  if (!r) {
    return r.error();
  }
  return std::nullopt;
}

TEST(LuaPostTest, FailuresNameTheirLine) {
  struct Case {
    const char* name;
    std::string source;
    int line;
    const char* message;  // the start of the script's message
  };
  const Case cases[] = {
      {"syntax", "post = {}\nfunction on_preamble(ctx)\n  ctx.emit(\nend\n", 4, "unexpected symbol near 'end'"},
      {"runtime", "post = {}\nfunction on_preamble(ctx)\n  local x = nil\n  return x.y\nend\n", 4,
       "attempt to index a nil value (local 'x')"},
      {"error call", "post = {}\nfunction on_preamble(ctx)\n\n  error(\"no torch on this machine\")\nend\n", 4,
       "no torch on this machine"},
      {"bad emit", "post = {}\nfunction on_preamble(ctx)\n  ctx.emit({})\nend\n", 3, "emit takes a line of text, got table"},
      {"top level", "post = {}\nlocal n = nil + 1\n", 2, "attempt to perform arithmetic on a nil value"},
      {"no header", "function on_preamble(ctx) end\n", 0, "the script defines no post table"},
      // The sandbox has no files, processes or other chunks.
      {"no os", "post = {}\nfunction on_preamble(ctx)\n  os.execute('true')\nend\n", 3,
       "attempt to index a nil value (global 'os')"},
      {"no io", "post = {}\nfunction on_preamble(ctx)\n  io.open('/etc/passwd')\nend\n", 3,
       "attempt to index a nil value (global 'io')"},
      {"no load", "post = {}\nfunction on_preamble(ctx)\n  load('return 1')()\nend\n", 3,
       "attempt to call a nil value (global 'load')"},
      {"no require", "post = {}\nfunction on_preamble(ctx)\n  require('os')\nend\n", 3,
       "attempt to call a nil value (global 'require')"},
  };
  for (const Case& c : cases) {
    auto f = RunHook(c.source, "on_preamble");
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->line, c.line) << c.name << ": " << f->message;
    EXPECT_TRUE(f->message.starts_with(c.message)) << c.name << ": " << f->message;
  }
  // Bytecode is refused: only source text loads.
  auto bytecode = LuaPost::Load(std::string("\x1bLua", 4), "t");
  ASSERT_FALSE(bytecode);
  // The four bytes are ESC and "Lua", the signature that opens a precompiled Lua chunk. The text
  // is searched for anywhere, so a prefix before it does no harm.
  EXPECT_NE(bytecode.error().message.find("attempt to load a binary chunk"), std::string::npos)
      << bytecode.error().message;
}

TEST(LuaPostTest, ABadScriptStopsWithinItsBudgets) {
  // The expected messages quote these numbers: 8 << 20 bytes reads as 8 MiB, and 64 << 10 as 65536
  // bytes. Change a limit and its message must change too.
  LuaLimits small{.memory_bytes = 8 << 20, .instructions = 2'000'000, .output_bytes = 64 << 10};
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  // Each script must hit its own limit first. The memory case stores over 4096 bytes per round, so
  // 8 MiB is gone after about 2,000 rounds. The output case passes 65536 bytes in fewer than ten
  // thousand short lines. Both come long before two million instructions.
  const Case cases[] = {
      {"endless loop", "  while true do end", "the script ran past its budget of 2000000 instructions"},
      // Catching the budget's error does not buy more time.
      {"caught loop", "  while true do pcall(function() while true do end end) end",
       "the script ran past its budget"},
      {"memory", "  local t = {}\n  for i = 1, 1e9 do t[i] = string.rep('x', 4096) .. i end",
       "the script needs more than its 8 MiB of memory"},
      {"output", "  for i = 1, 1e6 do ctx.emit('G1 X' .. i) end", "the program is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto f = RunHook("post = {}\nfunction on_preamble(ctx)\n" + c.body + "\nend\n", "on_preamble", small);
    ASSERT_TRUE(f) << c.name;
    EXPECT_TRUE(f->message.starts_with(c.message)) << c.name << ": " << f->message;
    // Catches a budget that does fire, but far too late.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
  }
  // A fresh budget for the next program: the same post runs again.
  auto post = LuaPost::Load("post = {}\nfunction on_footer(ctx) ctx.emit('M30') end\n", "t", small);
  ASSERT_TRUE(post);
  for (int i = 0; i < 3; ++i) {
    (*post)->ResetBudget();
    // A new list each round, so the comparison below expects exactly one line and not the lines of
    // earlier rounds.
    std::vector<std::string> out;
    Json state = Json::object();
    ASSERT_TRUE((*post)->Call("on_footer", Json::object(), NoProbe(), out, state));
    EXPECT_EQ(out, std::vector<std::string>{"M30"});
  }
}

TEST(LuaPostTest, EveryBuiltInLoadsWithItsHeader) {
  // Adding or removing a built-in post means changing this count. It also keeps the loop below
  // from passing on an empty table.
  ASSERT_EQ(EmbeddedPosts().size(), 19u);
  for (const auto& [id, source] : EmbeddedPosts()) {
    auto post = LuaPost::Load(source, id);
    ASSERT_TRUE(post) << id << ": " << post.error().message;
    // The id inside the script must equal the key it is embedded under.
    EXPECT_EQ((*post)->Header().value("id", ""), id);
    EXPECT_FALSE(ProgramExtension((*post)->Header()).empty());
  }
}

// ---- Through the stand-in's routes

class StandinProgramsTest : public ::testing::Test {
 protected:
  // The hydrate test calls this a second time to replace the engine, so it must work on a fixture
  // that is already set up.
  void SetUp() override {
    auto e = EngineStandin::Start({.token = "t"});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    // The port belongs to the engine just started, so a new engine needs a new client.
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    cli_->set_read_timeout(30, 0);
  }

  // A method other than GET or PUT goes out as POST, and GET ignores the body. The result is false
  // when no answer came, so callers test it before they read the status.
  httplib::Result Call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Headers h = {{"Authorization", "Bearer t"}};
    if (method == "GET") {
      return cli_->Get(path.c_str(), h);
    }
    if (method == "PUT") {
      return cli_->Put(path.c_str(), h, base::DumpJSON(body), "application/json");
    }
    return cli_->Post(path.c_str(), h, base::DumpJSON(body), "application/json");
  }

  // Uses ADD_FAILURE because the fatal ASSERT macros need a function returning void. The caller
  // gets an empty object and carries on.
  Json Generate(const std::string& id, const Json& body) {
    auto r = Call("POST", "/v1/process/" + id + "/gcode", body);
    if (!r || r->status != 201) {
      ADD_FAILURE() << (r ? r->body : "no answer");
      return Json::object();
    }
    return base::ParseJSON(r->body).value_or(Json::object());
  }

  // A failed request gives an empty object and records no failure here; it shows up in what the
  // caller compares.
  Json Pack(const std::string& id) {
    auto r = Call("GET", "/v1/process/" + id + "/pack");
    return r && r->status == 200 ? base::ParseJSON(r->body).value_or(Json::object()) : Json::object();
  }

  // Declared before the client, so it is destroyed after it: the connection goes before the server
  // does.
  std::unique_ptr<EngineStandin> engine_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(StandinProgramsTest, APackListsOneProgramPerStickOfOneProfile) {
  const std::string id = "fx-ex-headache-rack";
  auto detail = engine_->sessions().Detail(id);
  ASSERT_TRUE(detail);
  std::map<std::string, std::string> profile;
  Json parts = Json::array();
  for (const Json& s : (*detail)["solids"]) {
    profile[s["id"]] = s["stock"]["profile"];
    parts.push_back({{"solid_id", s["id"]}, {"quantity", 2}});
  }
  // The model must really mix two profiles, or the check for one profile per stick would prove
  // nothing.
  ASSERT_EQ(std::set<std::string>({"Rectangular", "Round"}), [&] {
    std::set<std::string> p;
    for (const auto& [k, v] : profile) {
      p.insert(v);
    }
    return p;
  }());
  auto put = Call("PUT", "/v1/process/" + id + "/pack", {{"stock_tube_length", 3000}, {"parts", parts}});
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "");

  const Json pack = Pack(id);
  const Json& sticks = pack["sticks"];
  // With two profiles and one profile per stick, three sticks mean that at least one profile fills
  // more than one stick.
  ASSERT_GE(sticks.size(), 3u);
  for (const Json& stick : sticks) {
    std::set<std::string> profiles;
    for (const Json& e : stick["entries"]) {
      profiles.insert(profile[e["solid_id"]]);
    }
    EXPECT_EQ(profiles.size(), 1u) << stick.dump();
  }

  const Json gen = Generate(id, {{"pack_mode", true}});
  ASSERT_EQ(gen["files"].size(), sticks.size());
  for (std::size_t i = 0; i < sticks.size(); ++i) {
    const std::string program = gen["files"][i]["gcode"];
    // Files follow the order of the sticks and count from 1: sticks[0] is Stick_1.nc.
    EXPECT_EQ(gen["files"][i]["name"], "Stick_" + std::to_string(i + 1) + ".nc");
    // Every piece of the stick is in its program, and no other solid.
    std::set<std::string> onStick;
    for (const Json& e : sticks[i]["entries"]) {
      onStick.insert(e["solid_id"]);
    }
    // (The generic post writes its comments in capitals.)
    const std::string lower = base::ToLowerASCII(program);
    for (const auto& [solid, p] : profile) {
      // Compares presence with membership, so a missing piece and a stray one both fail. The
      // closing dash keeps an id from matching a longer one, as s1 would in "(feature s10-". Only
      // the program is lowered, so the solid ids must be lower case already.
      EXPECT_EQ(lower.find("(feature " + solid + "-") != std::string::npos,
                onStick.contains(solid))
          << "stick " << i + 1 << " solid " << solid;
    }
  }
}

TEST_F(StandinProgramsTest, ExportAndHydrateKeepThePack) {
  const std::string id = "fx-ex-sheep-gate";
  auto detail = engine_->sessions().Detail(id);
  ASSERT_TRUE(detail);
  const std::string first = (*detail)["solids"][0]["id"];
  const std::string second = (*detail)["solids"][1]["id"];
  // Makes the second solid active before the pack is written. The PUT does not mention it, so the
  // later check covers both the PUT and the snapshot.
  auto matched = Call("POST", "/v1/process/" + id + "/pack/select-matching", {{"solid_id", second}});
  ASSERT_TRUE(matched && matched->status == 200);
  // The stock length differs from the 6000 of an untouched pack, so a lost value cannot pass for a
  // kept one. The part with quantity 0 must survive as well.
  auto put = Call("PUT", "/v1/process/" + id + "/pack",
                  {{"stock_tube_length", 3000},
                   {"part_spacing", 7.5},
                   {"parts", {{{"solid_id", first}, {"quantity", 4}}, {{"solid_id", second}, {"quantity", 0}}}}});
  ASSERT_TRUE(put && put->status == 200);
  const Json before = Pack(id);

  auto snap = Call("GET", "/v1/process/" + id + "/snapshot");
  ASSERT_TRUE(snap && snap->status == 200);
  // A restarted engine: nothing in memory but what the snapshot brings back.
  engine_.reset();
  SetUp();
  // A fresh engine already has its example sessions, this id among them. Dropping it leaves
  // hydrate as the only source of what is read next.
  engine_->sessions().Evict(id);
  auto hydrated = Call("POST", "/v1/process/hydrate", base::ParseJSON(snap->body).value());
  ASSERT_TRUE(hydrated && hydrated->status == 200) << (hydrated ? hydrated->body : "");
  const Json after = Pack(id);
  EXPECT_EQ(after["stock_tube_length"], 3000);
  EXPECT_EQ(after["part_spacing"], 7.5);
  EXPECT_EQ(after["active_solid_id"], second);
  EXPECT_EQ(after["parts"], before["parts"]);
  EXPECT_EQ(after["sticks"], before["sticks"]);

  // An evicted session forgets its pack with it.
  auto evicted = Call("POST", "/__standin/evict/" + id);
  ASSERT_TRUE(evicted && evicted->status == 200);
  // Brings the same id back from its fixture. A length of 3000 here would mean that the old pack
  // had outlived its session.
  engine_->sessions().AddFromFixture("example_sheep_gate", id);
  EXPECT_EQ(Pack(id)["stock_tube_length"], 6000);
}

TEST_F(StandinProgramsTest, BytesThatAreNoModelFailTheAnalysis) {
  struct Case {
    const char* name;
    std::string bytes;
    bool model;
  };
  // The binary DXF case passes its length, 22, because a plain C string would end before the
  // closing zero byte. The last case opens with a 0 line as a DXF does, but no SECTION follows.
  const Case cases[] = {
      {"step", "ISO-10303-21;\nHEADER;\nENDSEC;\n", true},
      {"step with BOM and blanks", "\xEF\xBB\xBF  \nISO-10303-21;\n", true},
      {"ascii dxf", "  0\r\nSECTION\r\n  2\r\nHEADER\r\n", true},
      {"dxf comment first", "999\ndrawn by hand\n  0\nSECTION\n", true},
      {"binary dxf", std::string("AutoCAD Binary DXF\r\n\x1a\0", 22), true},
      {"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"bare svg", "<svg viewBox=\"0 0 10 10\"></svg>", true},
      {"text", "just some notes about the part\n", false},
      {"xml that is no svg", "<?xml version=\"1.0\"?>\n<html></html>", false},
      {"zero then text", "0\nnothing here\n", false},
  };
  for (const Case& c : cases) {
    // The name is part.step throughout, so the verdict has to come from the bytes. An empty
    // problem means a model.
    EXPECT_EQ(SessionStore::ModelProblem("part.step", c.bytes).empty(), c.model) << c.name;
  }

  engine_->sessions().SetProcessingTime(std::chrono::milliseconds(50));
  // Creating succeeds even for these bytes; the failure appears later, in the session's progress.
  auto id = engine_->sessions().Create("notes.step", "", "just some notes\n");
  ASSERT_TRUE(id);
  // Waits for at most 1000 sleeps of 5 ms, about five seconds, so a session that never finishes
  // fails the checks below instead of hanging.
  for (int i = 0; i < 1000 && !engine_->sessions().ProgressOf(*id).done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto p = engine_->sessions().ProgressOf(*id);
  EXPECT_EQ(p.status, "failed");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.error, "Could not read notes.step: the file is not a STEP (ISO-10303-21), DXF or SVG model");
  auto status = Call("GET", "/v1/process/" + *id + "/status");
  ASSERT_TRUE(status);
  const Json s = base::ParseJSON(status->body).value();
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error"], p.error);
  // A failed session still has its detail, with no solids in it.
  EXPECT_TRUE((*engine_->sessions().Detail(*id))["solids"].empty());
}

// A create names the model by path: its start is judged at once, the whole
// file is what its CAD bytes give, and an empty first path gives way to the
// next one.
TEST_F(StandinProgramsTest, AModelFileIsJudgedByItsStartAndServedWhole) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/standin_model_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty.step";
  const std::string step = std::string(dir) + "/big.step";
  const std::string notes = std::string(dir) + "/notes.step";
  // 14 bytes of header line and 204,800 of filler, so a read that stopped early would show when
  // the bytes are compared.
  const std::string model = "ISO-10303-21;\n" + std::string(200 * 1024, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(empty, ""));
  ASSERT_TRUE(base::WriteFileAtomic(step, model));
  ASSERT_TRUE(base::WriteFileAtomic(notes, "just some notes\n"));

  // The first path is empty and the second does not exist, so the third is chosen. With no usable
  // path the result is an empty string.
  EXPECT_EQ(SessionStore::ModelPath({empty, std::string(dir) + "/missing.step", step}), step);
  EXPECT_EQ(SessionStore::ModelPath({empty}), "");

  // With no processing time the status can be read right after the create, without polling.
  engine_->sessions().SetProcessingTime(std::chrono::milliseconds(0));
  auto id = engine_->sessions().CreateFromFile("big.step", "", step);
  ASSERT_TRUE(id);
  EXPECT_EQ(engine_->sessions().ProgressOf(*id).status, "ready");
  auto cad = engine_->sessions().CAD(*id);
  ASSERT_TRUE(cad);
  EXPECT_EQ(*cad->bytes, model);
  EXPECT_EQ(cad->filename, "big.step");

  auto bad = engine_->sessions().CreateFromFile("notes.step", "", notes);
  ASSERT_TRUE(bad);
  EXPECT_EQ(engine_->sessions().ProgressOf(*bad).status, "failed");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::standin
