/*
 * Checks how proxyToEngine forwards a browser request to the engine, over plain HTTP and over
 * gRPC. Tests script the engine, call the handler directly, then look at the response, the
 * requests the engine recorded and the ring of logged failures. Both roads go through the same
 * handler; the gRPC fixture switches roads by attaching a backend to the shared client. Scripted
 * answers must be queued before the call and are used up in order.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/json.h"
#include "../../support/engine_fixture.h"
#include "vexoapi/grpc_backend.h"
#include "server/handlers.h"

namespace spindrake::server::testing {
namespace {

constexpr const char* kNotCached = R"({"error":"session not cached","error_type":"ENGINE_SESSION_NOT_CACHED"})";

class HTTPRoadTest : public EngineServerTest {};

TEST_F(HTTPRoadTest, NotCachedAnswerRehydratesOnceAndReplaysWithBrowserIdentityStripped) {
  const std::string path = "/api/sessions/S1/smart-cam";
  AnswerNext("GET", path, 410, kNotCached);
  AnswerNext("GET", path, 200, R"({"plan":"after"})");

  auto req = MakeRequest("GET", "/api/sessions/S1/smart-cam?stickIndex=2&mode=x");
  // Only the sign-in value of this cookie goes on, as X-Session-Token; the Cookie header itself is
  // dropped, and the theme with it.
  req.set_header("Cookie", std::string("vexo_session=") + kSignInToken + "; theme=dark");
  // A browser can set these three headers itself, so none may arrive as sent: the engine token
  // replaces Authorization, the guest id is removed, and the build date must differ from the
  // forged one.
  req.set_header("Authorization", "Bearer browser-supplied");
  req.set_header("X-Guest-Session-ID", "forged-guest");
  req.set_header("X-Vexo-Build-Date", "forged-date");
  req.set_header("Accept", "application/json");
  httplib::Response res;
  server_->handlers().passthrough.proxyToEngine(req, res, path);

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"plan":"after"})");
  EXPECT_EQ(hydrator_.calls.load(), 1);
  EXPECT_EQ(hydrator_.lastID, "S1");
  EXPECT_EQ(Calls("GET", path), 2);
  // This is the replay, the second of the two calls, so the checks below show that the stripping
  // also holds on the retry.
  auto seen = engine_->controls().LastRequest("GET", path);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "stickIndex=2&mode=x");
  EXPECT_EQ(seen->Header("Authorization"), std::string("Bearer ") + kEngineToken);
  EXPECT_EQ(seen->Header("Cookie"), "");
  EXPECT_EQ(seen->Header("X-Session-Token"), kSignInToken);  // ours, from the sign-in cookie
  EXPECT_EQ(seen->Header("X-Guest-Session-ID"), "");
  EXPECT_NE(seen->Header("X-Vexo-Build-Date"), "forged-date");
  EXPECT_EQ(seen->Header("Host"), "127.0.0.1:" + std::to_string(engine_->port()));
  EXPECT_EQ(seen->Header("Accept"), "application/json");
}

TEST_F(HTTPRoadTest, ReplayCarriesTheSameBody) {
  const std::string path = "/v1/process/S2/smart-cam/settings";
  AnswerNext("POST", path, 410, kNotCached);
  AnswerNext("POST", path, 200, R"({"ok":true})");
  // The body is 32 + 1000 + 2 = 1034 bytes long. The recorded request is the second POST, so a
  // body used up by the first attempt would show here as a mismatch.
  const std::string body = R"({"execution_mode":"fast","pad":")" + std::string(1000, 'x') + "\"}";
  auto req = MakeRequest("POST", path, body);
  req.set_header("Content-Type", "application/json");
  httplib::Response res;
  server_->handlers().passthrough.proxyToEngine(req, res, path);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(hydrator_.calls.load(), 1);
  EXPECT_EQ(Calls("POST", path), 2);
  auto seen = engine_->controls().LastRequest("POST", path);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, body);
}

TEST_F(HTTPRoadTest, OtherGoneAnswersPassThroughUntouched) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    bool hydrationFails;
    int hydrations;
  };
  // Re-loading needs the not-cached body, a suitable method, a path naming a session, and a load
  // that succeeds. Each row breaks one of these, and the 410 must then reach the browser. The last
  // row still counts one hydration because the attempt was made.
  const Case cases[] = {
      {"410 with another body", "GET", "/api/sessions/S3/smart-cam", R"({"error":"gone for good"})", false, 0},
      {"410 to a DELETE", "DELETE", "/v1/process/S3/pack", kNotCached, false, 0},
      {"path naming no session", "POST", "/v1/gcode/lint", kNotCached, false, 0},
      {"re-loading fails", "GET", "/api/sessions/S3/smart-cam", kNotCached, true, 1},
  };
  for (const Case& c : cases) {
    // The first and last rows share a method and path, so an unused 200 and the call count of an
    // earlier row must be gone before the next.
    engine_->controls().Reset();
    hydrator_.calls = 0;
    hydrator_.failWith = c.hydrationFails ? "no stored snapshot" : "";
    AnswerNext(c.method, c.path, 410, c.body);
    AnswerNext(c.method, c.path, 200, "{}");  // must not be reached
    auto req = MakeRequest(c.method, c.path, std::string(c.method) == "POST" ? "{}" : "");
    httplib::Response res;
    server_->handlers().passthrough.proxyToEngine(req, res, c.path);
    EXPECT_EQ(res.status, 410) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(hydrator_.calls.load(), c.hydrations) << c.name;
    EXPECT_EQ(Calls(c.method, c.path), 1) << c.name;
  }
}

TEST_F(HTTPRoadTest, BodyLimitIsExactlyFourMebibytes) {
  const std::string path = "/v1/process/S4/pack";
  AnswerNext("POST", path, 200, R"({"ok":true})");
  // 4 * 1024 * 1024 = 4194304 bytes still pass; the refused body below is one byte longer.
  auto atLimit = MakeRequest("POST", path, std::string(4194304, 'a'));
  httplib::Response ok;
  server_->handlers().passthrough.proxyToEngine(atLimit, ok, path);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Calls("POST", path), 1);

  auto over = MakeRequest("POST", path, std::string(4194305, 'a'));
  httplib::Response refused;
  server_->handlers().passthrough.proxyToEngine(over, refused, path);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"error\":\"Request body exceeds 4 MB limit\"}\n");
  EXPECT_EQ(refused.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Calls("POST", path), 1) << "the engine must not be called";
  EXPECT_TRUE(RingHas("engine_proxy:/v1/process/S4/pack"));
}

TEST_F(HTTPRoadTest, BaseURLPathAndQueryAreNotSent) {
  // Just the scheme, host and port of the base URL may be used: a kept prefix would change the
  // recorded path, and a kept token would show up in the query.
  client_->BaseURL = engine_->BaseURL() + "/prefix/ignored?token=x";
  // %2F has to stay escaped, since decoding it would split the id a/b into two path segments.
  const std::string path = "/api/sessions/a%2Fb/smart-cam";
  AnswerNext("GET", path, 200, "{}");
  // The request's own path gives way to the path argument, while its query is still forwarded.
  auto req = MakeRequest("GET", "/whatever?stickIndex=1");
  httplib::Response res;
  server_->handlers().passthrough.proxyToEngine(req, res, path);
  EXPECT_EQ(res.status, 200);
  auto seen = engine_->controls().LastRequest("GET", path);
  ASSERT_TRUE(seen) << "the escaped path must reach the engine as given";
  EXPECT_EQ(seen->query, "stickIndex=1");
}

TEST_F(HTTPRoadTest, UnusableEngineAnswers502) {
  struct Case {
    const char* name;
    std::string baseURL;
    const char* ringText;
  };
  // The browser gets one fixed message, and the cause goes to the ring. Two spaces count as no
  // URL, localhost:4000 is refused for its form, and the last URL is well formed, so it fails on
  // connecting, provided nothing listens on port 1.
  const Case cases[] = {
      {"blank", "  ", "CAM engine base URL is not configured"},
      {"no host", "localhost:4000", "invalid CAM engine base URL \"localhost:4000\""},
      {"unreachable", "http://127.0.0.1:1", "engine_proxy:/v1/x"},
  };
  for (const Case& c : cases) {
    client_->BaseURL = c.baseURL;
    auto req = MakeRequest("GET", "/v1/x");
    httplib::Response res;
    server_->handlers().passthrough.proxyToEngine(req, res, "/v1/x");
    EXPECT_EQ(res.status, 502) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"CAM engine unavailable\"}\n") << c.name;
    EXPECT_TRUE(RingHas(c.ringText)) << c.name;
  }
}

// ---- gRPC road ----

class GRPCRoadTest : public EngineServerTest {
 protected:
  // The base fixture must be up first, because the dialled port is the running engine's; that one
  // port serves both HTTP and gRPC.
  void SetUp() override {
    EngineServerTest::SetUp();
    auto b = vexoapi::DialGRPCBackend(base::Ctx::Background(), "127.0.0.1:" + std::to_string(engine_->port()),
                                      kEngineToken);
    // A failed dial leaves SetUp here with backend_ still null. GoogleTest runs TearDown even
    // then, which is why the pointer is checked there.
    ASSERT_TRUE(b.has_value()) << b.error().message();
    backend_ = std::move(*b);
    client_->AttachGRPC(backend_.get());
  }
  void TearDown() override {
    // The client holds a raw pointer while the fixture owns the backend, so it is detached before
    // the backend is closed.
    client_->AttachGRPC(nullptr);
    if (backend_) {
      (void)backend_->Close();
    }
    EngineServerTest::TearDown();
  }

  httplib::Response Proxy(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = MakeRequest(method, target, std::move(body));
    httplib::Response res;
    server_->handlers().passthrough.proxyToEngine(req, res, req.path);
    return res;
  }

  // gRPC calls are recorded as POSTs under their full method name, with the message as JSON text.
  // A missing call is a non-fatal failure, since ASSERT macros need a void function, and yields a
  // default Json.
  base::Json LastGRPC(const std::string& method) {
    auto r = engine_->controls().LastRequest("POST", method);
    EXPECT_TRUE(r) << method << " was not called";
    return r ? base::ParseJSON(r->body).value_or(base::Json()) : base::Json();
  }

  std::unique_ptr<vexoapi::GRPCBackend> backend_;
};

TEST_F(GRPCRoadTest, SmartCamPlanPrefersCamelCaseKeys) {
  // For each field the camel-case key is tried first, then the snake-case one: stickIndex=2 wins
  // over stick_index=5, while partIndex=x is no number, so part_index=1 is taken.
  auto res = Proxy("GET", "/api/sessions/fx-round-tube/smart-cam?stickIndex=2&stick_index=5&partIndex=x&part_index=1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(base::ParseJSON(res.body)) << res.body;
  base::Json sent = LastGRPC("/spindrake.v1.SmartCamService/GetSmartCamPlan");
  EXPECT_EQ(sent.value("sessionId", ""), "fx-round-tube") << sent.dump();
  ASSERT_TRUE(sent.contains("scope")) << sent.dump();
  EXPECT_EQ(sent["scope"].value("stickIndex", -1), 2) << sent.dump();
  EXPECT_EQ(sent["scope"].value("partIndex", -1), 1) << "the unparsable snake-case value is skipped";
  EXPECT_FALSE(sent["scope"].contains("solidID"));
}

TEST_F(GRPCRoadTest, RowsMethodsAndUnknownPaths) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* reply;  // empty: not checked
  };
  // An unknown route gives 404, a known route with the wrong method 405, and an unusable body 400.
  // [1] is valid JSON but no object, and is refused all the same.
  const Case cases[] = {
      {"GET", "/v1/process/fx-round-tube", "", 404, "{\"error\":\"Unsupported engine proxy route\"}\n"},
      {"GET", "/v1/unknown", "", 404, "{\"error\":\"Unsupported engine proxy route\"}\n"},
      {"POST", "/v1/gcode/abc", "", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"OPTIONS", "/v1/process/fx-round-tube/pack", "", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"POST", "/api/sessions/fx-round-tube/smart-cam", "", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"GET", "/api/sessions/fx-round-tube/smart-cam/settings", "", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"POST", "/v1/gcode/lint", "", 400, "{\"error\":\"Invalid JSON request body\"}\n"},
      {"POST", "/v1/post-processors/validate", "  ", 400, "{\"error\":\"Invalid JSON request body\"}\n"},
      {"POST", "/api/sessions/fx-round-tube/smart-cam/settings", "[1]", 400,
       "{\"error\":\"Invalid JSON request body\"}\n"},
      {"POST", "/v1/stock/metrics", R"({"items":[]})", 200, R"({"items":[]})"},
      {"POST", "/api/sessions/fx-round-tube/smart-cam/override", "", 200, ""},
  };
  for (const Case& c : cases) {
    auto res = Proxy(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
    if (*c.reply != '\0') {
      EXPECT_EQ(res.body, c.reply) << c.method << " " << c.target;
    }
  }
  EXPECT_TRUE(RingHas("engine_proxy_grpc:unsupported_process_route"));
  EXPECT_TRUE(RingHas("unsupported gRPC engine proxy route GET /v1/unknown"));
  EXPECT_TRUE(RingHas("engine_proxy_grpc:decode_lint_gcode"));
}

TEST_F(GRPCRoadTest, BodyOverLimitRefusedBeforeTheEngine) {
  const std::string method = "/spindrake.v1.SmartCamService/PatchSmartCamSettings";
  // One byte over the limit, and blank: a 413 in place of the 400 for invalid JSON shows that the
  // size is checked before the body is parsed.
  auto res = Proxy("POST", "/api/sessions/fx-round-tube/smart-cam/settings", std::string(4194305, ' '));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "{\"error\":\"Request body exceeds 4 MB limit\"}\n");
  EXPECT_EQ(engine_->controls().CallCount("POST", method), 0);
  EXPECT_TRUE(RingHas("engine_proxy_grpc:read_body:/api/sessions/fx-round-tube/smart-cam/settings"));
}

TEST_F(GRPCRoadTest, EngineFailureKeepsItsStatus) {
  // Evicting makes the engine answer not cached; status 410 and the error type must survive the
  // trip through gRPC.
  engine_->sessions().Evict("fx-round-tube");
  auto res = Proxy("GET", "/api/sessions/fx-round-tube/smart-cam");
  // No stored snapshot to re-load from: the engine's not-cached answer stays.
  EXPECT_EQ(res.status, 410) << res.body;
  auto body = base::ParseJSON(res.body);
  ASSERT_TRUE(body) << res.body;
  EXPECT_EQ(body->value("error_type", ""), "ENGINE_SESSION_NOT_CACHED");
  EXPECT_TRUE(RingHas("engine_proxy_grpc:/api/sessions/fx-round-tube/smart-cam"));
}

}  // namespace
}  // namespace spindrake::server::testing
