/*
 * Pins down how the progress code turns the engine's news into browser events, without a server or
 * an engine. An event of the engine's stream and a polled status record both become a BrowserEvent
 * with a name and a JSON payload. They differ in the reported status: an event's type is replaced
 * by processing, completed or failed, while a polled word is passed on as given. The last test
 * covers the text written to the browser.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/progress/progress.h"
#include "vexoapi/records_process.h"

namespace spindrake::server {
namespace {

using base::Json;

vexoapi::ProcessStatusResponse statusOf(std::string id, std::string word, double progress = 0, std::string stage = {},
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

TEST(ProgressEventsTest, EngineEventTypesMapToBrowserEvents) {
  // Blanks around the type and its letter case do not count, so " Complete " gives the event
  // complete with status completed. Cancelling is reported as a failure, and queued as progress.
  struct Case {
    std::string type;
    std::string event;
    std::string status;
  } cases[] = {
      {"progress", "progress", "processing"}, {"queued", "progress", "processing"},
      {" Complete ", "complete", "completed"}, {"completed", "complete", "completed"},
      {"READY", "complete", "completed"},      {"error", "error", "failed"},
      {"failed", "error", "failed"},           {"canceled", "error", "failed"},
      {"Cancelled", "error", "failed"},        {"", "progress", "processing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    BrowserEvent ev = browserEventFromEngineEvent("p1", c.type, 0.5, "meshing", std::nullopt);
    EXPECT_EQ(ev.name, c.event);
    EXPECT_EQ(ev.payload["status"], c.status);
    EXPECT_EQ(ev.payload["process_id"], "p1");
    EXPECT_EQ(ev.payload["description"], "meshing");
    // Of these events, only progress lets the stream go on.
    EXPECT_EQ(ev.terminal(), c.event != "progress");
  }
}

TEST(ProgressEventsTest, ErrorTextOfEngineEvents) {
  // A failure without error text carries its stage; blank text counts as none.
  EXPECT_EQ(browserEventFromEngineEvent("p", "error", 0, "meshing", std::nullopt).payload["error"], "meshing");
  EXPECT_EQ(browserEventFromEngineEvent("p", "error", 0, "meshing", "  ").payload["error"], "meshing");
  EXPECT_EQ(browserEventFromEngineEvent("p", "error", 0, "meshing", "boom").payload["error"], "boom");
  // With neither error text nor a stage, the key is left out, not written empty.
  EXPECT_FALSE(browserEventFromEngineEvent("p", "error", 0, "", std::nullopt).payload.contains("error"));
  EXPECT_FALSE(browserEventFromEngineEvent("p", "progress", 0, "meshing", std::nullopt).payload.contains("error"));
  // Error text that does come with a progress event is kept.
  EXPECT_EQ(browserEventFromEngineEvent("p", "progress", 0, "meshing", "odd").payload["error"], "odd");
}

TEST(ProgressEventsTest, PolledStatusesMapToBrowserEvents) {
  struct Case {
    std::string status;
    std::string event;
    std::string payloadStatus;
  } cases[] = {
      // The word decides in any case (one spelling must not spin for ever);
      // the payload reports it as the engine gave it.
      {"completed", "complete", "completed"}, {"ready", "complete", "ready"},
      {"Completed", "complete", "Completed"}, {"failed", "error", "failed"},
      {"error", "error", "error"},            {"cancelled", "error", "cancelled"},
      {"canceled", "error", "canceled"},      {"processing", "progress", "processing"},
      {"Queued", "progress", "Queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // 0.25 is exact in binary, so the payload can be compared for equality below.
    vexoapi::ProcessStatusResponse st = statusOf("p9", c.status, 0.25, "stage", "desc");
    BrowserEvent ev = browserEventFromStatus(st);
    EXPECT_EQ(ev.name, c.event);
    EXPECT_EQ(ev.payload["status"], c.payloadStatus);
    EXPECT_EQ(ev.payload["process_id"], "p9");
    EXPECT_EQ(ev.payload["stage"], "stage");
    EXPECT_EQ(ev.payload["description"], "desc");
    EXPECT_EQ(ev.payload["progress"], 0.25);
  }
  // A polled failure without error text falls back to its description, where a streamed one falls
  // back to its stage. An Error that is set but empty counts as none.
  vexoapi::ProcessStatusResponse failed = statusOf("p", "failed", 0, "", "desc");
  EXPECT_EQ(browserEventFromStatus(failed).payload["error"], "desc");
  failed.Error = "";
  EXPECT_EQ(browserEventFromStatus(failed).payload["error"], "desc");
  failed.Error = "why";
  EXPECT_EQ(browserEventFromStatus(failed).payload["error"], "why");
  // A busy session has a description too, but it must not turn up as error text.
  vexoapi::ProcessStatusResponse busy = statusOf("p", "processing", 0, "", "desc");
  EXPECT_FALSE(browserEventFromStatus(busy).payload.contains("error"));
}

TEST(ProgressEventsTest, EventTextHasSortedKeysAndEscapesMarkup) {
  BrowserEvent ev = browserEventFromEngineEvent("<p>", "error", 0.5, "s&t", "x");
  EXPECT_EQ(formatServerSentEvent(ev.name, ev.payload),
            "event: error\ndata: {\"description\":\"s\\u0026t\",\"error\":\"x\",\"process_id\":\"\\u003cp\\u003e\","
            "\"progress\":0.5,\"stage\":\"s\\u0026t\",\"status\":\"failed\"}\n\n");
}

}  // namespace
}  // namespace spindrake::server
