// The post-processor library endpoints over HTTP, against the stand-in
// engine (which checks scripts on both its roads): saving checked scripts,
// downloads, id rules, body bounds, the machine-assignment guard and the
// relay of the engine's own refusals.

#include <string>

#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "shop_requests.h"
#include "support/app_standin.h"
#include "vexoapi/api_error.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// Builds a small Lua post whose id also appears in its name, so that a test can tell which script
// a reply came from. The tests send it through the library endpoints, where the engine checks it
// before anything is saved, and then read the library back. The extra text goes between the post
// table and the hook function and must end in a newline: a comment without one would swallow the
// function line after it.
std::string script(const std::string& id, const std::string& extra = "") {
  return "-- my post\npost = {\n  id = \"" + id + "\",\n  name = \"Post " + id +
         "\",\n  file_extension = \"tap\",\n}\n" + extra + "function on_preamble(ctx) return {\"G90\"} end\n";
}

// The parameter turns gRPC on for the app, so the same expectations run over both roads to the
// engine.
class PostRoads : public ::testing::TestWithParam<bool> {};

// The steps share one stored script: it is saved, updated and then hit with a bad update, and each
// refusal is followed by a read to show that nothing was written.
TEST_P(PostRoads, ScriptsAreCheckedByTheEngineBeforeTheyAreSaved) {
  AppWithStandin app({.grpc = GetParam()});
  auto c = app.Client();

  auto made = c.Post("/api/post-processors", Json{{"source", script("shop_post")}}.dump(), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  Json rec = bodyOf(made);
  // The request carries only the source, so the id, name and extension in the record were read out
  // of the script.
  EXPECT_EQ(rec["id"], "shop_post");
  EXPECT_EQ(rec["name"], "Post shop_post");
  EXPECT_EQ(rec["file_extension"], "tap");
  EXPECT_EQ(rec["is_builtin"], false);
  // Without this check the gRPC run could quietly fall back to HTTP and still pass.
  if (GetParam()) {
    EXPECT_TRUE(app.engine().controls().LastRequest(standin::kGRPCMethod,
                                                    "/spindrake.v1.GCodeService/ValidatePostProcessor"))
        << "the check did not take the gRPC road";
  }

  // The engine's verdict: first error as the message, all errors, warnings.
  const std::string bad = script("broken_post", "--standin:error line 3: bad hook\n--standin:error line 9: no footer\n"
                                                "--standin:warn deprecated ctx field\n");
  auto refused = c.Post("/post-processors", Json{{"source", bad}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 400) << refused->body;
  // The whole reply is compared, so the order of the errors counts: the first one is repeated as
  // the main message, and the warning stays out of the error list.
  EXPECT_EQ(bodyOf(refused), (Json{{"error", "line 3: bad hook"},
                                   {"validation_errors", {"line 3: bad hook", "line 9: no footer"}},
                                   {"warnings", {"deprecated ctx field"}}}));
  // A refused script must not be stored under its id.
  EXPECT_EQ(c.Get("/post-processors/broken_post")->status, 404);

  // The validate endpoint answers 200 with the verdict either way.
  auto check = c.Post("/post-processors/validate", Json{{"source", bad}, {"units", "in"}}.dump(), "application/json");
  ASSERT_TRUE(check);
  // The same script got 400 when it was being saved; here the verdict is the result that was asked
  // for, so the request succeeds.
  ASSERT_EQ(check->status, 200) << check->body;
  EXPECT_EQ(bodyOf(check)["valid"], false);
  EXPECT_EQ(bodyOf(check)["errors"].size(), 2u);
  // The capital S in "Source" shows that keys are matched without regard to case here too.
  auto good = c.Post("/api/post-processors/validate", Json{{"Source", script("x")}, {"units", "in"}}.dump(),
                     "application/json");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->status, 200) << good->body;
  Json verdict = bodyOf(good);
  EXPECT_EQ(verdict["valid"], true);
  // The script itself only returns G90, so the G20 for inches can only come from the requested
  // units.
  EXPECT_NE(verdict["preview_flat"].get<std::string>().find("G20"), std::string::npos) << good->body;

  // Updates are checked too; the path's id wins over the body's.
  const std::string next = script("shop_post", "-- second revision\n");
  auto updated = c.Put("/post-processors/shop_post", Json{{"source", next}, {"id", "other"}}.dump(),
                       "application/json");
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->status, 200) << updated->body;
  // The body names "other", yet the record keeps the id in the path, so an update cannot rename a
  // script.
  EXPECT_EQ(bodyOf(updated)["id"], "shop_post");
  EXPECT_EQ(bodyOf(c.Get("/post-processors/shop_post"))["source"], next);
  auto badUpdate = c.Put("/post-processors/shop_post", Json{{"source", bad}}.dump(), "application/json");
  ASSERT_TRUE(badUpdate);
  EXPECT_EQ(badUpdate->status, 400);
  // The refused update leaves the second revision in place, not the bad script and not the first
  // version.
  EXPECT_EQ(bodyOf(c.Get("/post-processors/shop_post"))["source"], next);
}

// The lambda names the runs HTTP and GRPC in place of 0 and 1, so a failure tells which road
// broke. Test names may hold only letters, digits and underscores, and must differ.
INSTANTIATE_TEST_SUITE_P(Roads, PostRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GRPC" : "HTTP"; });

// Built-in ids answer 403, a taken id 409, an unknown id 404, and an id or body that cannot be
// read 400.
TEST(PostProcessorEndpoints, RefusalsOfTheLibrary) {
  AppWithStandin app;
  auto c = app.Client();
  // The 409 case needs this script already stored. Saving it also uses one of the two engine
  // validations counted after the loop, so only one of the cases may reach the engine's check.
  ASSERT_EQ(c.Post("/post-processors", Json{{"source", script("dup_post")}}.dump(), "application/json")->status, 201);

  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    Json reply;  // compared whole when not null
  };
  // In the first case the script calls itself x while the body's id says mach3, and the 403 shows
  // that the body's id decides on a POST. A slash in the id is refused both plain and as %2F, and
  // an id that is only a space counts as empty.
  const Case cases[] = {
      {"POST", "/post-processors", Json{{"source", script("x")}, {"id", "mach3"}}.dump(), 403, Json()},
      {"PUT", "/api/post-processors/mach3", Json{{"source", script("mach3")}}.dump(), 403, Json()},
      {"DELETE", "/post-processors/mach3", "", 403, Json()},
      {"POST", "/post-processors", Json{{"source", script("dup_post")}}.dump(), 409, Json()},
      {"PUT", "/post-processors/nobody", Json{{"source", script("nobody")}}.dump(), 404, Json()},
      {"DELETE", "/post-processors/nobody", "", 404, Json()},
      {"GET", "/post-processors/a/b", "", 400, Json{{"error", "Invalid post-processor ID"}}},
      {"GET", "/api/post-processors/", "", 400, Json{{"error", "Invalid post-processor ID"}}},
      {"GET", "/post-processors/a%2Fb", "", 400, Json{{"error", "Invalid post-processor ID"}}},
      {"PUT", "/post-processors/a%zz", Json{{"source", "x"}}.dump(), 400, Json{{"error", "Invalid post-processor ID"}}},
      {"DELETE", "/post-processors/%20", "", 400, Json{{"error", "Invalid post-processor ID"}}},
      {"POST", "/post-processors", R"({"source": 7})", 400, Json()},
  };
  for (const Case& cs : cases) {
    expectJSONRefusal(sendBody(c, cs.method, cs.path, cs.body, "application/json"), cs.status, cs.reply,
                      std::string(cs.method) + " " + cs.path);
  }
  // A refused built-in id costs the engine no validation.
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/post-processors/validate"), 2);

  auto empty = c.Post("/post-processors", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  // Only the start of the message is fixed; the rest may change with the parser.
  EXPECT_TRUE(bodyOf(empty)["error"].get<std::string>().starts_with("Invalid JSON payload: ")) << empty->body;
}

// The bound is tested from both sides, one byte over and exactly at it, so a limit that is off by
// one fails either way.
TEST(PostProcessorEndpoints, BodiesAreBoundedAtFourMiB) {
  AppWithStandin app;
  auto c = app.Client();
  // The wrapper is 11 bytes in front and 2 behind. With a limit of 4,194,304, the oversized body
  // needs 4,194,292 filler bytes and the one that just fits needs 4,194,291.
  const std::string prefix = R"({"source":")";
  const std::string suffix = R"("})";
  const std::size_t limit = std::size_t{4} << 20;
  // One byte over is refused before anything is decoded or sent on.
  std::string over = prefix + std::string(limit + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  // This guards the arithmetic: if the wrapper text changes and the sizes no longer add up, the
  // test stops here and does not test the wrong size.
  ASSERT_EQ(over.size(), limit + 1);
  for (const char* path : {"/post-processors", "/post-processors/validate"}) {
    auto r = c.Post(path, over, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413) << path;
    // The refusal is JSON here, while the machine endpoints answer an oversized body in plain
    // text.
    EXPECT_EQ(bodyOf(r), (Json{{"error", "post-processor payload exceeds 4 MiB limit"}}));
  }
  // No script with this id was saved, yet the answer is 413 and not 404, so the size is checked
  // before the lookup.
  auto put = c.Put("/post-processors/anything", over, "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 413);
  // Exactly the bound is read and checked.
  std::string at = prefix + std::string(limit - prefix.size() - suffix.size(), 'x') + suffix;
  auto ok = c.Post("/post-processors/validate", at, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body.substr(0, 200);
  // A run of x is no valid script. Getting a verdict at all shows that the body was read and
  // checked, not refused for its size.
  EXPECT_EQ(bodyOf(ok)["valid"], false);
}

TEST(PostProcessorEndpoints, DownloadsAndTheListing) {
  AppWithStandin app;
  auto c = app.Client();
  // The download flag is trimmed and read without regard to case, so a space and capitals still
  // count as true; the loop below uses 1.
  auto builtIn = c.Get("/api/post-processors/mach3?download=%20TRUE");
  ASSERT_TRUE(builtIn);
  ASSERT_EQ(builtIn->status, 200);
  EXPECT_EQ(builtIn->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // Only the start is compared, which leaves room for further parameters after the file name.
  EXPECT_TRUE(builtIn->get_header_value("Content-Disposition").starts_with("attachment; filename=\"mach3.lua\""))
      << builtIn->get_header_value("Content-Disposition");
  Json rec = bodyOf(c.Get("/post-processors/mach3"));
  // The download and the JSON record must give the same source, byte for byte.
  EXPECT_EQ(rec["source"], builtIn->body);
  EXPECT_EQ(rec["is_builtin"], true);

  // Download names keep only a-z, 0-9 and '_', trimmed of '-' and '_'.
  for (auto [id, file] : {std::pair{"--a__b--", "a__b.lua"}, std::pair{"---", "custom-post.lua"}}) {
    // The id "--a__b--" loses its outer dashes and becomes a__b.lua. With "---" nothing is left,
    // so the fixed name custom-post.lua is used.
    auto made = c.Post("/post-processors", Json{{"source", script(id)}}.dump(), "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    auto r = c.Get(std::string("/post-processors/") + id + "?download=1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << id;
    EXPECT_TRUE(r->get_header_value("Content-Disposition").starts_with(std::string("attachment; filename=\"") + file +
                                                                        "\""))
        << r->get_header_value("Content-Disposition");
    // Only the file name is cleaned up; the script inside keeps its original id.
    EXPECT_EQ(r->body, script(id));
  }

  auto list = c.Get("/post-processors");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  Json lib = bodyOf(list);
  EXPECT_EQ(lib["api_version"], 1);
  // The counts are exact and the list is read after the saves above, so a change to the stock
  // posts, hooks or context fields has to be matched here.
  EXPECT_EQ(lib["post_processors"].size(), 21u);
  EXPECT_EQ(lib["hooks"].size(), 35u);
  EXPECT_EQ(lib["ctx_fields"].size(), 20u);

  // "validate" is only a route for POST; a GET looks it up as an id.
  auto asID = c.Get("/post-processors/validate");
  ASSERT_TRUE(asID);
  // No script was saved under that id, so the lookup ends in 404 and not in a method error.
  EXPECT_EQ(asID->status, 404) << asID->body;
}

// The post has to be saved before the machines point to it, and the plain delete has to come
// before the forced one, which removes it for good.
TEST(PostProcessorEndpoints, AssignedPostsNeedForceToBeDeleted) {
  AppWithStandin app;
  auto c = app.Client();
  ASSERT_EQ(c.Post("/post-processors", Json{{"source", script("table_post")}}.dump(), "application/json")->status,
            201);
  // Two machines are used so that the refusal has to list both names, not just the first it finds.
  for (const char* name : {"Table A", "Table B"}) {
    auto m = c.Post("/machines", Json{{"name", name}, {"advanced", {{"post_processor_id", "table_post"}}}}.dump(),
                    "application/json");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 201) << m->body;
  }
  auto refused = sendBody(c, "DELETE", "/api/post-processors/table_post", "", "");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 409) << refused->body;
  Json conflict = bodyOf(refused);
  // Both the list and the message name the machines in the order A, B.
  EXPECT_EQ(conflict["referencing_machines"], (Json{"Table A", "Table B"}));
  EXPECT_EQ(conflict["error"], "Post-processor \"table_post\" is still assigned to machine(s): Table A, Table B");
  // A refused delete must leave the script in place for the machines that use it.
  EXPECT_EQ(c.Get("/post-processors/table_post")->status, 200);

  auto forced = sendBody(c, "DELETE", "/post-processors/table_post?force=1", "", "");
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->status, 200) << forced->body;
  // The raw text is compared, so the key order and the closing newline are fixed as well.
  EXPECT_EQ(forced->body, "{\"deleted\":true,\"id\":\"table_post\"}\n");
  EXPECT_EQ(c.Get("/post-processors/table_post")->status, 404);
}

// The script is valid, so the failures come from the engine and not from its verdict. The stop
// comes last because the engine is not started again.
TEST(PostProcessorEndpoints, EngineFailuresAreRelayed) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string path = "/v1/post-processors/validate";
  const std::string body = Json{{"source", script("relay_post")}}.dump();
  struct Case {
    int engineStatus;
    std::string engineBody;
    int status;
    std::string type;
    std::string reply;
  };
  const Case cases[] = {
      // A structured body passes through unchanged.
      {422, R"({"error":"lua: out of memory","code":"LUA_LIMIT","detail":{"limit_mb":64}})", 422, "application/json",
       R"({"error":"lua: out of memory","code":"LUA_LIMIT","detail":{"limit_mb":64}})"},
      // Otherwise the message as JSON.
      {503, "engine warming up", 503, "application/json", ""},
  };
  // Each fault is added right before its request, so a reply belongs to its own case.
  for (const Case& cs : cases) {
    app.engine().controls().AddFault(
        {.method = "POST", .path = path, .status = cs.engineStatus, .body = cs.engineBody,
         .content_type = cs.engineBody.starts_with("{") ? "application/json" : "text/plain"});
    // The fault's content type follows its body: text starting with a brace is sent as JSON, the
    // rest as plain text. The plain "engine warming up" must still reach the caller as a JSON
    // error.
    auto r = c.Post("/post-processors", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), cs.type);
    // An empty reply means the exact body is not fixed, so it is enough that the error is a
    // string.
    if (!cs.reply.empty()) {
      EXPECT_EQ(r->body, cs.reply);
    } else {
      EXPECT_TRUE(bodyOf(r)["error"].is_string()) << r->body;
    }
  }
  // A stopped engine is told as the client names it.
  app.engine().Stop();
  auto down = c.Post("/post-processors/validate", body, "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  // The text comes from the client's own constant, so rewording it there does not break this test.
  EXPECT_EQ(bodyOf(down), (Json{{"error", std::string(vexoapi::kEngineStoppedMessage)}}));
}

}  // namespace
}  // namespace spindrake::testsupport
