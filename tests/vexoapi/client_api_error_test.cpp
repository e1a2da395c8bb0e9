/*
 * Checks how parseAPIError turns an engine's HTTP error answer into a base::Error that carries an
 * APIError. Resp builds the answer by hand, so no engine or socket is involved, and Get takes the
 * typed error back out of the general one. The tests cover the choice of message, the typed
 * fields, the Retry-After number, a body that could not be read, and the search through a wrapped
 * error.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "vexoapi/api_error.h"
#include "vexoapi/executor.h"

namespace spindrake::vexoapi {
namespace {

// An empty retry_after sets no header at all, so the "" case of the RetryAfter test stands for an
// absent header.
HTTPResponse Resp(int status, std::string body, std::string retry_after = {}) {
  HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!retry_after.empty()) {
    r.headers.Set("Retry-After", retry_after);
  }
  return r;
}

// Returns a copy, so it can be called on a temporary error. When the error holds no APIError the
// test fails here and goes on with default fields instead of a null pointer.
APIError Get(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  EXPECT_NE(e, nullptr);
  return e ? *e : APIError{};
}

TEST(ParseAPIErrorTest, PlainTextBodyBecomesTheMessage) {
  base::Error err = parseAPIError(Resp(500, "engine exploded\n"));
  const APIError e = Get(err);
  EXPECT_EQ(e.StatusCode, 500);
  EXPECT_EQ(e.Message, "engine exploded\n");  // not trimmed
  EXPECT_EQ(err.message(), "engine exploded\n");
  EXPECT_EQ(e.Code, "");
  EXPECT_EQ(e.RawBody, "engine exploded\n");
}

TEST(ParseAPIErrorTest, KeepOutCollisionBody) {
  // The doubled braces make keep_out_collisions and suggestions lists of one object each, which
  // the size checks below rely on.
  base::Json body = {
      {"error", "cut blocked by roller"},
      {"code", "KEEP_OUT"},
      {"error_type", "KEEP_OUT_COLLISION_BLOCKED"},
      {"validation_errors", {"feature f-hole-1 overlaps the roller"}},
      {"keep_out_collisions",
       {{{"id", "c1"}, {"kind", "roller"}, {"severity", "error"}, {"zone_label", "Roller"},
         {"zone_start_x_mm", 500}, {"zone_end_x_mm", 520.5}, {"overlap_start_x_mm", 505},
         {"overlap_end_x_mm", 510}, {"feature_label", "Hole 1"}, {"blocked", true},
         {"m0_pause_injected", false}, {"message", "move the hole"},
         {"suggestions", {{{"action", "shift"}, {"label", "Shift"}, {"detail", "d"}, {"delta_mm", -12.5}}}}}}}};
  const APIError e = Get(parseAPIError(Resp(409, body.dump())));
  EXPECT_EQ(e.StatusCode, 409);
  EXPECT_EQ(e.Message, "cut blocked by roller");
  EXPECT_EQ(e.Code, "KEEP_OUT");
  EXPECT_EQ(e.ErrorType, "KEEP_OUT_COLLISION_BLOCKED");
  ASSERT_EQ(e.ValidationErrors.size(), 1u);
  ASSERT_EQ(e.KeepOutCollisions.size(), 1u);
  const auto& c = e.KeepOutCollisions[0];
  EXPECT_EQ(c.ID, "c1");
  EXPECT_DOUBLE_EQ(c.ZoneEndXMm, 520.5);
  EXPECT_TRUE(c.Blocked);
  ASSERT_TRUE(c.Suggestions.has_value());
  ASSERT_EQ(c.Suggestions->size(), 1u);
  EXPECT_EQ((*c.Suggestions)[0].DeltaMm, -12.5);
  // Written back, every key is present and an absent suggestion list is null.
  KeepOutCollisionDiagnostic bare;
  // The 13 are the keys of the collision object above, from id to suggestions. The two kinds of
  // absence differ: a missing suggestion list is written as null, while a missing delta_mm leaves
  // its key out.
  base::Json j = ToJSON(bare);
  EXPECT_EQ(j.size(), 13u);
  EXPECT_TRUE(j["suggestions"].is_null());
  EXPECT_FALSE(ToJSON(KeepOutResolutionSuggestion{}).contains("delta_mm"));
  EXPECT_EQ(ToJSON(c)["suggestions"][0]["delta_mm"], -12.5);
}

TEST(ParseAPIErrorTest, WrongTypedKeyMakesBodyTheMessageButOtherKeysStillFill) {
  // Here "reasons" is a string where a list is expected. The message is then the whole body and
  // not "bad", yet validation_errors, which comes after the wrong key, is still read, so one
  // mismatch must not end the filling of the fields.
  const std::string body =
      R"({"error":"bad","code":"E1","error_type":"T1","reasons":"not a list","validation_errors":["v"]})";
  const APIError e = Get(parseAPIError(Resp(422, body)));
  EXPECT_EQ(e.Message, body);
  EXPECT_EQ(e.Code, "E1");
  EXPECT_EQ(e.ErrorType, "T1");
  EXPECT_TRUE(e.Reasons.empty());
  EXPECT_EQ(e.ValidationErrors, std::vector<std::string>{"v"});
}

TEST(ParseAPIErrorTest, MessageCases) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The "error" text becomes the message only if the body is a single JSON object and that text is
  // not empty; otherwise the body is taken unchanged.
  const Case cases[] = {
      {"", ""},
      {R"({"code":"X"})", R"({"code":"X"})"},            // no "error": whole body
      {R"({"error":""})", R"({"error":""})"},            // empty "error": whole body
      {R"({"error":"x"} trailing)", R"({"error":"x"} trailing)"},  // not one JSON value
      {R"(["error"])", R"(["error"])"},
      {R"({"error":"gone","reasons":["a","b"]})", "gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(parseAPIError(Resp(400, c.body))).Message, c.message) << c.body;
  }
  EXPECT_EQ(Get(parseAPIError(Resp(400, R"({"error":"gone","reasons":["a","b"]})"))).Reasons,
            (std::vector<std::string>{"a", "b"}));
}

TEST(ParseAPIErrorTest, RetryAfter) {
  struct Case {
    std::string header;
    std::int64_t want;
  };
  // The number is read from the front: leading blanks and a sign are accepted and reading stops at
  // the first other character, so "30s" gives 30 and "+4x" gives 4. No leading number, a date, or
  // a value too large for 64 bits gives 0. A negative value is kept, so callers can meet -5.
  const Case cases[] = {{"30", 30},  {"30s", 30}, {"  7", 7},  {"-5", -5}, {"+4x", 4},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"", 0}, {"s30", 0},
                        {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Get(parseAPIError(Resp(503, "{}", c.header))).RetryAfter, c.want) << c.header;
  }
}

TEST(ParseAPIErrorTest, UnreadableBody) {
  HTTPResponse r = Resp(502, "");
  // With no bytes to show, the message is made from the status and the read error, and RawBody
  // gets the same text.
  r.body_error = base::Error("connection reset by peer");
  const APIError e = Get(parseAPIError(r));
  EXPECT_EQ(e.Message, "HTTP 502 (failed reading error body: connection reset by peer)");
  EXPECT_EQ(e.RawBody, e.Message);

  // Bytes read before the failure are kept as the body.
  HTTPResponse partial = Resp(502, "partial te");
  partial.body_error = base::Error("unexpected EOF");
  EXPECT_EQ(Get(parseAPIError(partial)).Message, "partial te");
}

TEST(ParseAPIErrorTest, FoundThroughWrapping) {
  // Wrapping puts its text in front of the message, but the status must stay reachable through
  // base::As.
  base::Error err = base::Wrap(parseAPIError(Resp(404, R"({"error":"no such session"})")), "failed to get status");
  EXPECT_EQ(err.message(), "failed to get status: no such session");
  ASSERT_NE(base::As<APIError>(err), nullptr);
  EXPECT_EQ(base::As<APIError>(err)->StatusCode, 404);
}

}  // namespace
}  // namespace spindrake::vexoapi
