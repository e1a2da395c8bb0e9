/*
 * Pins down how a method and a path lead to a handler name, a row number and a body limit. One
 * shared table of cases is run three ways: through matchRoute for the expected handler, against
 * routeTable to prove that each row is reached, and through pickRoute on reordered tables to prove
 * that specificity decides and not position. The pattern tests below show the matching and ranking
 * this rests on. The remaining tests cover path cleaning and the guest session id with its cookie.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace spindrake::server {
namespace {

// One request and the handler name it must reach. The cases serve several tests, so a new row in
// the route table needs an entry here or the coverage test fails.
struct RouteCase {
  const char* method;
  const char* path;
  const char* handler;  // "" for the 404 answer
};

// Every row with each method it takes, plus the traps of overlapping patterns.
const RouteCase kRouteCases[] = {
    {"GET", "/", "handleIndex"},
    {"POST", "/", "handleIndex"},
    {"DELETE", "/", "handleIndex"},
    {"OPTIONS", "/", "handleIndex"},
    {"GET", "/dev/live-reload", "handleLiveReload"},
    {"HEAD", "/dev/live-reload", ""},
    {"POST", "/dev/live-reload", ""},
    {"GET", "/overview-window", "handleOverviewWindow"},
    {"HEAD", "/overview-window", "handleOverviewWindow"},
    {"GET", "/gcode-window", "handleGCodeWindow"},
    {"GET", "/dialogs/machines", "handleDialog"},
    {"HEAD", "/dialogs/preferences", "handleDialog"},
    {"POST", "/dialogs/machines", ""},
    {"GET", "/dev/ping", "handlePing"},
    {"HEAD", "/dev/ping", "handlePing"},
    {"GET", "/metrics", "handleMetrics"},
    {"HEAD", "/metrics", "handleMetrics"},
    {"get", "/metrics", ""},
    {"POST", "/metrics", ""},
    {"POST", "/upload", "handleUpload"},
    {"GET", "/upload", ""},
    {"POST", "/upload-sample", "handleUploadSample"},
    {"GET", "/cad/abc", "handleCADFile"},
    {"HEAD", "/cad/abc", "handleCADFile"},
    {"GET", "/process/abc/cad", "handleCADFile"},
    {"GET", "/process/abc/status", "handleProcessStatus"},
    {"GET", "/process/abc/events", "handleProcessEvents"},
    {"PUT", "/process/abc/profile", "handleUpdateProfile"},
    {"PUT", "/process/abc/features/batch", "handleBatchUpdateFeatures"},
    {"POST", "/process/abc/features/batch", "handleBatchUpdateFeatures"},
    {"PUT", "/process/abc/feature/batch", "handleBatchUpdateFeatures"},
    {"PUT", "/process/abc/feature/f1", "handleUpdateFeature"},
    {"POST", "/process/abc/feature/f1", ""},
    {"PUT", "/process/abc/bend/b1", "handleUpdateBend"},
    {"POST", "/process/abc/bend/b1", "handleUpdateBend"},
    {"PUT", "/process/abc/bend-mode", "handleUpdateBendMode"},
    {"PUT", "/api/process/abc/bend-mode", "handleUpdateBendMode"},
    {"GET", "/process/abc/lra-card", "handleLRACard"},
    {"GET", "/api/process/abc/lra-card", "handleLRACard"},
    {"GET", "/api/bender-dies", "handleListBenderDies"},
    {"POST", "/api/bender-dies", "handleCreateBenderDie"},
    {"PUT", "/api/bender-dies/d1", "handleUpdateBenderDie"},
    {"DELETE", "/api/bender-dies/d1", "handleDeleteBenderDie"},
    {"POST", "/process/abc/scale", "handleScalePart"},
    {"POST", "/api/process/abc/scale", "handleScalePart"},
    {"POST", "/process/abc/tube-wrap", "handleTubeWrap"},
    {"POST", "/api/process/abc/tube-wrap", "handleTubeWrap"},
    {"POST", "/process/abc/wrap-overlay", "handleApplyTubeOverlay"},
    {"DELETE", "/process/abc/wrap-overlay", "handleClearTubeOverlay"},
    {"DELETE", "/api/process/abc/wrap-overlay", "handleClearTubeOverlay"},
    {"DELETE", "/api/sessions/abc/wrap-overlay", ""},
    {"PUT", "/process/abc/settings", "handleUpdateSettings"},
    {"PUT", "/process/abc/machine", "handleSetSessionMachine"},
    {"POST", "/machines/import", "handleImportMachineProfile"},
    {"POST", "/api/machines/import", "handleImportMachineProfile"},
    {"GET", "/machines/verifications", "handleListMachineVerifications"},
    {"GET", "/api/machines/verifications", "handleListMachineVerifications"},
    {"POST", "/post-processors/validate", "handleValidatePostProcessor"},
    {"POST", "/api/post-processors/validate", "handleValidatePostProcessor"},
    {"GET", "/post-processors", "handleListPostProcessors"},
    {"GET", "/api/post-processors", "handleListPostProcessors"},
    {"POST", "/post-processors", "handleCreatePostProcessor"},
    {"GET", "/post-processors/p1", "handleGetPostProcessor"},
    {"GET", "/api/post-processors/p1", "handleGetPostProcessor"},
    {"PUT", "/post-processors/p1", "handleUpdatePostProcessor"},
    {"DELETE", "/api/post-processors/p1", "handleDeletePostProcessor"},
    {"POST", "/machines/m1/verification-submit", "handleSubmitMachineVerification"},
    {"POST", "/api/machines/m1/verification-submit", "handleSubmitMachineVerification"},
    {"PUT", "/machines/m1/units", "handleSetMachineUnits"},
    {"POST", "/api/machines/m1/units", "handleSetMachineUnits"},
    {"GET", "/machines", "handleListMachines"},
    {"GET", "/api/machines", "handleListMachines"},
    {"POST", "/machines", "handleCreateMachine"},
    {"POST", "/api/machines", "handleCreateMachine"},
    {"POST", "/machines/m1/duplicate", "handleDuplicateMachine"},
    {"POST", "/api/machines/m1/duplicate", ""},
    {"POST", "/machines/m1/default", "handleSetDefaultMachine"},
    {"GET", "/machines/m1", "handleGetMachine"},
    {"GET", "/api/machines/m1", ""},
    {"PUT", "/machines/m1", "handleUpdateMachine"},
    {"PUT", "/api/machines/m1", "handleUpdateMachine"},
    {"DELETE", "/machines/m1", "handleDeleteMachine"},
    {"DELETE", "/api/machines/m1", ""},
    {"POST", "/cut-charts/import", "handleImportCutCharts"},
    {"POST", "/api/cut-charts/reset", "handleResetCutCharts"},
    {"GET", "/cut-charts/match", "handleMatchCutChart"},
    {"GET", "/cut-charts", "handleListCutCharts"},
    {"POST", "/api/cut-charts", "handleCreateCutChart"},
    {"GET", "/cut-charts/c1", "handleGetCutChart"},
    {"PUT", "/api/cut-charts/c1", "handleUpdateCutChart"},
    {"DELETE", "/cut-charts/c1", "handleDeleteCutChart"},
    {"GET", "/preferences", "handleGetUserPreferences"},
    {"PUT", "/api/preferences", "handleUpdateUserPreferences"},
    {"POST", "/preferences", "handleUpdateUserPreferences"},
    {"DELETE", "/preferences", "handleResetUserPreferences"},
    {"POST", "/preferences/reset", "handleResetUserPreferences"},
    {"DELETE", "/api/preferences/reset", "handleResetUserPreferences"},
    {"GET", "/login", "handleLoginPage"},
    {"GET", "/auth/login", "handleLoginPage"},
    {"GET", "/auth/login/google", "handleOAuthLogin"},
    {"GET", "/auth/callback/google", "handleOAuthCallback"},
    {"POST", "/auth/dev-login", "handleDevLogin"},
    {"GET", "/auth/logout", "handleLogout"},
    {"POST", "/logout", "handleLogout"},
    {"GET", "/api/version", "handleVersion"},
    {"HEAD", "/version", "handleVersion"},
    {"GET", "/api/update-check", "handleUpdateCheck"},
    {"GET", "/update-check", "handleUpdateCheck"},
    {"GET", "/api/auth/me", "handleAuthMe"},
    {"GET", "/api/sessions/recent", "handleListRecentSessions"},
    {"GET", "/api/recent-sessions", "handleListRecentSessions"},
    {"GET", "/sessions/recent", "handleListRecentSessions"},
    {"DELETE", "/api/sessions/abc", "handleDeleteSession"},
    {"DELETE", "/api/process/abc", "handleDeleteSession"},
    {"DELETE", "/process/abc/", "handleDeleteSession"},
    {"POST", "/api/remnants/from-photo", "handleExtractRemnantFromPhoto"},
    {"POST", "/remnants/from-photo", "handleExtractRemnantFromPhoto"},
    {"POST", "/api/parametric/generate", "handleParametricGenerate"},
    {"POST", "/parametric/generate", "handleParametricGenerate"},
    {"GET", "/api/shop-rates", "handleGetShopRates"},
    {"PUT", "/api/shop-rates", "handleUpdateShopRates"},
    {"GET", "/api/shop-rates/logo", "handleGetShopLogo"},
    {"POST", "/api/shop-rates/logo", "handleUploadShopLogo"},
    {"DELETE", "/api/shop-rates/logo", "handleDeleteShopLogo"},
    {"GET", "/api/bom/csv/sample", "handleDownloadSampleBOMCSV"},
    {"GET", "/bom/csv/sample", "handleDownloadSampleBOMCSV"},
    {"POST", "/process/abc/bom/csv/preview", "handlePreviewBOMCSV"},
    {"POST", "/api/process/abc/bom/csv/apply", "handleApplyBOMCSV"},
    {"GET", "/process/abc/bom/manual", "handleGetManualBOM"},
    {"GET", "/api/process/abc/bom/plan", "handleGetBOMJobPlan"},
    {"GET", "/process/abc/bom/batch-export/j1/download", "handleDownloadBatchExportZip"},
    {"GET", "/process/abc/bom/batch-export/j1", "handleGetBatchExportStatus"},
    {"POST", "/process/abc/bom/batch-export", "handleStartBatchExport"},
    {"GET", "/process/abc/bom/traveler.pdf", "handleDownloadShopTravelerPDF"},
    {"POST", "/process/abc/quote.pdf", "handleDownloadQuotePDF"},
    {"POST", "/api/process/abc/quote", "handleCalculateJobQuote"},
    {"POST", "/process/abc/pack/remnant", "handleUpdatePackRemnant"},
    {"POST", "/process/abc/pack/select-matching", "handleSelectMatchingPack"},
    {"POST", "/process/abc/pack/clear", "handleClearPack"},
    {"GET", "/process/abc/pack/stick/2", "handleSwitchStick"},
    // The end of the path names the action, before a text it contains.
    {"PUT", "/process/abc/feature/f1/profile", "handleUpdateProfile"},
    {"GET", "/process/abc/pack/stick/2/status", "handleProcessStatus"},
    {"GET", "/process/abc/pack/download.zip", "handleDownloadPackZip"},
    {"PUT", "/process/abc/pack", "handleUpdatePack"},
    {"GET", "/process/abc/pack", "handleGetPack"},
    {"GET", "/api/process/abc/pack", ""},
    {"GET", "/api/sessions/abc/smart-cam", "handleSmartCAM"},
    {"PATCH", "/api/sessions/abc/smart-cam/settings", "handleSmartCAM"},
    {"POST", "/api/sessions/abc/smart-cam/override", "handleSmartCAM"},
    // Its own 405 and 400, not the session delete or the plain 404.
    {"DELETE", "/api/sessions/abc/smart-cam", "handleSmartCAM"},
    {"DELETE", "/api/sessions/abc/smart-cam/settings", "handleSmartCAM"},
    {"GET", "/api/sessions/abc/smart-cam/plan", "handleSmartCAM"},
    {"GET", "/process/abc/metadata", "handleGetSessionMetadata"},
    {"GET", "/api/process/abc/metadata", "handleGetSessionMetadata"},
    {"PUT", "/process/abc/metadata", "handleUpdateSessionMetadata"},
    {"POST", "/api/process/abc/metadata", "handleUpdateSessionMetadata"},
    {"POST", "/process/abc/gcode", "handleGenerateGCode"},
    {"GET", "/process/abc/features-table", "handleFeaturesTable"},
    {"GET", "/process/abc/feature/f1/drawer", "handleFeatureDrawer"},
    {"PUT", "/process/abc/feature/f1/drawer", "handleUpdateFeature"},
    {"GET", "/process/abc", "handleProcessDetail"},
    {"GET", "/process/abc/anything-unrouted", "handleProcessDetail"},
    {"HEAD", "/process/abc", "handleProcessDetail"},
    {"GET", "/gcode/g1/download", "handleDownloadGCode"},
    {"POST", "/diagnostics/ui-errors", "handleReportUIErrors"},
    {"POST", "/api/diagnostics/ui-errors", "handleReportUIErrors"},
    {"GET", "/diagnostics/ui-errors", ""},
    {"GET", "/diagnostics/logs", "handleDiagnosticsLogs"},
    {"HEAD", "/api/diagnostics/logs", "handleDiagnosticsLogs"},
    {"POST", "/diagnostics/logs", "handleDiagnosticsLogs"},
    {"PUT", "/diagnostics/logs", ""},
    {"GET", "/nope", ""},
    {"GET", "/api/process", ""},
};

// The cases also fix what must not match. Methods are compared with their case, so "get" finds
// nothing for /metrics, and HEAD is not accepted wherever GET is: /dev/live-reload refuses it. An
// /api twin is not a given either, as /api/machines/m1 takes PUT but neither GET nor DELETE.
TEST(RouteTable, EveryMethodAndPathReachesItsHandler) {
  for (const auto& c : kRouteCases) {
    RouteInfo r = matchRoute(c.method, c.path);
    EXPECT_EQ(r.handler, c.handler) << c.method << " " << c.path << " (row " << r.row << ")";
    // Row 0 is the mark for no match. Comparing the two conditions demands it for the 404 cases
    // and forbids it for the others, so an empty handler name cannot come with a real row.
    EXPECT_EQ(r.row == 0, std::string(c.handler).empty()) << c.method << " " << c.path;
  }
}

TEST(RouteTable, EveryRowInTableOrder) {
  auto rows = routeTable();
  // The size is fixed on purpose: adding or removing a row means updating this number, the count
  // of names below and the literal row numbers at the end. It is fatal because those checks make
  // no sense for a table of another size.
  ASSERT_EQ(rows.size(), 103u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows count from 1 in table order, which keeps 0 free for the answer without a match.
    EXPECT_EQ(rows[i].row, static_cast<int>(i) + 1);
    // The set drops repeated names, so two pairs of rows that share a handler bring 103 rows down
    // to 101 names. A handler given to a further row by mistake would lower the count.
    names.insert(rows[i].handler);
  }
  // Rows 9/10 and 56/57 share a handler.
  EXPECT_EQ(names.size(), 101u);
  // Overlapping patterns: the more specific wins.
  EXPECT_LT(matchRoute("PUT", "/process/a/feature/batch").row, matchRoute("PUT", "/process/a/feature/x").row);
  // This path also fits the pattern of row 81, whose last star would take "j/download" as the job.
  // The pattern with the fixed end has to win, or the download would be answered with the job's
  // status.
  EXPECT_EQ(matchRoute("GET", "/process/a/bom/batch-export/j/download").row, 80);
  EXPECT_EQ(matchRoute("GET", "/process/a/bom/batch-export/j").row, 81);
  // The suffix keeps this apart from the plain quote route, which has a handler of its own.
  EXPECT_EQ(matchRoute("POST", "/process/a/quote.pdf").row, 84);
  EXPECT_EQ(matchRoute("DELETE", "/process/a/wrap-overlay").row, 26);
}

// Every row of the table is reached by a case above, so that a row added
// without one fails here.
TEST(RouteTable, TheCasesReachEveryRow) {
  // The 404 cases put row 0 into this set as well. That does no harm, because the loop below asks
  // only for rows that the table holds.
  std::set<int> reached;
  for (const auto& c : kRouteCases) {
    reached.insert(matchRoute(c.method, c.path).row);
  }
  for (const RouteInfo& r : routeTable()) {
    // A missing row is reported with its handler, and the loop goes on, so one run lists all the
    // gaps.
    EXPECT_TRUE(reached.contains(r.row)) << "row " << r.row << " (" << r.handler << ") has no case";
  }
}

// The most specific pattern wins wherever its row stands: the table
// reversed and rotated chooses as the table does.
TEST(RouteTable, TheOrderOfTheRowsDoesNotChoose) {
  // A copy is taken because the test reorders the rows, while each entry keeps the row number and
  // handler it had.
  const std::vector<RouteInfo> rows = routeTable();
  // Reversing swaps the order of every pair of rows, so a choice that took the first match would
  // show up wherever two patterns overlap.
  std::vector<RouteInfo> reversed(rows.rbegin(), rows.rend());
  std::vector<RouteInfo> rotated = rows;
  // With 103 rows the middle is 51, so row 52 moves to the front and rows 1 to 51 follow after row
  // 103. The cast is there because iterators advance by a signed distance.
  std::rotate(rotated.begin(), rotated.begin() + static_cast<std::ptrdiff_t>(rows.size() / 2), rotated.end());
  for (const auto& c : kRouteCases) {
    for (const auto* table : {&reversed, &rotated}) {
      // pickRoute returns an index into the table it was given, not a row number. After reordering
      // the two differ, so the index may only be used on that same table.
      auto i = pickRoute(*table, c.method, c.path);
      // No index stands for no route and becomes an empty name, which equals the empty handler of
      // the 404 cases.
      EXPECT_EQ(i ? (*table)[*i].handler : std::string_view(), c.handler) << c.method << " " << c.path;
    }
  }
}

TEST(RoutePattern, MatchesAndRanks) {
  struct PatternCase {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const PatternCase cases[] = {
      {"/metrics", "/metrics", true},
      {"/metrics", "/metrics/", false},
      {"/cad/*", "/cad/", true},
      {"/cad/*", "/cad", false},
      {"/process/*/cad", "/process/a/cad", true},
      // Begins and ends look at the whole path and may overlap.
      {"/process/*/cad", "/process/cad", true},
      {"/process/*/cad", "/process/a/cad/x", false},
      {"/process/*/feature/*", "/process/a/feature/f1", true},
      {"/process/*/feature/*", "/process/a/features/f1", false},
      {"/process/*/bom/batch-export/*/download", "/process/a/bom/batch-export/j/download", true},
      {"/process/*/bom/batch-export/*/download", "/process/a/bom/batch-export/j", false},
  };
  for (const auto& c : cases) {
    // A fresh pattern is built for each case, so no case can depend on the one before it.
    EXPECT_EQ(RoutePattern(c.pattern).matches(c.path), c.matches) << c.pattern << " " << c.path;
  }
  // From most to least specific.
  const char* ordered[] = {
      "/process/a",                        // a whole path
      "/process/*/bom/batch-export/*/download",
      "/process/*/feature/batch",          // a fixed end, more text
      "/process/*/profile",                // a fixed end
      "/process/*/bom/batch-export/*",     // text contained, more of it
      "/process/*/feature/*",
      "/process/*",
  };
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_GT(RoutePattern(ordered[i - 1]).rank(), RoutePattern(ordered[i]).rank()) << ordered[i];
  }
}

// The limit travels inside the RouteInfo, so it is known as soon as the route is chosen. A handler
// that moves to another row has to take its limit with it.
TEST(RouteTable, BodyLimitsFollowTheHandlers) {
  struct LimitCase {
    const char* method;
    const char* path;
    std::size_t max;
    // This says what happens to a body larger than max. It is checked together with the size
    // because two routes can have similar sizes and still differ here: the wrap-overlay row
    // refuses, while the parametric row delivers.
    BodyLimit::Over over;
  };
  // The shifts are binary sizes: 1u << 20 is 1048576, 512u << 10 is 524288 and 16u << 20 is
  // 16777216. Two rows allow exactly one more than the round size, so the sums must not be
  // simplified. The last row has no limit of its own and shows the values a route gets by default.
  const LimitCase cases[] = {
      {"POST", "/upload", kUploadBodyLimit, BodyLimit::Over::Stream},
      {"POST", "/diagnostics/ui-errors", 1u << 20, BodyLimit::Over::Deliver},
      {"POST", "/diagnostics/logs", 512u << 10, BodyLimit::Over::Deliver},
      {"POST", "/api/parametric/generate", (16u << 20) + 1, BodyLimit::Over::Deliver},
      {"POST", "/process/a/wrap-overlay", 16u << 20, BodyLimit::Over::Refuse},
      {"PUT", "/preferences", (1u << 20) + 1, BodyLimit::Over::Deliver},
      {"POST", "/process/a/gcode", 0, BodyLimit::Over::Refuse},  // the defaults
  };
  for (const auto& c : cases) {
    RouteInfo r = matchRoute(c.method, c.path);
    EXPECT_EQ(r.body.max, c.max) << c.path;
    EXPECT_EQ(r.body.over, c.over) << c.path;
  }
}

// Cleaning decides what the patterns get to see. Repeated slashes become one, a dot segment
// vanishes, and a double dot removes the segment before it.
TEST(CleanRequestPath, GoMuxCleaning) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "/../../etc/passwd" both double dots find nothing left to remove, so the path stays below
  // the root. A trailing slash survives, which matters because a whole-path pattern such as
  // "/metrics" does not match "/metrics/". Empty input becomes "/", so the result begins with a
  // slash in every case.
  const Case cases[] = {
      {"/", "/"},
      {"/process//x", "/process/x"},
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/static/", "/static/"},
      {"/static/x/", "/static/x/"},
      {"/a/..", "/"},
      {"//", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
  }
}

TEST(GuestSession, IdsAreRandomAndCookieHasTheAttributes) {
  // Two ids in a row are enough to catch a constant or a value made once and reused.
  std::string a = newGuestSessionID();
  std::string b = newGuestSessionID();
  EXPECT_NE(a, b);
  // The length is the prefix "guest_" with 6 characters plus 32 hexadecimal digits, which is room
  // for 128 bits.
  ASSERT_EQ(a.size(), 6u + 32u);
  EXPECT_TRUE(a.starts_with("guest_"));
  // The search starts at 6 because the prefix has letters outside the hexadecimal range. Finding
  // nothing means that all the remaining characters are lower-case digits of that kind.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // The header is compared as a whole, so a changed order of attributes fails as well. Max-Age is
  // in seconds: 2592000 is 30 days of 86400. HttpOnly keeps page scripts from reading the cookie,
  // and SameSite=Lax keeps it off cross-site form posts.
  EXPECT_EQ(guestCookieHeader("guest_x"),
            "vexo_guest_session=guest_x; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace spindrake::server
