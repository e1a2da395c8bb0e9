/*
 * Checks three helpers against fixed inputs: reading a session id out of a URL path, recognising
 * the engine's "not cached" reply, and reading a context flag that skips automatic hydration. The
 * first two tests walk tables whose rows stand alone, so a row can be added without touching the
 * others. Nothing is shared between tests, and no server or engine is needed.
 */
#include <gtest/gtest.h>

#include "base/ctx.h"
#include "vexoapi/api_error.h"
#include "vexoapi/executor.h"

namespace spindrake::vexoapi {
namespace {

TEST(ExtractSessionIDTest, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // After /v1/process/ the next segment is the id, unless it is exactly "hydrate" or "recent";
  // under /api/sessions/ an id counts only when "smart-cam" follows it. The path is split before
  // decoding, which is why "a%2Fb" stays one id. "50%2525" becomes "50%25"; a second decode would
  // wrongly give "50%".
  const Case cases[] = {
      {"/v1/process/hydrate", std::nullopt},
      {"/v1/process/recent", std::nullopt},
      {"/v1/process/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/v1/process/abc", "abc"},
      {"/v1/process/abc/status", "abc"},
      {"  /v1/process/abc/status  ", "abc"},
      {"/v1/process/a%20b/gcode", "a b"},
      {"/v1/process/%zz/gcode", "%zz"},         // bad escape: used as it is
      {"/v1/process/Recent", "Recent"},         // letter case counts
      {"/v1/process/%20/x", "%20"},             // decodes to blank: the raw candidate
      // An id holding an escaped "/" or "%" is decoded once, whole.
      {"/v1/process/a%2Fb/features/batch", "a/b"},
      {"/v1/process/50%2525/status", "50%25"},
      {"/api/sessions/abc/smart-cam/plan", "abc"},
      {"/api/sessions/abc/smart-cam", "abc"},
      {"/api/sessions/abc/settings", std::nullopt},
      {"/api/sessions//smart-cam", std::nullopt},
      {"/api/sessions/abc", std::nullopt},
      {"/v1/gcode/abc", std::nullopt},
      {"/V1/process/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractSessionIDFromURLPath(c.path), c.want) << "path " << c.path;
  }
}

TEST(NotCachedTest, BodyAndError) {
  const std::string nc = R"({"error":"session not cached","error_type":"ENGINE_SESSION_NOT_CACHED"})";
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // Status 410 and the exact upper-case error_type are both required. A number in error_type or an
  // empty body must give false, not a failure.
  const Case cases[] = {
      {410, nc, true},
      {404, nc, false},
      {410, R"({"error_type":"engine_session_not_cached"})", false},
      {410, R"({"code":"ENGINE_SESSION_NOT_CACHED"})", false},
      {410, "session not cached", false},
      {410, R"({"error_type":1})", false},
      {410, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSessionNotCachedBody(c.status, c.body), c.want) << c.status << " " << c.body;
  }

  // The class must survive wrapping, since callers add context such as "get detail". Changing only
  // the status to 404 flips the answer.
  APIError e;
  e.StatusCode = 410;
  e.ErrorType = "ENGINE_SESSION_NOT_CACHED";
  EXPECT_TRUE(IsSessionNotCachedError(base::Wrap(ToError(e), "get detail")));
  e.StatusCode = 404;
  EXPECT_FALSE(IsSessionNotCachedError(ToError(e)));
  EXPECT_FALSE(IsSessionNotCachedError(base::Error("plain")));
}

TEST(SkipFlagTest, OnlyBooleanTrueCounts) {
  base::Ctx bg = base::Ctx::Background();
  EXPECT_FALSE(HasSkipAutoHydrate(bg));
  EXPECT_TRUE(HasSkipAutoHydrate(WithSkipAutoHydrate(bg)));
  // The stored value's type matters as well as its content: neither the text "true" nor the number
  // 1 is converted.
  EXPECT_FALSE(HasSkipAutoHydrate(base::Ctx::WithValue(bg, skipAutoHydrateCtxKey, false)));
  EXPECT_FALSE(HasSkipAutoHydrate(base::Ctx::WithValue(bg, skipAutoHydrateCtxKey, std::string("true"))));
  EXPECT_FALSE(HasSkipAutoHydrate(base::Ctx::WithValue(bg, skipAutoHydrateCtxKey, 1)));
}

}  // namespace
}  // namespace spindrake::vexoapi
