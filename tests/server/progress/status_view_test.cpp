/*
 * Builds engine process statuses and checks the HTML the status page fragment makes of them. A
 * fragment case runs in one line: viewStatusOf fills a ProcessStatusResponse, statusTemplateData
 * turns it into template data, render passes its JSON through status.html on the pages of a real
 * Server, and has looks for literal text in the result. The fixture gives each test its own Server
 * over its own data directory. The last test needs no server and reads the JSON directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/progress/progress.h"
#include "server/server.h"
#include "vexoapi/records_process.h"
#include "server/pages.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The error stays optional here because an error that was never set and one set to the empty
// string are different inputs to the code under test.
vexoapi::ProcessStatusResponse viewStatusOf(std::string id, std::string word, double progress = 0, std::string stage = {},
                                        std::string description = {}, std::optional<std::string> error = std::nullopt,
                                        std::vector<std::string> diagnostics = {}) {
  vexoapi::ProcessStatusResponse st;
  st.ProcessID = std::move(id);
  st.Status = std::move(word);
  st.Progress = progress;
  st.CurrentStage = std::move(stage);
  st.StageDescription = std::move(description);
  st.Error = std::move(error);
  st.Diagnostics = std::move(diagnostics);
  return st;
}

class StatusFragmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time from
    // deleting each other's data.
    dir_ = fs::temp_directory_path() / ("status_fragment_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was killed may have left this directory
    // behind. Removing a path that does not exist is no error.
    fs::remove_all(dir_);
    auto s = Server::NewServer(nullptr, "", false,
                               ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                             .metaDataDir = (dir_ / "meta.db").string()});
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // server_ before closing it.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Close comes before the removal, since the server was given its rates and metadata paths
    // inside dir_.
    if (server_) {
      (void)server_->Close();
    }
    fs::remove_all(dir_);
  }
  // On a rendering error the test is marked failed and the caller gets an empty string, so it can
  // go on searching without dereferencing a missing result.
  std::string render(const StatusTemplateData& d) {
    auto html = server_->pages().renderToString("status.html", d.ToJSON());
    EXPECT_TRUE(html) << html.error().message();
    return html ? *html : std::string();
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
};

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The engine spells a finished or failed session several ways; the
// fragment compares one spelling only.
TEST_F(StatusFragmentTest, StatusSpellingsDecideTheFragment) {
  struct Case {
    std::string engineStatus;
    bool reloads;     // completed: reload the session page, no stream
    bool failedView;  // failed: failure view, no stream
  } cases[] = {
      {"completed", true, false}, {" Completed ", true, false}, {"ready", true, false},
      {"COMPLETE", true, false},  {"failed", false, true},      {"canceled", false, true},
      {"Cancelled", false, true}, {"error", false, true},       {"processing", false, false},
      {"queued", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    vexoapi::ProcessStatusResponse st = viewStatusOf("p1", c.engineStatus, 0.42);
    std::string html = render(statusTemplateData(st, {}));
    SCOPED_TRACE(c.engineStatus);
    // Comparing with the flag checks both directions: the reload trigger must be there for a
    // completed row and must be missing for the others.
    EXPECT_EQ(has(html, "hx-trigger=\"load delay:50ms\""), c.reloads) << html;
    // The page's status script follows the stream of every status but a completed one.
    EXPECT_EQ(has(html, "data-status=\"completed\""), c.reloads) << html;
    EXPECT_EQ(has(html, "data-status-field=\"title\">Analysis Failed<"), c.failedView);
    // Anything neither completed nor failed shows as processing, so "queued" and the empty status
    // take the last branch.
    const char* badge = c.reloads ? ">Complete<" : c.failedView ? ">Failed<" : ">Processing<";
    EXPECT_TRUE(has(html, badge)) << html;
    EXPECT_TRUE(has(html, "id=\"workspace\""));
  }
}

TEST_F(StatusFragmentTest, ReloadAndStatusURLsKeepOneShotAndGCodeID) {
  vexoapi::ProcessStatusResponse done = viewStatusOf("p1", "completed");
  std::string both = render(statusTemplateData(done, {.OneShot = true, .GCodeID = "g 1"}));
  // The id is escaped twice. For the URL the space in "g 1" becomes a plus sign, then HTML
  // escaping writes that plus as &#43; and the ampersand between the parameters as &amp;.
  EXPECT_TRUE(has(both, "hx-get=\"/process/p1?one_shot=true&amp;gcode_id=g&#43;1\"")) << both;
  // A false one_shot is left out, not written as false, so gcode_id directly follows the question
  // mark.
  EXPECT_TRUE(has(render(statusTemplateData(done, {.OneShot = false, .GCodeID = "g1"})),
                  "hx-get=\"/process/p1?gcode_id=g1\""));
  EXPECT_TRUE(has(render(statusTemplateData(done, {})), "hx-get=\"/process/p1\""));

  vexoapi::ProcessStatusResponse busy = viewStatusOf("p1", "processing");
  std::string html = render(statusTemplateData(busy, {.OneShot = true, .GCodeID = "g1"}));
  EXPECT_TRUE(has(html, "data-one-shot=\"true\"")) << html;
  EXPECT_TRUE(has(html, "data-gcode-id=\"g1\"")) << html;
}

TEST_F(StatusFragmentTest, ShowsStageProgressDiagnosticsAndFailureText) {
  vexoapi::ProcessStatusResponse st = viewStatusOf("p1", "processing", 0.426, "Meshing", "Building the mesh",
                                                std::nullopt, {"first note", "<b>second</b>"});
  // 0.426 is 42.6 percent and must be rounded to 43; cutting it off would give 42. The label and
  // the bar width have to agree.
  std::string html = render(statusTemplateData(st, {}));
  EXPECT_TRUE(has(html, ">43%<")) << html;
  EXPECT_TRUE(has(html, "width: 43%")) << html;
  EXPECT_TRUE(has(html, "Engine Diagnostic Log"));
  EXPECT_TRUE(has(html, "• first note"));
  EXPECT_TRUE(has(html, "• &lt;b&gt;second&lt;/b&gt;"));
  EXPECT_TRUE(has(html, ">Building the mesh<"));
  // The stage is named once, beside its percentage.
  std::size_t stages = 0;
  // Searching again from one character past the last hit counts every occurrence, which has cannot
  // do.
  for (auto at = html.find(">Meshing<"); at != std::string::npos; at = html.find(">Meshing<", at + 1)) {
    ++stages;
  }
  EXPECT_EQ(stages, 1u) << html;

  // Defaults when the engine has said nothing yet.
  std::string bare = render(statusTemplateData(viewStatusOf("p1", "processing"), {}));
  EXPECT_TRUE(has(bare, "Extracting B-Rep Topology..."));
  EXPECT_TRUE(has(bare, "Analyzing Solid..."));
  EXPECT_TRUE(has(bare, "STEP Ingest"));
  EXPECT_TRUE(has(bare, "Extracting B-Rep topology &amp; analyzing CAD solid..."));
  EXPECT_FALSE(has(bare, "Engine Diagnostic Log"));

  struct Failure {
    std::optional<std::string> error;
    std::string description;
    std::string shown;
  } failures[] = {
      {"bad <solid>", "ignored", "Error: bad &lt;solid&gt;"},
      {std::nullopt, "Mesh failed", ">Mesh failed<"},
      {"", "", ">CAD analysis failed<"},
  };
  // The failure text is chosen in order: a non-empty error with its prefix, then the stage
  // description, then a fixed sentence. In the first row the description loses to the error, and
  // in the last an error that is set but empty falls through to the fixed text.
  for (const auto& f : failures) {
    vexoapi::ProcessStatusResponse failed = viewStatusOf("p1", "failed", 0, "", f.description, f.error);
    std::string out = render(statusTemplateData(failed, {}));
    EXPECT_TRUE(has(out, f.shown)) << out;
  }
}

TEST(StatusTemplateDataTest, LeavesAbsentKeysOutAndNormalisesTheStatus) {
  StatusTemplateData d;
  d.ProcessID = "p";
  d.Status = " READY ";
  d.Progress = 0.05;
  Json j = d.ToJSON();
  EXPECT_EQ(j["Status"], "completed");
  EXPECT_FALSE(j.contains("Diagnostics"));
  EXPECT_FALSE(j.contains("Error"));
  EXPECT_FALSE(j.contains("Units"));
  d.Is2DVector = true;
  // An empty error still counts as set, so its key is written; only an unset one is left out.
  d.Error = "";
  EXPECT_EQ(d.ToJSON()["Is2DVector"], true);
  EXPECT_EQ(d.ToJSON()["Error"], "");
}

}  // namespace
}  // namespace spindrake::server
