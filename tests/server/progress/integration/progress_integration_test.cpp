// The progress road of a running application against the stand-in engine:
// the event stream on its three ways (gRPC events, the engine's HTTP stream
// relayed, polling), its end, and the status endpoint.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_standin/controls.h"
#include "server/progress/progress.h"
#include "support/app_standin.h"
#include "vexoapi/records_session.h"
#include "server/diag_log.h"

namespace spindrake::testsupport {
namespace {

using namespace std::chrono_literals;
using base::Json;

struct Event {
  std::string name;
  std::string data;  // as written
  Json json;
};

// Reads an event stream; `onEvent` sees each event as it arrives and may
// return false to leave (the browser closing the page).
struct StreamResult {
  std::vector<Event> events;
  std::string raw;
  bool ok = false;
};
StreamResult readEvents(const AppWithStandin& app, const std::string& path,
                        const std::function<bool(const Event&)>& onEvent = nullptr) {
  StreamResult out;
  std::string pending;
  auto c = app.Client();
  auto res = c.Get(path, [&](const char* data, size_t len) {
    out.raw.append(data, len);
    pending.append(data, len);
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      std::string block = pending.substr(0, end);
      pending.erase(0, end + 2);
      Event ev;
      std::size_t pos = 0;
      while (pos < block.size()) {
        auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? block.size() : nl + 1;
        if (line.starts_with("event: ")) {
          ev.name = line.substr(7);
        } else if (line.starts_with("data: ")) {
          ev.data = line.substr(6);
        }
      }
      if (ev.name.empty()) {
        continue;  // a comment (heartbeat)
      }
      ev.json = base::ParseJSON(ev.data).value_or(Json());
      out.events.push_back(ev);
      if (onEvent && !onEvent(ev)) {
        return false;
      }
    }
    return true;
  });
  out.ok = static_cast<bool>(res);
  if (res) {
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    // Same-origin pages read the stream; no other site may.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  return out;
}

std::vector<std::string> names(const StreamResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    out.push_back(e.name);
  }
  return out;
}

bool snapshotStored(AppWithStandin& app, const std::string& id) {
  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  if (!store) {
    return false;
  }
  auto snap = (*store)->GetSessionSnapshot(base::Ctx::Background(), id);
  return snap.has_value() && !snap->SnapshotJSON.empty();
}

// Short periods, so that a stream whose browser left is found out quickly.
class ProgressStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::setProgressStreamTimingForTest({.pollInterval = 250ms, .heartbeat = 200ms, .maxLifetime = 60s});
  }
  void TearDown() override { server::setProgressStreamTimingForTest({}); }
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The gRPC way: connected first, then the engine's progress, then complete
// with its keys sorted, the snapshot stored before the event is written.
TEST_F(ProgressStreamTest, GRPCStreamGivesConnectedProgressAndCompleteAfterTheSnapshot) {
  AppWithStandin app({.grpc = true});
  app.engine().sessions().SetProcessingTime(800ms);
  auto id = app.engine().sessions().Create("part.step", "", "");
  ASSERT_TRUE(id) << id.error().message();
  bool storedAtComplete = false;
  auto r = readEvents(app, "/process/" + *id + "/events", [&](const Event& e) {
    if (e.name == "complete") {
      storedAtComplete = snapshotStored(app, *id);
    }
    return true;
  });
  ASSERT_TRUE(r.ok);
  ASSERT_GE(r.events.size(), 3u) << r.raw;
  EXPECT_EQ(r.events.front().name, "connected");
  EXPECT_EQ(r.events.front().data, "{\"process_id\":\"" + *id + "\"}");
  EXPECT_EQ(r.events[1].name, "progress");
  EXPECT_EQ(r.events[1].json["status"], "processing");
  EXPECT_EQ(r.events.back().name, "complete");
  EXPECT_EQ(r.events.back().json["status"], "completed");
  EXPECT_TRUE(storedAtComplete);
  // Keys in alphabetical order, as written.
  const std::string& d = r.events.back().data;
  std::vector<std::size_t> at = {d.find("\"description\""), d.find("\"process_id\""), d.find("\"progress\""),
                                 d.find("\"stage\""), d.find("\"status\"")};
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << d;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << d;
    }
  }
  EXPECT_TRUE(r.raw.starts_with("event: connected\ndata: ")) << r.raw;
}

// What the recent list shows of an upload once its processing is done, and
// before its page is ever opened: the summary of the snapshot the engine
// wrote at completion.
TEST_F(ProgressStreamTest, ACompletedUploadListsItsPartsBeforeItsPageIsOpened) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC" : "HTTP");
    AppWithStandin app({.grpc = grpc});
    auto c = app.Client();
    httplib::MultipartFormDataItems form = {
        {"file", "ISO-10303-21;\nHEADER;\nENDSEC;\nEND-ISO-10303-21;\n", "rect-frame.step", "application/step"}};
    auto up = c.Post("/upload", form);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    const auto at = up->body.find("data-process-id=\"");
    ASSERT_NE(at, std::string::npos) << up->body;
    const std::string id = up->body.substr(at + 17, up->body.find('"', at + 17) - at - 17);
    if (grpc) {
      // The application's own road: the engine's event stream.
      auto r = readEvents(app, "/process/" + id + "/events");
      ASSERT_TRUE(r.ok);
      ASSERT_FALSE(r.events.empty());
      ASSERT_EQ(r.events.back().name, "complete") << r.raw;
    } else {
      // The polled status fragment, until it tells the session is done.
      ASSERT_TRUE(waitUntil(
          [&] {
            auto st = c.Get("/process/" + id + "/status");
            return st && st->status == 200 && st->body.find("data-status=\"completed\"") != std::string::npos;
          },
          10s));
    }

    Json list = getJSONAnswer(c, "/api/recent-sessions");
    ASSERT_EQ(list["sessions"].size(), 1u) << list.dump();
    const Json& row = list["sessions"][0];
    EXPECT_EQ(row["process_id"], id);
    EXPECT_EQ(row["original_filename"], "rect-frame.step");
    EXPECT_EQ(row["solid_count"], 1) << row.dump();
    EXPECT_EQ(row["primary_profile"], "Rectangular") << row.dump();
    EXPECT_EQ(row["status"], "completed");
  }
}

// Engine event words: each ends or continues the browser's stream; the
// engine keeps its stream open after them, so the end is ours.
TEST_F(ProgressStreamTest, EngineEventTypesEndTheStreamAsTheirPhase) {
  AppWithStandin app({.grpc = true});
  struct Case {
    std::string type;
    std::string event;
    std::string status;
    bool persisted;
  } cases[] = {
      {"Complete", "complete", "completed", true}, {" ready ", "complete", "completed", true},
      {"completed", "complete", "completed", true}, {"canceled", "error", "failed", false},
      {"cancelled", "error", "failed", false},     {"FAILED", "error", "failed", false},
      {"error", "error", "failed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = "evt-" + std::to_string(n++);
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    standin::SessionStore::EventScript script;
    script.events = {{{"event_type", "queued"}, {"progress", 0.1}, {"stage", "Queued"}},
                     {{"event_type", c.type}, {"progress", 0.9}, {"stage", "Meshing"}}};
    script.hold_open = true;
    app.engine().sessions().ScriptEvents(id, script);
    auto start = std::chrono::steady_clock::now();
    auto r = readEvents(app, "/process/" + id + "/events");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(names(r), (std::vector<std::string>{"connected", "progress", c.event})) << r.raw;
    if (r.events.size() == 3) {
      EXPECT_EQ(r.events[1].json["status"], "processing");
      EXPECT_EQ(r.events[2].json["status"], c.status);
      EXPECT_EQ(r.events[2].json["stage"], "Meshing");
      EXPECT_EQ(r.events[2].json["description"], "Meshing");
      if (c.event == "error") {
        EXPECT_EQ(r.events[2].json["error"], "Meshing");  // no error text: the stage
      }
    }
    EXPECT_EQ(snapshotStored(app, id), c.persisted);
  }
}

// The polling way (relay refused): statuses in any spelling end the
// stream; a busy status gives a progress event per poll.
TEST_F(ProgressStreamTest, PolledStatusesEndTheStreamInAnySpelling) {
  AppWithStandin app;
  struct Case {
    std::string status;
    std::string event;
    std::string payloadStatus;
  } cases[] = {
      // Any spelling ends the stream; the payload has the engine's word.
      {"Completed", "complete", "Completed"}, {"ready", "complete", "ready"},
      {"completed", "complete", "completed"}, {"canceled", "error", "canceled"},
      {"cancelled", "error", "cancelled"},    {"FAILED", "error", "FAILED"},
      {"error", "error", "error"},
  };
  const std::string id = "fx-poll";
  ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
  const std::string base = "/v1/process/" + id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app.engine().controls().Reset();
    app.engine().controls().AddFault({.method = "GET", .path = base + "/events", .status = 503, .body = "{}"});
    // One failing poll first: it is skipped without telling the browser.
    app.engine().controls().AddFault({.method = "GET", .path = base + "/status", .status = 500, .body = "{}"});
    app.engine().controls().AddFault({.method = "GET",
                                      .path = base + "/status",
                                      .status = 200,
                                      .body = Json{{"process_id", id},
                                                   {"status", c.status},
                                                   {"progress", 0.5},
                                                   {"current_stage", "Meshing"},
                                                   {"stage_description", "Building the mesh"}}
                                                  .dump(),
                                      .count = 1000});
    auto r = readEvents(app, "/process/" + id + "/events");
    ASSERT_EQ(names(r), (std::vector<std::string>{"connected", c.event})) << r.raw;
    EXPECT_EQ(r.events[1].json["status"], c.payloadStatus);
    EXPECT_EQ(r.events[1].json["description"], "Building the mesh");
    if (c.event == "error") {
      EXPECT_EQ(r.events[1].json["error"], "Building the mesh");
    }
    EXPECT_EQ(app.engine().controls().CallCount("GET", base + "/status"), 2);
  }
  EXPECT_TRUE(snapshotStored(app, id));

  // A session still busy: one progress event per successful poll.
  app.engine().controls().Reset();
  app.engine().controls().AddFault({.method = "GET", .path = base + "/events", .status = 503, .body = "{}"});
  app.engine().controls().AddFault(
      {.method = "GET",
       .path = base + "/status",
       .status = 200,
       .body = Json{{"process_id", id}, {"status", "processing"}, {"progress", 0.3}}.dump(),
       .count = 1000});
  int progress = 0;
  auto r = readEvents(app, "/process/" + id + "/events", [&](const Event& e) {
    return !(e.name == "progress" && ++progress == 3);
  });
  EXPECT_EQ(names(r), (std::vector<std::string>{"connected", "progress", "progress", "progress"})) << r.raw;
}

// Without the gRPC road the engine's own stream is relayed, with the
// engine's token and the caller's identity.
TEST_F(ProgressStreamTest, HTTPClientRelaysTheEngineStreamWithItsToken) {
  AppWithStandin app;
  app.engine().sessions().SetProcessingTime(600ms);
  auto id = app.engine().sessions().Create("part.step", "", "");
  ASSERT_TRUE(id);
  auto r = readEvents(app, "/process/" + *id + "/events");
  ASSERT_GE(r.events.size(), 3u) << r.raw;
  EXPECT_EQ(r.events.front().name, "connected");
  EXPECT_EQ(r.events[1].name, "progress");
  EXPECT_EQ(r.events.back().name, "complete");
  // The relay's lines, not a poll's ("Processing complete").
  EXPECT_EQ(r.events.back().json["description"], "complete");
  auto rec = app.engine().controls().LastRequest("GET", "/v1/process/" + *id + "/events");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("Authorization"), std::string("Bearer ") + kAppStandinToken);
  EXPECT_EQ(app.engine().controls().CallCount("GET", "/v1/process/" + *id + "/status"), 0);
}

// Fallbacks to polling: the relay refused with 401, and a gRPC stream the
// engine breaks (recorded, then polled to the end).
TEST_F(ProgressStreamTest, RefusedRelayAndBrokenGRPCStreamFallBackToPolling) {
  {
    AppWithStandin app;
    const std::string id = "fx-relay401";
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    app.engine().controls().AddFault(
        {.method = "GET", .path = "/v1/process/" + id + "/events", .status = 401, .body = "{\"error\":\"no\"}"});
    bool stored = false;
    auto r = readEvents(app, "/process/" + id + "/events", [&](const Event& e) {
      if (e.name == "complete") {
        stored = snapshotStored(app, id);
      }
      return true;
    });
    EXPECT_EQ(names(r), (std::vector<std::string>{"connected", "complete"})) << r.raw;
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].json["description"], "Processing complete");  // the polled status
    EXPECT_TRUE(stored);
  }
  {
    AppWithStandin app({.grpc = true});
    const std::string id = "fx-broken";
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    standin::SessionStore::EventScript script;
    script.events = {{{"event_type", "progress"}, {"progress", 0.2}, {"stage", "Loading"}}};
    script.fail_code = 14;  // UNAVAILABLE
    app.engine().sessions().ScriptEvents(id, script);
    auto r = readEvents(app, "/process/" + id + "/events");
    EXPECT_EQ(names(r), (std::vector<std::string>{"connected", "progress", "complete"})) << r.raw;
    EXPECT_NE(app.server().diagLog().Format().find("process_events:grpc_stream"), std::string::npos);
    EXPECT_TRUE(snapshotStored(app, id));
  }
}

// A browser that leaves frees its stream within a bounded time, also while
// the engine says nothing or is down; a stream also ends at its lifetime.
TEST_F(ProgressStreamTest, StreamWhoseBrowserLeftIsReleased) {
  const auto before = server::openProgressStreamsForTest();
  {
    AppWithStandin app({.grpc = true});
    const std::string id = "fx-silent";
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    standin::SessionStore::EventScript script;
    script.hold_open = true;  // the engine stays silent
    app.engine().sessions().ScriptEvents(id, script);
    auto r = readEvents(app, "/process/" + id + "/events", [](const Event&) { return false; });
    EXPECT_EQ(names(r), std::vector<std::string>{"connected"});
    EXPECT_TRUE(waitUntil([&] { return server::openProgressStreamsForTest() == before; }, 3s));
  }
  {
    AppWithStandin app;
    const std::string id = "fx-down";
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    app.engine().Stop();  // every relay and poll now fails
    auto r = readEvents(app, "/process/" + id + "/events", [](const Event&) { return false; });
    EXPECT_EQ(names(r), std::vector<std::string>{"connected"});
    EXPECT_TRUE(waitUntil([&] { return server::openProgressStreamsForTest() == before; }, 3s));
  }
  {
    server::setProgressStreamTimingForTest({.pollInterval = 250ms, .heartbeat = 200ms, .maxLifetime = 700ms});
    AppWithStandin app({.grpc = true});
    const std::string id = "fx-long";
    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
    standin::SessionStore::EventScript script;
    script.hold_open = true;
    app.engine().sessions().ScriptEvents(id, script);
    auto start = std::chrono::steady_clock::now();
    auto r = readEvents(app, "/process/" + id + "/events");
    EXPECT_TRUE(r.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(names(r), std::vector<std::string>{"connected"});
    EXPECT_NE(r.raw.find(": keepalive\n\n"), std::string::npos) << r.raw;
  }
}

// A stopping server ends its open streams at once, though their browsers
// are still there and the engine has not finished.
TEST_F(ProgressStreamTest, StoppingTheServerEndsOpenStreams) {
  AppWithStandin app({.grpc = true});
  const std::string id = "fx-open";
  ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", id));
  standin::SessionStore::EventScript script;
  script.events = {{{"event_type", "progress"}, {"progress", 0.1}, {"stage", "Meshing"}}};
  script.hold_open = true;
  app.engine().sessions().ScriptEvents(id, script);
  std::atomic<bool> progressed{false};
  std::thread reader([&] {
    readEvents(app, "/process/" + id + "/events", [&](const Event& e) {
      progressed = progressed || e.name == "progress";
      return true;
    });
  });
  ASSERT_TRUE(waitUntil([&] { return progressed.load(); }, 5s));
  auto start = std::chrono::steady_clock::now();
  app.Restart();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  reader.join();
  EXPECT_EQ(server::openProgressStreamsForTest(), 0u);
  // The relaunched server serves (and is running when the fixture stops it).
  auto ping = app.Client().Get("/dev/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// The status endpoint renders the fragment with the flags of its query and
// stores the snapshot of a finished session.
TEST_F(ProgressStreamTest, StatusEndpointKeepsOneShotAndGCodeID) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc);
    AppWithStandin app({.grpc = grpc});
    app.engine().sessions().SetProcessingTime(60s);
    auto busy = app.engine().sessions().Create("part.step", "", "");
    ASSERT_TRUE(busy);
    auto c = app.Client();
    auto res = c.Get("/process/" + *busy + "/status?one_shot=true&gcode_id=g-7");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("data-one-shot=\"true\""), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("data-gcode-id=\"g-7\""), std::string::npos);
    EXPECT_FALSE(snapshotStored(app, *busy));

    ASSERT_TRUE(app.engine().sessions().AddFromFixture("round_tube", "fx-done"));
    res = c.Get("/process/fx-done/status?one_shot=true&gcode_id=g-7");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("hx-get=\"/process/fx-done?one_shot=true&amp;gcode_id=g-7\""), std::string::npos)
        << res->body;
    EXPECT_TRUE(snapshotStored(app, "fx-done"));

    // Later polls of the finished session write nothing and, until the
    // recheck is due, do not even ask the engine for its snapshot; a session
    // changed past the application is stored again once it is.
    auto services = app.server().ensureServices();
    auto store = services->stores.MetaStoreForTest();
    ASSERT_TRUE(store);
    auto stamp = [&] { return (*store)->GetSessionSnapshot(base::Ctx::Background(), "fx-done")->LastAccessedAt; };
    auto snapshotCalls = [&] {
      return grpc ? app.engine().controls().CallCount("POST", "/spindrake.v1.SessionService/GetSessionSnapshot")
                  : app.engine().controls().CallCount("GET", "/v1/process/fx-done/snapshot");
    };
    const std::string first = stamp();
    const int fetched = snapshotCalls();
    auto detail = app.engine().sessions().Detail("fx-done");
    ASSERT_TRUE(detail);
    (*detail)["original_filename"] = "renamed.step";
    ASSERT_TRUE(app.engine().sessions().Update("fx-done", *detail));
    services->sessionStore.SetFinishedSnapshotRecheckForTest(std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) {
      res = c.Get("/process/fx-done/status");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(stamp(), first);
    }
    EXPECT_EQ(snapshotCalls(), fetched);
    services->sessionStore.SetFinishedSnapshotRecheckForTest(std::chrono::seconds(0));
    res = c.Get("/process/fx-done/status");
    ASSERT_TRUE(res);
    EXPECT_NE(stamp(), first);
    EXPECT_EQ(snapshotCalls(), fetched + 1);
    const std::string second = stamp();
    res = c.Get("/process/fx-done/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(stamp(), second);  // fetched again, found unchanged

    res = c.Get("/process/no-such-session/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << res->body;  // the engine's own answer on either road
  }
}

// The development ping: "ok" to GET and HEAD (same origin only); other methods
// are not its business.
TEST(DevPingTest, AnswersOkToGetAndHeadOnly) {
  AppWithStandin app;
  auto c = app.Client();
  auto get = c.Get("/dev/ping");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "ok");
  EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
  auto head = c.Head("/dev/ping");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto post = c.Post("/dev/ping", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
  EXPECT_NE(post->body, "ok");
}

// The session page's view of a busy session: the engine's status over the
// stored detail; the detail alone when the engine cannot say.
TEST(StatusViewBuilderTest, TakesTheEngineStatusOverTheDetail) {
  AppWithStandin app;
  app.engine().sessions().SetProcessingTime(60s);
  auto id = app.engine().sessions().Create("part.step", "", "");
  ASSERT_TRUE(id);
  vexoapi::SessionDetailResponse detail;
  detail.ProcessID = *id;
  detail.Status = "queued";
  detail.Diagnostics = std::vector<std::string>{"from the detail"};
  detail.Units = "Inches";
  detail.Is2DVector = true;
  auto status = app.client()->GetProcessStatus(base::Ctx(), *id);
  auto d = server::buildProcessStatusData("path-id", &detail, status ? &*status : nullptr,
                                          server::StatusQuery{.OneShot = true, .GCodeID = "g"});
  EXPECT_EQ(d.ProcessID, *id);
  EXPECT_EQ(d.Status, "processing");
  EXPECT_FALSE(d.CurrentStage.empty());
  EXPECT_EQ(d.Units, "in");
  EXPECT_EQ(d.Is2DVector, true);
  EXPECT_EQ(d.UpdateAvailable, false);
  EXPECT_EQ(d.Error, "");
  EXPECT_TRUE(d.OneShot);
  EXPECT_EQ(d.GCodeID, "g");
  ASSERT_TRUE(d.Diagnostics);
  EXPECT_FALSE(d.Diagnostics->empty());

  auto unknown = app.client()->GetProcessStatus(base::Ctx(), "unknown-id");
  auto none = server::buildProcessStatusData("unknown-id", nullptr, unknown ? &*unknown : nullptr, server::StatusQuery{});
  EXPECT_EQ(none.ProcessID, "unknown-id");
  EXPECT_EQ(none.Status, "");
  EXPECT_EQ(none.Units, "mm");
  EXPECT_EQ(none.Progress, 0);
  ASSERT_TRUE(none.Diagnostics);
  EXPECT_TRUE(none.Diagnostics->empty());
}

// The status poll of a finished session stores its snapshot; while the
// engine is slow to give one session's snapshot, the requests of another
// session are answered at once, on both roads.
TEST(SnapshotPersistence, ASlowSnapshotHoldsOnlyItsOwnSession) {
  for (bool grpc : {false, true}) {
    const std::string road = grpc ? " (gRPC)" : " (HTTP)";
    AppWithStandin app({.grpc = grpc});
    standin::Fault slow;
    slow.method = grpc ? "POST" : "GET";
    slow.path = grpc ? "/spindrake.v1.SessionService/GetSessionSnapshot" : "/v1/process/fx-rect-tube/snapshot";
    slow.delay = 4s;
    slow.count = 1;
    app.engine().controls().AddFault(slow);

    std::atomic<bool> slowDone{false};
    int slowStatus = 0;
    std::thread held([&] {
      auto c = app.Client();
      auto r = c.Get("/process/fx-rect-tube/status");
      slowStatus = r ? r->status : -1;
      slowDone = true;
    });
    for (int i = 0; i < 1000 && app.engine().controls().CallCount(slow.method, slow.path) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(app.engine().controls().CallCount(slow.method, slow.path), 1) << road;

    auto c = app.Client();
    const httplib::Headers fragment = {{"HX-Request", "true"}};
    for (const char* path : {"/process/fx-round-tube/status", "/process/fx-round-tube"}) {
      const auto start = std::chrono::steady_clock::now();
      auto r = c.Get(path, fragment);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(r) << path << road;
      EXPECT_EQ(r->status, 200) << path << road;
      EXPECT_LT(took, 1500ms) << path << road;
    }
    EXPECT_FALSE(slowDone) << "the slow snapshot still holds its own request" << road;
    held.join();
    EXPECT_EQ(slowStatus, 200) << road;
  }
}

}  // namespace
}  // namespace spindrake::testsupport
