/*
 * Checks the pure helpers that stand between an incoming web request and the CAM engine. Query
 * values are read under several spellings, paths are normalised and split into a session and the
 * rest, and engine errors are turned into a status and body. No engine or server is started: each
 * test passes plain values in and compares the result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/engine_passthrough.h"
#include "vexoapi/api_error.h"

namespace spindrake::app {
namespace {

TEST(EngineProxyQuery, FirstUsableKeyWins) {
  using Keys = std::initializer_list<std::string_view>;
  // An initializer_list doesn't own its elements, so copies in the cases refer to these two lists,
  // which must outlive the loop.
  const Keys camelFirst = {"stickIndex", "stick_index"};
  const Keys snakeFirst = {"stick_index", "stickIndex"};
  struct Case {
    const char* name;
    base::FormValues query;
    Keys keys;
    std::optional<std::int64_t> want;
  };
  // The order of the keys decides, not the order in the query. A blank or unparsable value passes
  // the turn to the next key, but further values of the same key are never tried: {"x", "7"} gives
  // nothing.
  const Case cases[] = {
      {"camel first", {{"stickIndex", {"2"}}, {"stick_index", {"5"}}}, camelFirst, 2},
      {"snake first", {{"stickIndex", {"2"}}, {"stick_index", {"5"}}}, snakeFirst, 5},
      {"unparsable skipped", {{"stick_index", {"x"}}, {"stickIndex", {"3"}}}, snakeFirst, 3},
      {"blank skipped, value trimmed", {{"stick_index", {"  "}}, {"stickIndex", {" -4 "}}}, snakeFirst, -4},
      {"only the first value counts", {{"stick_index", {"x", "7"}}}, snakeFirst, std::nullopt},
      {"absent", {}, snakeFirst, std::nullopt},
      {"plus sign", {{"stick_index", {"+9"}}}, snakeFirst, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseOptionalQueryInt(c.query, c.keys), c.want) << c.name;
  }
  EXPECT_EQ(parseOptionalQueryString({{"solid_id", {"  "}}, {"solidID", {" s1 "}}}, {"solid_id", "solidID"}), "s1");
  // The text reader has no separate "absent" result; when no key is usable it returns an empty
  // string.
  EXPECT_EQ(parseOptionalQueryString({{"mode", {""}}}, {"mode"}), "");
}

TEST(EngineProxyPath, ProcessScopedSplit) {
  struct Case {
    const char* path;
    bool scoped;
    const char* id;
    const char* suffix;
  };
  // The ID is unescaped, so "a%20b" becomes "a b", and a closing slash is dropped from the suffix.
  // A blank ID means the path is not scoped at all. The last row has "session" in the singular and
  // must not match.
  const Case cases[] = {
      {"/api/sessions/a%20b/smart-cam/", true, "a b", "/smart-cam"},
      {"v1/process/S/pack/select-matching", true, "S", "/pack/select-matching"},
      {"/v1/process/S", true, "S", ""},
      {"/v1/process/%zz/pack", true, "%zz", "/pack"},  // a bad escape keeps the piece
      {"/v1/process/ /pack", false, "", ""},
      {"/v1/process/", false, "", ""},
      {"/v1/gcode/lint", false, "", ""},
      {"/api/session/S/pack", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parseProcessScopedEnginePath(c.path);
    ASSERT_EQ(got.has_value(), c.scoped) << c.path;
    if (got) {
      EXPECT_EQ(got->sessionID, c.id) << c.path;
      EXPECT_EQ(got->suffix, c.suffix) << c.path;
    }
  }
  EXPECT_EQ(normalizeEngineProxyPath("  v1/gcode/lint/ "), "/v1/gcode/lint");
  // A path of slashes only still keeps one, so the result is never empty.
  EXPECT_EQ(normalizeEngineProxyPath("///"), "/");
}

TEST(EngineProxyPath, ErrorBodyEscapesMarkup) {
  EXPECT_EQ(proxyErrorBody("a<b>&c"), "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

TEST(EngineProxyErrors, EngineAnswersKeepTheirStatusAndBody) {
  // Message and code are the same in each case, so only the status and the raw body vary. The
  // brackets in the message show that the rebuilt error object is escaped too.
  auto api = [](std::int64_t status, std::string raw) {
    vexoapi::APIError e;
    e.StatusCode = status;
    e.Message = "job <cancelled>";
    e.Code = "JOB_CANCELLED";
    e.RawBody = std::move(raw);
    return vexoapi::ToError(std::move(e));
  };
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string body;
  };
  // A raw body is relayed only if it is JSON, and then with its spacing intact. Statuses 0 and 700
  // can't be sent as HTTP and become 502 without changing the body. An error that didn't come from
  // the engine gets a fixed text, so its own message is not passed on.
  const Case cases[] = {
      {"raw JSON relayed byte for byte", api(422, " {\"error\":\"x\",  \"k\":1}\n"), 422,
       " {\"error\":\"x\",  \"k\":1}\n"},
      {"status 0 becomes 502", api(0, "{}"), 502, "{}"},
      {"status 700 becomes 502", api(700, "{}"), 502, "{}"},
      {"no raw body: the error object", api(499, ""), 499,
       R"({"code":"JOB_CANCELLED","error":"job \u003ccancelled\u003e"})"},
      {"raw body not JSON: the error object", api(500, "<html>"), 500,
       R"({"code":"JOB_CANCELLED","error":"job \u003ccancelled\u003e"})"},
      {"wrapped engine error still found", base::Wrap(api(404, ""), "get pack"), 404,
       R"({"code":"JOB_CANCELLED","error":"job \u003ccancelled\u003e"})"},
      {"not an engine error", base::Error("process_id is required"), 502, "{\"error\":\"CAM engine unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    ProxyErrorReply got = grpcProxyErrorReply(c.err);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace spindrake::app
