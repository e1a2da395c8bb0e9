// What the pages and answers say when the engine does not answer, has
// stopped, or no longer holds a session: within the client's time-out, in
// words a user can act on, and a session that can be made again is.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "engine_standin/grpc_gate.h"
#include "support/app_standin.h"
#include "vexoapi/api_error.h"

namespace spindrake::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "fx-round-tube";

class EngineRoads : public ::testing::TestWithParam<bool> {
 protected:
  bool grpc() const { return GetParam(); }
  std::string method() const { return grpc() ? standin::kGRPCMethod : "GET"; }
};

// A stalled engine (stopped with SIGSTOP, say) kept the request, and a
// server thread, waiting without end.
TEST_P(EngineRoads, AStalledEngineIsAnsweredByTheClientsTimeOut) {
  AppWithStandin app({.grpc = grpc(), .engineTimeout = 1s});
  const std::string enginePath = grpc() ? "/spindrake.v1.SessionService/GetSessionStatus"
                                        : std::string("/v1/process/") + kSession + "/status";
  app.engine().controls().AddFault({.method = method(), .path = enginePath, .delay = 30s});
  auto c = app.Client();
  const auto start = Clock::now();
  auto res = c.Get(std::string("/process/") + kSession + "/status");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(res->status, 504);
  EXPECT_NE(res->body.find("The CAM engine did not answer within 1 s."), std::string::npos) << res->body;
}

// The session page asks the engine several things in turn; with the engine
// stalled each waited the whole time-out, so the page came after two or
// more. One request has one deadline, whatever the number of its calls.
TEST_P(EngineRoads, ThePageOfAStalledEngineComesWithinOneTimeOut) {
  constexpr auto kTimeOut = 1s;
  AppWithStandin app({.grpc = grpc(), .engineTimeout = kTimeOut});
  app.engine().controls().AddFault({.delay = 30s, .count = 1000});  // every call stalls
  auto c = app.Client();
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;  // the full page falls back to the start page, the fragment says why
  };
  const Case cases[] = {
      {"full page", {}, 200},
      {"fragment", {{"HX-Request", "true"}}, 504},
  };
  for (const Case& k : cases) {
    const auto start = Clock::now();
    auto res = c.Get(std::string("/process/") + kSession, k.headers);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(res) << k.what << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status) << k.what << ": " << res->body.substr(0, 300);
    EXPECT_LT(took, std::chrono::milliseconds(kTimeOut) * 3 / 2) << k.what << " took "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (k.status == 504) {
      EXPECT_NE(res->body.find("The CAM engine did not answer within 1 s."), std::string::npos) << res->body;
    }
  }
}

// After the engine died every answer showed the transport's own words
// ("failed to connect to all addresses..."); it is not restarted, and the
// answers say so.
TEST_P(EngineRoads, AStoppedEngineIsNamedPlainly) {
  AppWithStandin app({.grpc = grpc()});
  app.engine().Stop();
  auto c = app.Client();
  for (const std::string& path : {std::string("/process/") + kSession + "/status", std::string("/process/") + kSession}) {
    auto res = c.Get(path, {{"HX-Request", "true"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 503) << path << ": " << res->body;
    EXPECT_NE(res->body.find(vexoapi::kEngineStoppedMessage), std::string::npos) << path << ": " << res->body;
    EXPECT_EQ(res->body.find("failed to connect"), std::string::npos) << res->body;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, EngineRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grpc" : "http"; });

std::string uploadStep(AppWithStandin& app) {
  const std::string boundary = "----engine-failure-test";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"frame.step\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nISO-10303-21;\nEND-ISO-10303-21;\n\r\n--" +
                           boundary + "--\r\n";
  auto res = app.Client().Post("/upload", body, "multipart/form-data; boundary=" + boundary);
  EXPECT_TRUE(res);
  if (!res) {
    return {};
  }
  EXPECT_EQ(res->status, 200) << res->body;
  std::smatch m;
  return std::regex_search(res->body, m, std::regex("data-process-id=\"([^\"]+)\"")) ? m[1].str() : std::string();
}

// A session listed after a crash whose page was never shown has no
// snapshot, only its upload; it answered 410 "session not cached". It is
// made again from its upload, and when that is gone too, the answer says
// to upload the model again. Two sessions: once one is made again, a status
// poll may store its snapshot, which would rightly serve it after its
// upload is gone.
TEST_P(EngineRoads, ASessionWithoutSnapshotIsMadeAgainFromItsUpload) {
  AppWithStandin app({.grpc = grpc()});
  // The uploads stay in processing: an analysis that ended before the
  // upload's answer (a slow machine) has its snapshot stored with it.
  app.engine().sessions().SetProcessingTime(60s);
  auto uploadedWithoutSnapshot = [&]() -> std::pair<std::string, fs::path> {
    const std::string id = uploadStep(app);
    EXPECT_FALSE(id.empty());
    auto snapshot =
        app.server().ensureServices()->stores.MetaStoreForTest().value()->GetSessionSnapshot(base::Ctx::Background(), id);
    EXPECT_TRUE(snapshot);
    if (!snapshot) {
      return {};
    }
    EXPECT_TRUE(snapshot->SnapshotJSON.empty()) << "the page was never shown";
    EXPECT_TRUE(fs::is_directory(snapshot->Paths.BundleDir));
    return {id, snapshot->Paths.BundleDir};
  };
  const auto [kept, keptBundle] = uploadedWithoutSnapshot();
  const auto [lost, lostBundle] = uploadedWithoutSnapshot();
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(lost.empty());

  // The engine forgets both (it was restarted, say); one upload is gone too.
  ASSERT_TRUE(app.engine().sessions().Evict(kept));
  ASSERT_TRUE(app.engine().sessions().Evict(lost));
  std::error_code ec;
  fs::remove_all(lostBundle, ec);
  auto c = app.Client();

  auto res = c.Get("/process/" + kept + "/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(app.engine().sessions().Detail(kept).has_value()) << "made again under its own id";

  auto gone = c.Get("/process/" + lost + "/status");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410) << gone->body;
  EXPECT_NE(gone->body.find("Upload the model again"), std::string::npos) << gone->body;
}

}  // namespace
}  // namespace spindrake::testsupport
