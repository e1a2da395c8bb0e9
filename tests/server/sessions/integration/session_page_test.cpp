// The session page (/process/{id}) and the start page in the running
// application against the stand-in engine. Most cases render small marker
// templates, so that what the handler chose and filled shows plainly; one
// group renders the real page templates.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "server/funcmap.h"
#include "server/sessions/session_view.h"
#include "support/app_standin.h"
#include "engine_standin/grpc_gate.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"
#include "app/session_workflows.h"
#include "server/handlers.h"
#include "server/pages.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// The expected strings in the cases below also spell this id and the URLs built from it out in
// full, so a change here has to be made there as well.
constexpr const char* kPageTube = "fx-round-tube";
constexpr const char* kPageFlat = "fx-flat-part";
// Compared with the whole header value, so the order and spacing of the attributes count.
// Max-Age=0 is what makes a browser drop the cookie at once.
constexpr const char* kExpiredCookie = "vexo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// Each template opens with its own word, so the start of a body tells which template the handler
// chose. The fields follow in a fixed order and spacing that the tests match as literal text; a
// change to a marker breaks those matches.
web::tmpl::Set markerTemplates() {
  std::vector<web::tmpl::Source> sources = {
      {"session.html",
       "SESSION id={{.ProcessID}} solids={{len .Solids}} selected={{.SelectedSolidIndex}} "
       "gcode={{.InitialGCode}}[{{renderedHTML .InitialGCodeHTML}}]"},
      {"status.html", "STATUS id={{.ProcessID}}"},
      {"index.html",
       "INDEX id={{.InitialProcessID}} url={{.InitialProcessURL}} recent={{len .RecentSessions}} "
       "embed=[{{renderedHTML .SessionHTML}}]"},
      {"gcode_result.html",
       "PANEL {{.GCodeID}} lines={{.LineCount}} secs={{printf \"%.2f\" .EstimatedTimeSeconds}} "
       "multi={{.HasMultipleFiles}}"},
  };
  // The callback stands in for the lookup of static asset paths and just puts /static/ in front of
  // the name.
  auto set = web::tmpl::Set::Parse(
      sources, server::buildFuncMap([](std::string_view p) { return "/static/" + std::string(p); }));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a parse error is recorded
  // here and an empty set is returned, which keeps the error result from being dereferenced.
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message());
  return set ? std::move(*set) : web::tmpl::Set{};
}

// htmx sends this header with its requests. With it the session page answers with a bare fragment;
// without it the same address gives the full start page around that fragment.
httplib::Headers htmx() { return {{"HX-Request", "true"}}; }

// A copy of the tube fixture under a new id, changed by `edit`.
template <class Edit>
std::string putTubeVariant(AppWithStandin& app, const std::string& id, Edit edit) {
  // The detail is copied and stored under another id, so the tube fixture itself stays as it was
  // for the other requests of the same test. If the fixture is missing, the failure is recorded
  // and `edit` works on an empty object.
  auto detail = app.engine().sessions().Detail(kPageTube);
  EXPECT_TRUE(detail.has_value());
  Json d = detail.value_or(Json::object());
  // The id is set before `edit` runs, so the edit sees the new id. It has to match the id given to
  // Put, because the markers print the id found in the detail.
  d["process_id"] = id;
  edit(d);
  app.engine().sessions().Put(id, d);
  return id;
}

// A response may carry several Set-Cookie headers, so all of them are looked at. The match is on
// the full value: a cookie with the same name but other attributes does not count.
bool setsCookie(const httplib::Response& res, const std::string& cookie) {
  auto [from, to] = res.headers.equal_range("Set-Cookie");
  return std::any_of(from, to, [&](const auto& h) { return h.second == cookie; });
}

TEST(SessionPage, FragmentOrStatusByTheEngineStatusInAnySpelling) {
  AppWithStandin app;
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  struct Case {
    const char* status;
    bool sessionPage;
  };
  // "Completed" in another letter case and "ready" are finished sessions too:
  // their status fragment would only reload the page again.
  const Case cases[] = {{"", true},           {"completed", true}, {"Completed", true},  {" ready ", true},
                        {"processing", false}, {"queued", false},   {"failed", false}};
  // The counter gives each case its own session, st-0 to st-6, so nothing remembered about one id
  // can answer for the next case.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = putTubeVariant(app, "st-" + std::to_string(n++), [&](Json& d) { d["status"] = c.status; });
    auto res = app.Client().Get("/process/" + id, htmx());
    ASSERT_TRUE(res) << c.status;
    EXPECT_EQ(res->status, 200) << c.status;
    // For the fourth case, " ready " with spaces around it, this is "SESSION id=st-3"; for
    // "processing" it is "STATUS id=st-4". Only the start is compared, since the session marker
    // goes on after the id.
    const std::string want = (c.sessionPage ? "SESSION id=" : "STATUS id=") + id;
    EXPECT_TRUE(res->body.starts_with(want)) << "status '" << c.status << "': " << res->body;
  }
}

TEST(SessionPage, FragmentRelaysEngineErrors) {
  AppWithStandin app;
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  auto res = app.Client().Get("/process/no-such-session", htmx());
  ASSERT_TRUE(res);
  // The engine's refusal must reach the caller as an error status, but not as 500, which would
  // mean the application had turned it into a failure of its own. The full page for an unknown id
  // behaves differently and answers 200.
  EXPECT_GE(res->status, 400);
  EXPECT_NE(res->status, 500);
  EXPECT_FALSE(res->body.starts_with("SESSION"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST(SessionPage, FullPageEmbedsTheSessionOrLoadsItLater) {
  // The same expectations run over HTTP and over gRPC, since the page must not depend on how the
  // application talks to the engine.
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    app.server().pages().replaceTemplatesForTest(markerTemplates());
    putTubeVariant(app, "busy", [](Json& d) { d["status"] = "processing"; });
    // `want` is the beginning of the body. The first case stops after the solid count because the
    // session marker still goes on inside the brackets; the other two include the closing bracket,
    // so the embedded part must be exactly the status marker or nothing.
    struct Case {
      std::string target;
      std::string want;
    };
    const Case cases[] = {
        {"/process/fx-round-tube?solid_id=solid-1",
         "INDEX id=fx-round-tube url=/process/fx-round-tube?solid_id=solid-1 recent=0 embed=[SESSION id=fx-round-tube "
         "solids=1"},
        {"/process/busy", "INDEX id=busy url=/process/busy recent=0 embed=[STATUS id=busy]"},
        // An engine that does not know the id still gives the start page,
        // whose workspace then asks for the fragment.
        {"/process/unknown-id", "INDEX id=unknown-id url=/process/unknown-id recent=0 embed=[]"},
    };
    for (const Case& c : cases) {
      // No htmx header here, so the answer is the start page. Its url field must keep the query
      // string, or a workspace that loads the session later would lose the chosen solid.
      auto res = app.Client().Get(c.target);
      ASSERT_TRUE(res) << c.target;
      EXPECT_EQ(res->status, 200) << c.target;
      EXPECT_TRUE(res->body.starts_with(c.want)) << "grpc=" << grpc << " " << c.target << ": " << res->body;
    }
  }
}

TEST(SessionPage, StaleSignInTokenIsExpired) {
  AppWithStandin app;
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  const httplib::Headers stale = {{"Cookie", "vexo_session=stale-token"}};
  // The start page, a known session and an unknown one: the cookie must be expired on each of
  // them, whatever the page manages to show.
  for (const char* path : {"/", "/process/fx-round-tube", "/process/unknown-id"}) {
    auto res = app.Client().Get(path, stale);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_TRUE(setsCookie(*res, kExpiredCookie)) << path;
    // The counter-check: without a cookie in the request there is nothing to expire, so the header
    // must come from the stale token and not be sent with every page.
    auto anonymous = app.Client().Get(path);
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(setsCookie(*anonymous, kExpiredCookie)) << path;
  }
  // An engine that cannot say whether the caller is signed in counts as no.
  app.engine().controls().AddFault({.method = "GET", .path = "/v1/auth/me", .status = 503, .body = "{}"});
  auto res = app.Client().Get("/process/fx-round-tube", stale);
  ASSERT_TRUE(res);
  EXPECT_TRUE(setsCookie(*res, kExpiredCookie));
}

// Each step resets the engine's call counts first, so an expected 0 or 1 speaks of that one page
// view. The steps build on one application per transport.
TEST(SessionPage, OneShotGeneratesOnceForASinglePartOnly) {
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    app.server().pages().replaceTemplatesForTest(markerTemplates());
    // The second solid is a copy of the first with its own id and name, so the number of parts is
    // what sets this session apart from the tube fixture.
    putTubeVariant(app, "two-parts", [](Json& d) {
      Json second = d["solids"][0];
      second["id"] = "solid-2";
      second["name"] = "Second post";
      d["solids"].push_back(second);
    });
    auto& controls = app.engine().controls();
    // The gRPC path holds no session id, so there the count covers the calls for all sessions.
    // That is why the counts have to be reset between steps: otherwise the tube's program would be
    // counted against two-parts.
    auto generated = [&](const std::string& id) {
      return grpc ? controls.CallCount("POST", "/spindrake.v1.GCodeService/GenerateGCode")
                  : controls.CallCount("POST", "/v1/process/" + id + "/gcode");
    };

    // A one-part session with one_shot makes its program during the page request itself: one
    // generate call, and the result panel already rendered inside the session fragment.
    auto one = app.Client().Get("/process/fx-round-tube?one_shot=true", htmx());
    ASSERT_TRUE(one);
    EXPECT_EQ(generated(kPageTube), 1) << "grpc=" << grpc;
    EXPECT_NE(one->body.find("gcode=true[PANEL "), std::string::npos) << one->body;

    controls.Reset();
    auto two = app.Client().Get("/process/two-parts?one_shot=true", htmx());
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->body.starts_with("SESSION id=two-parts solids=2")) << two->body;
    // With two parts the page is still shown, but one_shot is passed over: the program flag is
    // false and the panel's place stays empty.
    EXPECT_NE(two->body.find("gcode=false[]"), std::string::npos) << two->body;
    EXPECT_EQ(generated("two-parts"), 0);

    // A program named by the query is shown, not made again.
    auto made = app.client()->GenerateGCode(base::Ctx(), kPageTube, false);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // The direct GenerateGCode call above went through the same engine and was counted, so it is
    // cleared before the page view is measured.
    controls.Reset();
    auto given = app.Client().Get("/process/fx-round-tube?one_shot=true&gcode_id=" + made->GCodeID, htmx());
    ASSERT_TRUE(given);
    EXPECT_EQ(generated(kPageTube), 0);
    EXPECT_NE(given->body.find("gcode=true[PANEL " + made->GCodeID + " lines="), std::string::npos) << given->body;

    // The fault names the HTTP path of the program record, which a gRPC call would not go through,
    // so this step runs for HTTP only.
    if (!grpc) {
      // A record without a line count: two lines, each ending with a
      // newline, count as the three pieces the newlines make.
      controls.AddFault({.method = "GET",
                         .path = "/v1/gcode/g-given",
                         .status = 200,
                         .body = R"({"id":"g-given","process_id":"fx-round-tube","gcode":"G0 X0\nG1 X10\n"})",
                         .count = 5});
      // In the raw string the \n are JSON escapes, which become real newlines when the body is
      // parsed. Two newlines give three pieces, and three lines are estimated at 0.15 seconds, as
      // ProgramLineCount below also checks.
      auto counted = app.Client().Get("/process/fx-round-tube?gcode_id=g-given", htmx());
      ASSERT_TRUE(counted);
      EXPECT_NE(counted->body.find("gcode=true[PANEL g-given lines=3 secs=0.15 multi=false]"), std::string::npos)
          << counted->body;
    }

    // Not one-shot: nothing made.
    controls.Reset();
    auto plain = app.Client().Get("/process/fx-round-tube", htmx());
    ASSERT_TRUE(plain);
    EXPECT_EQ(generated(kPageTube), 0);
  }
}

TEST(SessionPage, SampleSheetSizeIsTakenOnceAndAFailedUpdateIsNotRetried) {
  AppWithStandin app;
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  auto& controls = app.engine().controls();
  const std::string packPath = std::string("/v1/process/") + kPageFlat + "/pack";
  auto& facts = app.server().sessions().facts();
  // False both when the session has no facts and when its facts hold no sheet size; either way a
  // later view finds no size to send.
  auto sheetWaiting = [&] {
    auto found = facts.Find(kPageFlat);
    return found && found->sampleSheetSize.has_value();
  };

  // The size goes with the first view; its failed update leaves the page
  // the pack as the engine has it.
  facts.SetSampleSheetSize(kPageFlat, {.stockLength = 609.6, .sheetWidth = 609.6});
  // The engine refuses the pack update with 500. The page must still come back with 200, because
  // the sheet size is an extra and not a condition for showing the session.
  controls.AddFault({.method = "PUT", .path = packPath, .status = 500, .body = R"({"error":"busy"})"});
  auto failed = app.Client().Get(std::string("/process/") + kPageFlat, htmx());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  // The size must be gone although the update failed. If it stayed, each further view would send
  // the same update again.
  EXPECT_FALSE(sheetWaiting());
  // The engine records a request even when a fault answers it, so the body that was sent can still
  // be examined.
  auto sent = controls.LastRequest("PUT", packPath);
  ASSERT_TRUE(sent.has_value());
  auto body = base::ParseJSON(sent->body);
  ASSERT_TRUE(body.has_value()) << sent->body;
  // The stock length travels under the name stock_tube_length, even for a flat part. The default
  // of 0.0 makes a missing key fail the comparison instead of throwing.
  EXPECT_DOUBLE_EQ(body->value("stock_tube_length", 0.0), 609.6);
  EXPECT_DOUBLE_EQ(body->value("sheet_width", 0.0), 609.6);

  // Clears the counts of the first view, so that the numbers below belong to the second one alone.
  controls.Reset();
  auto again = app.Client().Get(std::string("/process/") + kPageFlat, htmx());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The second view sends no update but reads the pack once, which shows that the page still asks
  // the engine for it.
  EXPECT_EQ(controls.CallCount("PUT", packPath), 0);
  EXPECT_EQ(controls.CallCount("GET", packPath), 1);
}

TEST(SessionPage, FlagSampleSetsItsSheetOnTheFirstViewOnly) {
  AppWithStandin app({.examplesDir = SPINDRAKE_EXAMPLES_DIR});
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  auto started = app.Client().Post("/upload-sample?sample=canada-flag-3x6ft.dxf", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(started->body.starts_with("STATUS id=")) << started->body;
  // The status marker ends with the id and prints nothing after it, so the rest of the body is the
  // id. Text added to the end of that marker would end up in the addresses below.
  const std::string id = started->body.substr(std::string("STATUS id=").size());
  const std::string packPath = "/v1/process/" + id + "/pack";
  for (int view = 0; view < 2; ++view) {
    auto res = app.Client().Get("/process/" + id, htmx());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  auto& controls = app.engine().controls();
  // Counted over the upload and both views together, as nothing is reset in between: the sheet
  // size may be sent once in all.
  EXPECT_EQ(controls.CallCount("PUT", packPath), 1);
  auto sent = controls.LastRequest("PUT", packPath);
  ASSERT_TRUE(sent.has_value());
  auto body = base::ParseJSON(sent->body);
  ASSERT_TRUE(body.has_value()) << sent->body;
  EXPECT_DOUBLE_EQ(body->value("stock_tube_length", 0.0), 609.6);
  EXPECT_DOUBLE_EQ(body->value("sheet_width", 0.0), 609.6);
}

// Opening a page records the session; its row must still name the stored
// upload (not the engine's own id for the model), or deleting the session
// leaves the upload's folder behind.
TEST(SessionPage, DeletingAnOpenedSampleLeavesNothingOnDisk) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC" : "HTTP");
    AppWithStandin app({.grpc = grpc, .examplesDir = SPINDRAKE_EXAMPLES_DIR});
    app.server().pages().replaceTemplatesForTest(markerTemplates());
    auto started =
        app.Client().Post("/upload-sample?sample=canada-flag-3x6ft.dxf", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    const std::string id = started->body.substr(std::string("STATUS id=").size());
    auto store = metaStoreOf(app.server());
    ASSERT_TRUE(store);
    auto before = store->GetSessionSnapshot(base::Ctx::Background(), id);
    ASSERT_TRUE(before);
    // Taken before the page is opened, so it is the id under which the upload was stored. The
    // record must still hold the same id after the view.
    const std::string fileID = before->FileID;
    auto bundles = store->BundlesDir();
    ASSERT_TRUE(bundles);
    ASSERT_FALSE(fileID.empty());
    // Makes sure the folder exists to begin with; otherwise its absence after the delete would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(*bundles) / fileID));

    auto page = app.Client().Get("/process/" + id, htmx());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    auto opened = store->GetSessionSnapshot(base::Ctx::Background(), id);
    ASSERT_TRUE(opened);
    // The delete finds the upload's folder through this id. Had the view replaced it with the
    // engine's id, the folder checked below would remain.
    EXPECT_EQ(opened->FileID, fileID);

    auto del = app.Client().Delete("/api/sessions/" + id);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << del->body;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*bundles) / fileID));
    EXPECT_FALSE(store->GetSessionSnapshot(base::Ctx::Background(), id));
  }
}

TEST(SessionPage, OpenedSessionsListOnTheStartPage) {
  AppWithStandin app;
  app.server().pages().replaceTemplatesForTest(markerTemplates());
  auto before = app.Client().Get("/");
  ASSERT_TRUE(before);
  // No session is named on the plain start page, so id and url are empty. The space after the
  // count closes the number, so that 0 or 2 cannot match the start of a longer one.
  EXPECT_TRUE(before->body.starts_with("INDEX id= url= recent=0 ")) << before->body;
  // Fetching the fragment is enough to record a session as opened; the full page is not needed for
  // it.
  for (const char* id : {kPageTube, kPageFlat}) {
    auto res = app.Client().Get(std::string("/process/") + id, htmx());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto after = app.Client().Get("/");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.starts_with("INDEX id= url= recent=2 ")) << after->body;
  // The full session page lists none: its workspace is the session.
  auto page = app.Client().Get(std::string("/process/") + kPageTube);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(" recent=0 "), std::string::npos) << page->body;
}

// ---- The view model itself.

vexoapi::SessionDetailResponse offlineDetail() {
  // No process id: nothing is asked of the engine for pack, program or
  // metadata, so the table below sees the view model's own rules.
  vexoapi::SessionDetailResponse d;
  d.Settings = Json::object();
  return d;
}

// The dead zone and the minimum stock length are kept or dropped together: both stay when either
// one is set. The grip length stands alone, so 0/60/0 keeps the grip and drops the other two.
TEST(SessionView, ChuckKeysAreDroppedOnlyWhenUnset) {
  AppWithStandin app;
  struct Case {
    double deadZone, grip, minStock;
    bool keepDeadZoneAndMinStock, keepGrip;
  };
  const Case cases[] = {
      {0, 0, 0, false, false},
      {0, 80, 25, true, true},
      {40, 0, 0, true, false},
      {0, 60, 0, false, true},
  };
  for (const Case& c : cases) {
    auto d = offlineDetail();
    d.ChuckJawDeadZoneMm = c.deadZone;
    d.MinChuckGripLengthMm = c.grip;
    d.MinRequiredStockLengthMm = c.minStock;
    Json view =
        app.server().handlers().sessionView.buildSessionData(app::Caller{}, d, server::SessionViewQuery{});
    const std::string label = std::to_string(c.deadZone) + "/" + std::to_string(c.grip) + "/" + std::to_string(c.minStock);
    EXPECT_EQ(view.contains("ChuckJawDeadZoneMm"), c.keepDeadZoneAndMinStock) << label;
    EXPECT_EQ(view.contains("MinRequiredStockLengthMm"), c.keepDeadZoneAndMinStock) << label;
    EXPECT_EQ(view.contains("MinChuckGripLengthMm"), c.keepGrip) << label;
    // For 40/0/0 the minimum stock length is 0 and is still in the view, because the dead zone is
    // set. The key must then carry that 0 and not be left out.
    if (c.keepDeadZoneAndMinStock) {
      EXPECT_DOUBLE_EQ(view["MinRequiredStockLengthMm"].get<double>(), c.minStock) << label;
    }
  }
}

// The candidate cut presets the engine keeps in a session's settings stay
// out of the page (they were most of its bytes); the other settings stay.
TEST(SessionView, SettingsWithoutTheCandidateCutPresets) {
  AppWithStandin app;
  auto d = offlineDetail();
  d.Settings = Json{{"material", "Mild Steel"},
                    {"cut_presets", Json::array({Json{{"id", "P1"}, {"name", "Mild 3 mm"}}})},
                    {"cut_preset_name", "Mild 3 mm"}};
  Json view =
      app.server().handlers().sessionView.buildSessionData(app::Caller{}, d, server::SessionViewQuery{});
  // The whole object is compared, so a setting lost or added by the filter fails here as well as a
  // preset list that slipped through.
  EXPECT_EQ(view["Settings"], (Json{{"material", "Mild Steel"}, {"cut_preset_name", "Mild 3 mm"}}));
  EXPECT_TRUE(d.Settings.contains("cut_presets")) << "the session's own settings are not changed";
}

TEST(SessionView, SelectedSolidAndSessionsWithoutSolids) {
  AppWithStandin app;
  auto fetched = app.client()->GetProcessDetail(base::Ctx(), kPageTube);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  vexoapi::SessionDetailResponse d = *fetched;
  // With the id cleared, the view model works from this detail alone and does not ask the engine
  // for pack, program or metadata, as in offlineDetail.
  d.ProcessID.clear();
  // A copy and not a reference: push_back below may move the vector's storage, and the changes
  // must not touch the first solid.
  vexoapi::SolidDetail second = d.Solids->front();
  second.ID = "solid-2";
  second.Name = "Second";
  // Only the second solid gets an overlay, so ActiveSolidHasOverlay shows whether it was worked
  // out from the chosen solid or from the session as a whole.
  second.Features->front().TubeWrapOverlayID = "overlay-1";
  d.Solids->push_back(second);

  struct Case {
    std::optional<std::string> solidID;
    std::int64_t index;
    bool overlay;
  };
  // No id, an unknown id and an empty id all fall back to the first solid at index 0; they are not
  // errors. "solid-2" is the one case that moves the selection, and with it the overlay flag and
  // the features.
  const Case cases[] = {{std::nullopt, 0, false}, {"solid-2", 1, true}, {"no-such-solid", 0, false}, {"", 0, false}};
  for (const Case& c : cases) {
    Json view = app.server().handlers().sessionView.buildSessionData(app::Caller{}, d,
                                                                     server::SessionViewQuery{.SolidID = c.solidID});
    EXPECT_EQ(view["SelectedSolidIndex"], c.index) << c.solidID.value_or("(none)");
    EXPECT_EQ(view["ActiveSolid"]["id"], c.index == 1 ? "solid-2" : "solid-1");
    EXPECT_EQ(view["ActiveSolidHasOverlay"], c.overlay);
    EXPECT_TRUE(view["Stock"].is_object());
    EXPECT_EQ(view["Features"].size(), d.Solids->at(static_cast<std::size_t>(c.index)).Features->size());
  }

  // Top-level keys named as the templates read them.
  Json view =
      app.server().handlers().sessionView.buildSessionData(app::Caller{}, d, server::SessionViewQuery{});
  // Templates look fields up by name, so a renamed key would not be caught by the compiler. This
  // list checks presence alone; the values are checked elsewhere or not at all.
  for (const char* key : {"ProcessID", "FileID", "Solids", "ActiveSolid", "ActiveSolidHasOverlay", "Stock", "Features",
                          "CutPreview", "SelectedSolidIndex", "Pack", "Settings", "SessionMetadata", "OneShot",
                          "InitialGCode", "InitialGCodeHTML", "DevMode", "Machines", "CurrentMachineID",
                          "CurrentMachineName", "AvailableSettings", "UserPreferences", "Preferences",
                          "UserPreferencesJSON", "RollerKeepOutZonesMm", "CollisionWarnings", "Is2DVector",
                          "NeedsThicknessPrompt", "Units", "UpdateAvailable"}) {
    EXPECT_TRUE(view.contains(key)) << key;
  }
  EXPECT_EQ(view["Solids"][0]["stock"].is_object(), true);
  EXPECT_TRUE(view["AvailableSettings"].is_object());
  // The same preferences are offered under two names, and the two must not drift apart.
  EXPECT_EQ(view["UserPreferences"], view["Preferences"]);

  // A session without solids, asked for one by id. The active solid is null, but stock stays an
  // object and the lists stay arrays, so a template that takes their length or reads a field still
  // has something to work on.
  vexoapi::SessionDetailResponse empty = offlineDetail();
  Json none = app.server().handlers().sessionView.buildSessionData(app::Caller{}, empty,
                                                                   server::SessionViewQuery{.SolidID = "x"});
  EXPECT_TRUE(none["ActiveSolid"].is_null());
  EXPECT_EQ(none["Stock"], Json::object());
  EXPECT_EQ(none["SelectedSolidIndex"], 0);
  EXPECT_EQ(none["Features"], Json::array());
  EXPECT_EQ(none["Solids"], Json::array());
}

TEST(SessionView, CurrentMachineAndUnits) {
  vexoapi::MachineConfig imperial;
  // The inch unit sits among the machine's advanced values. The metric machine has no such entry,
  // so its "mm" below comes from the default.
  imperial.ID = "mach_in";
  imperial.Name = "Imperial table";
  imperial.Advanced = std::map<std::string, Json>{{"units", "inch"}};
  vexoapi::MachineConfig metric;
  metric.ID = "mach_mm";
  metric.Name = "Metric table";
  // The default machine is deliberately second in the list, so taking the first entry instead of
  // the default gives a wrong name below.
  vexoapi::MachineListResponse listed{.Machines = std::vector{metric, imperial}, .DefaultMachineID = "mach_in"};
  vexoapi::MachineListResponse noDefault{.Machines = std::vector{metric}, .DefaultMachineID = ""};

  vexoapi::SessionDetailResponse d;
  // The pair is machine id and name. Without a list the id is a fixed fallback and the name is
  // empty. With a list that has no default, the id stays empty while the first machine lends its
  // name.
  EXPECT_EQ(server::currentMachineOf(d, nullptr), std::make_pair(std::string("mach_simcnc_default"), std::string()));
  EXPECT_EQ(server::currentMachineOf(d, &noDefault), std::make_pair(std::string(), std::string("Metric table")));
  EXPECT_EQ(server::currentMachineOf(d, &listed), std::make_pair(std::string("mach_in"), std::string("Imperial table")));
  // The session's own machine id wins over the list's default, and a name held by the session wins
  // over the name in the list.
  d.MachineID = "mach_mm";
  EXPECT_EQ(server::currentMachineOf(d, &listed).second, "Metric table");
  d.MachineName = "Named by the session";
  EXPECT_EQ(server::currentMachineOf(d, &listed).second, "Named by the session");

  struct Case {
    std::string units;
    Json settings;
    std::string machine;
    std::string want;
  };
  // The order of choice is the session's units, then its settings, then the machine, then "mm". In
  // the second row "unit" beats both "units" and the inch machine; the last row has an unknown
  // machine and ends at the default.
  const std::vector<Case> cases = {
      {"inches", Json::object(), "mach_mm", "in"},
      {"", Json{{"unit", "mm"}, {"units", "in"}}, "mach_in", "mm"},
      {"", Json{{"units", "imperial"}}, "mach_mm", "in"},
      {"", Json::object(), "mach_in", "in"},
      {"", Json::object(), "mach_mm", "mm"},
      {"", Json::object(), "unknown", "mm"},
  };
  for (const Case& c : cases) {
    vexoapi::SessionDetailResponse s;
    s.Units = c.units;
    s.Settings = c.settings;
    // Spellings are brought to two answers, "in" and "mm": "inches", "imperial" and the machine's
    // "inch" all come out as "in".
    EXPECT_EQ(server::sessionUnitsOf(s, &listed, c.machine), c.want) << c.units << " " << c.settings.dump();
  }
}

TEST(SessionView, PartLabelsAskedByTheFirstSpellingHoldingABoolean) {
  // The spellings are tried in the order snake case, lower camel, upper camel, and the first one
  // with a boolean decides, even when it is false. A value of another type, such as "yes" or 1, is
  // passed over, so the row with "yes" is decided by the last spelling.
  const std::pair<Json, bool> cases[] = {
      {Json::object(), false},
      {Json::array(), false},
      {{{"auto_scribe_part_labels", true}}, true},
      {{{"autoScribePartLabels", true}}, true},
      {{{"AutoScribePartLabels", true}}, true},
      {{{"auto_scribe_part_labels", false}, {"autoScribePartLabels", true}}, false},
      {{{"autoScribePartLabels", false}, {"AutoScribePartLabels", true}}, false},
      {{{"auto_scribe_part_labels", "yes"}, {"AutoScribePartLabels", true}}, true},
      {{{"auto_scribe_part_labels", 1}}, false},
  };
  for (const auto& [settings, want] : cases) {
    EXPECT_EQ(app::settingsAskForPartLabels(settings), want) << settings.dump();
  }
}

TEST(SessionView, ProgramLineCount) {
  // An empty program has 0 lines; otherwise the count is the number of newlines plus one. So
  // "G0\n" gives 2, as the empty piece after the last newline counts too, and "G0\n\nG1\n" gives
  // 4.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0}, {"G0", 1}, {"G0\n", 2}, {"G0\nG1\n", 3}, {"G0\nG1", 2}, {"\n", 2}, {"G0\n\nG1\n", 4}};
  for (const auto& [program, lines] : cases) {
    EXPECT_EQ(app::countProgramLines(program), lines) << base::Quote(program);
  }
  // A flat 0.05 seconds for each line: 3 lines give 0.15.
  EXPECT_DOUBLE_EQ(app::estimatedProgramSeconds(3), 0.15);
}

// ---- The real page templates.

TEST(SessionPageTemplates, RenderTheSessionAndTheStartPage) {
  // The marker templates are not installed here, so these requests go through the real ones. A
  // session without solids is among them because the templates then meet a null active solid and
  // empty lists.
  AppWithStandin app;
  putTubeVariant(app, "no-solids", [](Json& d) { d["solids"] = Json::array(); });
  for (const char* id : {kPageTube, kPageFlat, "no-solids"}) {
    auto fragment = app.Client().Get(std::string("/process/") + id, htmx());
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->status, 200) << id << ": " << fragment->body;
    EXPECT_NE(fragment->body.find(std::string("data-process-id=\"") + id + "\""), std::string::npos) << id;

    auto page = app.Client().Get(std::string("/process/") + id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << id;
    EXPECT_NE(page->body.find("<!DOCTYPE html>"), std::string::npos);
    // Embedded, so the workspace does not fetch it again.
    EXPECT_EQ(page->body.find("hx-get=\"/process/"), std::string::npos) << id;
    EXPECT_NE(page->body.find(std::string("data-process-id=\"") + id + "\""), std::string::npos) << id;
  }
  auto unknown = app.Client().Get("/process/unknown-id?one_shot=true");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  // The session could not be embedded, so the workspace must carry the address to load it from,
  // with its query; without the query the later request would no longer be one-shot.
  EXPECT_NE(unknown->body.find("hx-get=\"/process/unknown-id?one_shot=true\""), std::string::npos) << unknown->body;

  auto home = app.Client().Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
}

// The page is kept between views; whatever it shows that changes, in the
// engine or in our own stores, shows on the next view.
TEST(SessionPageTemplates, AKeptPageFollowsEveryChangeOfWhatItShows) {
  AppWithStandin app;
  const std::string id = kPageTube;
  // The fragment, then the full page that embeds it.
  auto view = [&] {
    auto fragment = app.Client().Get("/process/" + id, htmx());
    auto full = app.Client().Get("/process/" + id);
    EXPECT_TRUE(fragment && fragment->status == 200 && full && full->status == 200);
    if (!fragment || !full) {
      // The lambda returns a string, so it cannot use ASSERT. An empty result lets the searches in
      // the loop below fail instead of dereferencing a missing response.
      return std::string();
    }
    EXPECT_NE(full->body.find(fragment->body), std::string::npos);
    return fragment->body + full->body;
  };
  const std::string first = view();
  // Two views with no change between them must be identical; anything that differs per request
  // would make the comparisons below meaningless.
  EXPECT_EQ(view(), first);

  // This client talks to the engine directly, past the application, so the application gets no
  // notice of a change made through it and has to find it out on the next view.
  httplib::Client engine(app.engine().BaseURL());
  engine.set_bearer_token_auth(kAppStandinToken);
  // `shows` is text that must be missing from the very first page and present right after `make`
  // has run.
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string shows;
  };
  const Change changes[] = {
      {"engine detail",
       [&] {
         auto d = app.engine().sessions().Detail(id);
         ASSERT_TRUE(d);
         (*d)["solids"][0]["name"] = "Renamed-Solid-4711";
         app.engine().sessions().Put(id, *d);
       },
       "Renamed-Solid-4711"},
      {"pack",
       [&] {
         // Sent straight to the engine, while the later pack change goes through the application's
         // own route. Both ways must reach the page, so they use different spacings, 7.25 and 3.5.
         auto r = engine.Put("/v1/process/" + id + "/pack", R"({"part_spacing": 7.25})", "application/json");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
       },
       "data-part-spacing=\"7.25\""},
      {"preferences",
       [&] {
         auto r = app.Client().Put("/api/preferences", R"({"material":"Pref-Material-99"})", "application/json");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
       },
       "Pref-Material-99"},
      {"metadata",
       [&] {
         auto r = app.Client().Put("/process/" + id + "/metadata", R"({"customer-id":"Cust-31337"})",
                                   "application/json");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
       },
       "Cust-31337"},
      {"pack through the application",
       [&] {
         auto r = app.Client().Put("/process/" + id + "/pack", "part_spacing=3.5",
                                   "application/x-www-form-urlencoded");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
       },
       "data-part-spacing=\"3.5\""},
      {"machines",
       [&] {
         vexoapi::MachineCreateRequest req;
         req.Name = "Shop-Machine-2718";
         auto m = app.shopConfig()->CreateMachine(req);
         ASSERT_TRUE(m) << m.error().message();
       },
       "Shop-Machine-2718"},
  };
  // The changes pile up in one session, so a later page holds the earlier ones as well. Absence is
  // therefore checked against the first page and not the previous one.
  for (const Change& c : changes) {
    EXPECT_EQ(first.find(c.shows), std::string::npos) << c.what;
    c.make();
    // Viewed at once after the change, with no waiting, so a kept page that merely expires after a
    // time would not pass.
    const std::string page = view();
    EXPECT_NE(page.find(c.shows), std::string::npos) << c.what;
    EXPECT_EQ(view(), page) << c.what;
  }
}

// A page shown again asks the engine for what can change behind it (the
// detail and the pack) and no more; the catalogue and the sign-in state,
// which carry no version, at most once a second.
TEST(SessionPageTemplates, AViewAsksTheEngineForTheDetailAndThePackOnly) {
  for (const bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC" : "HTTP");
    AppWithStandin app(AppStandinOptions{.grpc = grpc});
    const std::string id = kPageTube;
    const std::string method = grpc ? standin::kGRPCMethod : "GET";
    const std::string detailPath = grpc ? "/spindrake.v1.SessionService/GetSessionDetail" : "/v1/process/" + id;
    const std::string packPath = grpc ? "/spindrake.v1.PackService/GetPack" : "/v1/process/" + id + "/pack";
    auto count = [&](const std::string& m, const std::string& path) {
      return app.engine().controls().CallCount(m, path);
    };
    auto first = app.Client().Get("/process/" + id);
    ASSERT_TRUE(first && first->status == 200);
    // The first view may fill caches, so its calls are taken as the starting point and only the
    // differences are judged.
    const int details = count(method, detailPath);
    const int packs = count(method, packPath);
    const int catalogues = count("GET", "/v1/process/settings");
    const int signIns = count("GET", "/v1/auth/me");
    constexpr int kViews = 6;
    for (int i = 0; i < kViews; ++i) {
      auto again = app.Client().Get("/process/" + id);
      ASSERT_TRUE(again && again->status == 200);
      EXPECT_EQ(again->body, first->body);
    }
    // Exactly one detail call and one pack call per view, six of each. Fewer would mean that a
    // change in the engine could be missed, more that a view asks twice.
    EXPECT_EQ(count(method, detailPath) - details, kViews);
    EXPECT_EQ(count(method, packPath) - packs, kViews);
    // Less than, not zero: these answers are kept for a limited time, so a slow run may ask for
    // them again within the loop, but not on each of the six views.
    EXPECT_LT(count("GET", "/v1/process/settings") - catalogues, kViews);
    EXPECT_LT(count("GET", "/v1/auth/me") - signIns, kViews);
  }
}

}  // namespace
}  // namespace spindrake::testsupport
