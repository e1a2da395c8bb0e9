/*
 * Runs the diagnostics endpoints against the fixture's fake engine: version, metrics, intake of
 * page errors and the downloadable archive. Most tests build a request, call the handler directly
 * and inspect the response object; the HEAD test goes through a real HTTP server. Engine answers
 * are scripted with AnswerNext before the call they are meant for. Failures the handlers hide from
 * the client are looked for in the server's error ring, which also ends up in the archive as
 * web-proxy.log.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/zip.h"
#include "../../support/engine_fixture.h"
#include "server/handlers.h"

namespace spindrake::server::testing {
namespace {

using base::Json;

// Adds helpers for reading a returned archive and for scripting the engine's list of log files to
// the common server fixture.
class DiagnosticsTest : public EngineServerTest {
 protected:
  // Every entry, decompressed, by name in archive order.
  static std::vector<std::pair<std::string, std::string>> Unzip(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    auto z = base::ZipReader::OpenBytes(bytes);
    EXPECT_TRUE(z) << (z ? "" : z.error().message());
    if (!z) {
      // A broken archive is recorded as a failure but does not stop the caller, so tests must
      // check the number of entries before they use front or back.
      return out;
    }
    for (std::size_t i = 0; i < z->Entries().size(); ++i) {
      auto data = z->ReadAllAt(i);
      EXPECT_TRUE(data);
      // An entry that cannot be read stays in the list with empty content, so names and order can
      // still be compared.
      out.emplace_back(z->Entries()[i].name, data.value_or(""));
    }
    return out;
  }

  static std::string Entry(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name) {
    for (const auto& [n, d] : entries) {
      if (n == name) {
        return d;
      }
    }
    // The failure is recorded here because the empty string returned next would satisfy a caller
    // that checks for the absence of some text.
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  void LogFilesNext(const Json& files) {
    AnswerNext("GET", "/v1/diagnostics/logs", 200, Json{{"files", files}}.dump());
  }
};

TEST_F(DiagnosticsTest, VersionHasNineMembersInOrder) {
  server_->localMode = true;
  auto req = MakeRequest("GET", "/api/version");
  httplib::Response res;
  server_->handlers().diagnostics.handleVersion(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  ASSERT_TRUE(res.body.ends_with("}\n"));
  // The ordered type keeps the keys as they stand in the body. The plain JSON type sorts them,
  // which would yield the expected alphabetical list whatever the handler wrote.
  auto ordered = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "build_date", "build_run_id", "commit", "local_mode", "os",
                                            "release_build", "short_commit", "version"}));
  // Checked apart from the value, so that the text "true" does not pass for a boolean.
  EXPECT_TRUE(ordered["local_mode"].is_boolean());
  EXPECT_TRUE(ordered["local_mode"].get<bool>());
  EXPECT_TRUE(ordered["release_build"].is_boolean());
}

TEST_F(DiagnosticsTest, MetricsFromTheSharedClient) {
  auto req = MakeRequest("GET", "/metrics");
  httplib::Response res;
  server_->handlers().diagnostics.handleMetrics(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res.body.find("requests_total"), std::string::npos);

  // An engine failure reaches the client as 502 whatever the engine's own status was. The message
  // is taken from the error member of its JSON answer and sent as plain text.
  AnswerNext("GET", "/metrics", 503, R"({"error":"metrics offline"})");
  httplib::Response failed;
  server_->handlers().diagnostics.handleMetrics(req, failed);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "Failed to fetch metrics from backend: metrics offline\n");
}

TEST_F(DiagnosticsTest, UIErrorIntakeForwardsWhatItFinds) {
  const std::string path = "/v1/diagnostics/ui-errors";
  struct Case {
    const char* name;
    std::string body;
    int forwarded;  // events the engine receives; -1: no call
  };
  // Both list forms and the single object must reach the engine as an events list, so the lone
  // "boom" event arrives as a list of one. An empty message or an unreadable body leaves nothing
  // to forward, yet the page still gets 204.
  const Case cases[] = {
      {"pages' form", R"({"errors":[{"message":"a"},{"message":"b","kind":"fetch"}]})", 2},
      {"batch form", R"({"events":[{"message":"c"}]})", 1},
      {"one event", R"({"message":"boom","source":"page"})", 1},
      {"empty message", R"({"message":""})", -1},
      {"not JSON", "oops{", -1},
  };
  for (const Case& c : cases) {
    // Without this, a request left over from an earlier row could be taken for one from this row,
    // and the rows that expect no call would fail.
    engine_->controls().Reset();
    auto req = MakeRequest("POST", "/api/diagnostics/ui-errors", c.body);
    httplib::Response res;
    server_->handlers().diagnostics.handleReportUIErrors(req, res);
    EXPECT_EQ(res.status, 204) << c.name;
    EXPECT_TRUE(res.body.empty()) << c.name;
    auto seen = engine_->controls().LastRequest("POST", path);
    if (c.forwarded < 0) {
      EXPECT_FALSE(seen) << c.name;
      continue;
    }
    ASSERT_TRUE(seen) << c.name;
    auto sent = base::ParseJSON(seen->body);
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ((*sent)["events"].size(), static_cast<std::size_t>(c.forwarded)) << c.name;
  }
  auto get = MakeRequest("GET", "/api/diagnostics/ui-errors");
  httplib::Response res;
  server_->handlers().diagnostics.handleReportUIErrors(get, res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method Not Allowed\n");

  AnswerNext("POST", path, 500, R"({"error":"engine down"})");
  auto failing = MakeRequest("POST", "/diagnostics/ui-errors", R"({"message":"x"})");
  httplib::Response still;
  server_->handlers().diagnostics.handleReportUIErrors(failing, still);
  // A page can do nothing about a failed forward, so the answer stays 204 and the failure is kept
  // in the error ring instead.
  EXPECT_EQ(still.status, 204);
  EXPECT_TRUE(RingHas("report_ui_errors:forward"));
}

TEST_F(DiagnosticsTest, ArchiveWithTheEngineDownStillHasReportAndRing) {
  // Nothing is expected to listen on loopback port 1, so engine calls fail at once rather than
  // running into a timeout.
  client_->BaseURL = "http://127.0.0.1:1";
  auto req = MakeRequest("GET", "/diagnostics/logs");
  httplib::Response res;
  server_->handlers().diagnostics.handleDiagnosticsLogs(req, res);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/zip");
  std::string disposition = res.get_header_value("Content-Disposition");
  ASSERT_TRUE(disposition.starts_with("attachment; filename=\"spindrake-diagnostics-")) << disposition;
  // The time in the file name changes with each run, so only the fixed start and the total length
  // are compared, using a sample date of the same layout.
  ASSERT_EQ(disposition.size(), std::string("attachment; filename=\"spindrake-diagnostics-20250101-120000.zip\"").size())
      << disposition;

  auto entries = Unzip(res.body);
  // Guards front and back below, and makes sure that the report and the ring are two separate
  // entries.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.front().first, "diagnostics-report.txt");
  // Every entry is dated when the archive was made (DOS times carry no
  // zone, so a day either way), not at the first DOS date.
  auto zip = base::ZipReader::OpenBytes(res.body);
  ASSERT_TRUE(zip);
  for (const auto& e : zip->Entries()) {
    ASSERT_TRUE(e.modified.has_value()) << e.name;
    EXPECT_LT(std::chrono::abs(*e.modified - std::chrono::system_clock::now()), std::chrono::hours(26)) << e.name;
  }
  EXPECT_EQ(entries.back().first, "web-proxy.log");
  const std::string report = entries.front().second;
  // A GET without body or headers gives the report its defaults. The viewport has none, so its
  // line is left out altogether.
  EXPECT_NE(report.find("Active Model: None\n"), std::string::npos) << report;
  EXPECT_NE(report.find("User-Agent: Unknown\n"), std::string::npos) << report;
  EXPECT_NE(report.find("URL: http://127.0.0.1:3000/\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Viewport:"), std::string::npos) << report;
  EXPECT_NE(report.find("Engine API URL: http://127.0.0.1:1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nEngine Health Error: "), std::string::npos) << report;
  const std::string ring = entries.back().second;
  // Both failed engine calls belong to this very request, so the ring must be written into the
  // archive after the engine has been asked.
  EXPECT_NE(ring.find("diagnostics_logs:probe_engine"), std::string::npos) << ring;
  EXPECT_NE(ring.find("diagnostics_logs:get_logs"), std::string::npos) << ring;
}

TEST_F(DiagnosticsTest, ArchiveNamesEngineFilesSafelyAndKeepsUndecodableContent) {
  // The rows cover a repeated name, backslashes, a path that climbs, the key name in place of
  // filename, a file that keeps its own folder, content that is not base64 and an empty name with
  // empty content.
  LogFilesNext(Json::array({
      {{"filename", "engine.log"}, {"content_base64", base::Base64Encode("one")}},
      {{"filename", "engine.log"}, {"content_base64", base::Base64Encode("two")}},
      {{"filename", "logs\\sub\\..\\x.txt"}, {"content_base64", base::Base64Encode("x")}},
      {{"name", "../../etc/passwd"}, {"content_base64", base::Base64Encode("p")}},
      {{"filename", "state/user_preferences.json"}, {"content_base64", base::Base64Encode("{\"engine\":1}")}},
      {{"filename", "bad.log"}, {"content_base64", "%%not-base64%%"}},
      {{"filename", ""}, {"content_base64", ""}},
  }));
  auto req = MakeRequest("POST", "/api/diagnostics/logs",
                         R"({"active_model":"tube.step","viewport":{"width":1920,"height":1080,"devicePixelRatio":2}})");
  req.set_header("User-Agent", "TestBrowser/1");
  httplib::Response res;
  server_->handlers().diagnostics.handleDiagnosticsLogs(req, res);
  ASSERT_EQ(res.status, 200);
  auto entries = Unzip(res.body);
  std::vector<std::string> names;
  for (const auto& [n, d] : entries) {
    names.push_back(n);
  }
  // The report comes first, the engine's files follow in the order they were listed, and the ring
  // closes the archive. Even the file with neither name nor content gets an entry.
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostics-report.txt", "logs/engine.log", "logs/engine_1.log",
                                             "logs/x.txt", "logs/etc/passwd", "state/user_preferences.json",
                                             "logs/bad.log", "logs/unknown.log", "web-proxy.log"}));
  EXPECT_EQ(Entry(entries, "logs/engine_1.log"), "two");
  EXPECT_EQ(Entry(entries, "state/user_preferences.json"), "{\"engine\":1}") << "the engine's file wins";
  // Content that cannot be decoded is stored as it came, so nothing the engine sent is lost. The
  // ring notes the failure under the cleaned entry name, not the raw one.
  EXPECT_EQ(Entry(entries, "logs/bad.log"), "%%not-base64%%");
  EXPECT_NE(Entry(entries, "web-proxy.log").find("diagnostics_logs:base64_decode:logs/bad.log"), std::string::npos);
  const std::string report = Entry(entries, "diagnostics-report.txt");
  EXPECT_NE(report.find("Active Model: tube.step\n"), std::string::npos) << report;
  EXPECT_NE(report.find("User-Agent: TestBrowser/1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Viewport: 1920x1080 @2x\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Engine Service: vexo-cam-api\n"), std::string::npos) << report;
}

TEST_F(DiagnosticsTest, ArchiveCarriesNoTokenAnywhere) {
  // Secrets where a careless archive would pick them up: an engine log
  // line, the error ring and the sign-in cookie of the request.
  const std::string leaky = std::string("auth Bearer ") + kEngineToken + " session " + kSignInToken + "\n";
  // The tokens are wrapped in base64, so redaction has to work on the decoded text; a search in
  // the engine's raw answer would miss them.
  LogFilesNext(Json::array({{{"filename", "engine.log"}, {"content_base64", base::Base64Encode(leaky)}}}));
  // Puts the engine token into the ring and thereby into web-proxy.log.
  server_->recordDiagError("test:leak", base::Error(std::string("call with ") + kEngineToken + " failed"));
  // The page address is a further way in, as it is text from the client that can end up in the
  // report.
  auto req = MakeRequest("POST", "/diagnostics/logs",
                         std::string(R"({"page_url":"http://x/?t=)") + kSignInToken + R"("})");
  req.set_header("Cookie", std::string("vexo_session=") + kSignInToken);
  httplib::Response res;
  server_->handlers().diagnostics.handleDiagnosticsLogs(req, res);
  ASSERT_EQ(res.status, 200);
  auto entries = Unzip(res.body);
  ASSERT_GE(entries.size(), 3u);
  // The search runs over unpacked entries, since compression could hide a token from a search of
  // the raw body.
  for (const auto& [name, data] : entries) {
    EXPECT_EQ(data.find(kEngineToken), std::string::npos) << name;
    EXPECT_EQ(data.find(kSignInToken), std::string::npos) << name;
  }
  // Shows that the log was kept with the tokens replaced, not dropped or emptied to get rid of
  // them.
  EXPECT_NE(Entry(entries, "logs/engine.log").find("[redacted]"), std::string::npos);
}

TEST_F(DiagnosticsTest, HeadSendsTheArchiveLengthWithoutBody) {
  // A direct call would only fill the response object. The HTTP library answers HEAD through the
  // GET route and holds back the body while sending, so a real exchange is needed.
  httplib::Server front;
  Server* s = server_.get();
  front.Get("/diagnostics/logs", [s](const httplib::Request& r, httplib::Response& w) { s->handlers().diagnostics.handleDiagnosticsLogs(r, w); });
  // Binding comes before the thread starts, so the port is known here and cannot be taken by
  // another process in between.
  int port = front.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { front.listen_after_bind(); });
  while (!front.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  httplib::Client cli("127.0.0.1", port);
  auto head = cli.Head("/diagnostics/logs");
  // Stop and join come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  front.stop();
  t.join();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  ASSERT_TRUE(head->has_header("Content-Length"));
  // An empty ZIP archive is 22 bytes long, so this bound rules out both a zero length and an
  // archive without entries.
  EXPECT_GT(std::stoul(head->get_header_value("Content-Length")), 100u);
}

}  // namespace
}  // namespace spindrake::server::testing
