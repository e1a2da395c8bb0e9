// Whole-BOM batch exports and the shop traveler over HTTP against the
// application and the stand-in engine: a job from its start to its archive
// with the traveler inside, what is refused while it runs, jobs of other
// sessions, failed jobs, and the start body's refusals.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/zip.h"
#include "engine_standin/controls.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr const char* kRunning =
    "Batch export is currently running for this session; wait for completion before downloading standalone Shop "
    "Traveler PDF.";

// The job's status once it is completed or failed (or the last one seen).
Json WaitForJob(httplib::Client& c, const std::string& statusPath) {
  Json status;
  for (int i = 0; i < 600; ++i) {
    auto r = c.Get(statusPath);
    if (!r || r->status != 200) {
      ADD_FAILURE() << statusPath << ": " << (r ? r->body : "no answer");
      return status;
    }
    status = base::ParseJSON(r->body).value_or(Json());
    if (status["status"] == "completed" || status["status"] == "failed") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

std::vector<std::string> ZipNames(const std::string& bytes) {
  std::vector<std::string> names;
  auto zip = base::ZipReader::OpenBytes(bytes);
  EXPECT_TRUE(zip) << (zip ? "" : zip.error().message());
  for (const auto& e : zip ? zip->Entries() : std::vector<base::ZipEntryInfo>{}) {
    names.push_back(e.name);
  }
  return names;
}

// Holds the job at its first program for `delay`, so that it is seen running.
void SlowFirstProgram(AppWithStandin& app, const std::string& processID, std::chrono::milliseconds delay) {
  standin::Fault slow;
  slow.method = "POST";
  slow.path = "/v1/process/" + processID + "/gcode";
  slow.delay = delay;
  app.engine().controls().AddFault(slow);
}

TEST(BatchExportEndpoints, JobFromStartToArchive) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  PutShopSuiteSession(app, "p2");
  auto c = app.Client();
  SlowFirstProgram(app, "p1", std::chrono::milliseconds(1500));

  Json started = jsonAnswer(c.Post("/process/p1/bom/batch-export"), "start", 202);
  ASSERT_EQ(started["status"], "queued") << started.dump();
  const std::string job = started["job_id"].get<std::string>();
  EXPECT_EQ(started["download_url"], "/api/process/p1/bom/batch-export/" + job + "/download");
  EXPECT_EQ(started["process_id"], "p1");

  // While it runs: no second job, no standalone traveler, no archive yet.
  auto again = postJSON(c, "/api/process/p1/bom/batch-export", "{}");
  expectPlainAnswer(again, 409, "a batch export job is already running for this process", "second start");
  expectPlainAnswer(c.Get("/api/process/p1/bom/traveler.pdf"), 409, kRunning, "traveler while running");
  expectPlainAnswer(c.Get("/process/p1/bom/batch-export/" + job + "/download"), 409,
                    "batch export job is not yet completed", "download while running");
  // The job belongs to its own session only.
  expectPlainAnswer(c.Get("/process/p2/bom/batch-export/" + job), 404, "Batch export job not found",
                    "status from another session");
  expectPlainAnswer(c.Get("/process/p2/bom/batch-export/" + job + "/download"), 403,
                    "batch export job does not belong to process", "download from another session");
  // Another session exports at the same time.
  Json other = jsonAnswer(postJSON(c, "/process/p2/bom/batch-export", R"({"job_name_override": "Rack \"B\""})"),
                          "start p2", 202);
  EXPECT_EQ(other["zip_filename"], "Rack_B_batch_gcode.zip") << other.dump();

  Json done = WaitForJob(c, "/api/process/p1/bom/batch-export/" + job);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["completed_profiles"], done["total_profiles"]);
  ASSERT_TRUE(done["manifest"].is_object());

  // The archive can be fetched more than once, with the traveler inside.
  for (int i = 0; i < 2; ++i) {
    auto zip = c.Get(done["download_url"].get<std::string>());
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip->status, 200) << zip->body.substr(0, 200);
    EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(zip->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + done["zip_filename"].get<std::string>() + "\"");
    EXPECT_EQ(zip->get_header_value("Content-Length"), std::to_string(zip->body.size()));
    EXPECT_EQ(zip->get_header_value("Cache-Control"), "no-store");
    auto names = ZipNames(zip->body);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "00_MANIFEST.json");
    EXPECT_NE(std::find(names.begin(), names.end(), "00_SHOP_TRAVELER.pdf"), names.end());
  }

  // Once the export is done the standalone traveler comes.
  auto traveler = c.Get("/process/p1/bom/traveler.pdf");
  ASSERT_TRUE(traveler);
  ASSERT_EQ(traveler->status, 200) << traveler->body.substr(0, 200);
  EXPECT_EQ(traveler->get_header_value("Content-Type"), "application/pdf");
  EXPECT_TRUE(traveler->body.starts_with("%PDF-"));
  const std::string disposition = traveler->get_header_value("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"Shop_Traveler_")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".pdf\"")) << disposition;
  EXPECT_EQ(traveler->get_header_value("Content-Length"), std::to_string(traveler->body.size()));

  EXPECT_EQ(WaitForJob(c, "/process/p2/bom/batch-export/" + other["job_id"].get<std::string>())["status"],
            "completed");
}

TEST(BatchExportEndpoints, FailedJobAndUnknownSession) {
  AppWithStandin app;
  auto c = app.Client();
  // A session the engine does not know fails the job, not the start.
  Json started = jsonAnswer(c.Post("/api/process/nobody/bom/batch-export"), "start", 202);
  const std::string statusPath = "/api/process/nobody/bom/batch-export/" + started["job_id"].get<std::string>();
  Json failed = WaitForJob(c, statusPath);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  expectPlainAnswer(c.Get(statusPath + "/download"), 409, "batch export job failed", "failed download");
  // A failed job no longer holds the session.
  Json retried = jsonAnswer(c.Post("/api/process/nobody/bom/batch-export"), "retry", 202);
  EXPECT_NE(retried["job_id"], started["job_id"]);

  auto traveler = c.Get("/process/nobody/bom/traveler.pdf");
  ASSERT_TRUE(traveler);
  // (the retried job may still be running)
  if (traveler->status != 409) {
    EXPECT_EQ(traveler->status, 502) << traveler->body;
    EXPECT_TRUE(traveler->body.starts_with("Failed to load BOM job plan: ")) << traveler->body;
    EXPECT_TRUE(diagHasTag(app, "GET /process/nobody/bom/traveler.pdf plan"));
  }
  expectPlainAnswer(c.Get("/process/nobody/bom/batch-export/batch_none"), 404, "Batch export job not found",
                    "unknown job");
}

TEST(BatchExportEndpoints, StartBodyAndPathRefusals) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p3");
  auto c = app.Client();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"POST", "/process/p3/bom/batch-export", "[]", 400, "Invalid JSON request body"},
      {"POST", "/process/p3/bom/batch-export", R"({"continue_on_profile_error": "yes"})", 400,
       "Invalid JSON request body"},
      {"POST", "/process/p3/bom/batch-export", R"({"job_name_override": ")" + std::string(1u << 20, 'x') + "\"}",
       413, "Request body too large"},
      {"POST", "/process/a/b/bom/batch-export", "", 400, "Invalid batch export path"},
      {"GET", "/process/p3/bom/batch-export/a/b", "", 400, "Invalid batch export status path"},
      {"GET", "/process/p3/bom/batch-export/a/b/download", "", 400, "Invalid batch export download path"},
      {"GET", "/process/a/b/bom/traveler.pdf", "", 400, "Invalid process ID"},
  };
  for (const Case& k : cases) {
    auto r = sendBody(c, k.method, k.path, k.body, k.body.empty() ? "" : "application/json");
    expectPlainAnswer(r, k.status, k.text, k.method + std::string(" ") + k.path);
  }
  // Nothing refused was recorded or started; a body of blanks is no body.
  EXPECT_FALSE(diagHasTag(app, "POST /process/p3/bom/batch-export start"));
  Json started = jsonAnswer(postJSON(c, "/process/p3/bom/batch-export", "  \n "), "blank body", 202);
  EXPECT_EQ(WaitForJob(c, "/process/p3/bom/batch-export/" + started["job_id"].get<std::string>())["status"],
            "completed");
}

}  // namespace
}  // namespace spindrake::testsupport
