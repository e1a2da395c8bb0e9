/*
 * Drives whole templates through the server's page object, either with render into an HTTP
 * response or with renderToString into text or an error. Most tests use the templates of the
 * fixture's server; two swap in a small set of their own, to force a failure or to expose the raw
 * data. The assertions search the finished HTML for fragments, so attribute order and spacing in
 * the templates matter. The last test builds its own server in a temporary directory, because it
 * has to change the working directory and the template files.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "server/funcmap.h"
#include "server/build_info.h"
#include "server/server.h"
#include "server/templates.h"
#include "support/template_server.h"
#include "server/diag_log.h"
#include "server/pages.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

class RenderTest : public testsupport::TemplateServerTest {
 protected:

};

TEST_F(RenderTest, FailingTemplateAnswers500WithTheErrorAlone) {
  // The first paragraph is valid output before index fails, so the test can tell whether partial
  // output gets out. The list passed below has one element, which puts index 5 out of range.
  auto set = web::tmpl::Set::Parse({{"bad.html", "<p>partial page</p>{{index .List 5}}<p>end</p>"}},
                                   buildFuncMap(nullptr));
  ASSERT_TRUE(set) << set.error().message();
  server_->pages().replaceTemplatesForTest(std::move(*set));
  // A baseline, so that entries logged during set-up do not matter.
  const std::size_t before = server_->diagLog().size();

  httplib::Response res;
  server_->pages().render(res, "bad.html", Json{{"List", Json::array({1})}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // With position 0, rfind can match only at the start, so this is a starts-with check that does
  // not scan the body.
  EXPECT_EQ(res.body.rfind("template rendering error (bad.html): ", 0), 0u) << res.body;
  EXPECT_EQ(res.body.back(), '\n');
  // The output has to be held back until the template has finished; written straight to the
  // response, the first paragraph would show up here.
  EXPECT_EQ(res.body.find("<p>"), std::string::npos) << res.body;
  EXPECT_EQ(server_->diagLog().size(), before + 1);
  EXPECT_NE(server_->diagLog().Format().find("render_template:bad.html"), std::string::npos);
}

TEST_F(RenderTest, UnknownTemplateIsAnError) {
  auto out = server_->pages().renderToString("no_such.html", Json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("template rendering error (no_such.html): ", 0), 0u);
}

TEST_F(RenderTest, GoodRenderIsHTMLWithCompletedData) {
  httplib::Response res;
  // Only the process id is given, so the settings found below prove that render completes the data
  // first. The dead zone has to keep its .0, which shows that it reached the page as a float.
  server_->pages().render(res, "session.html", Json{{"ProcessID", "p1"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("data-process-id=\"p1\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"chuck_jaw_dead_zone_mm\":65.0"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"feedrate_mode\":\"modalG94\""), std::string::npos) << res.body;
}

TEST_F(RenderTest, RecordsRenderUntouched) {
  auto set = web::tmpl::Set::Parse({{"r.html", "[{{.Units}}|{{.n}}]"}}, buildFuncMap(nullptr));
  ASSERT_TRUE(set);
  server_->pages().replaceTemplatesForTest(std::move(*set));
  // A completed map would have Units and give [mm|3]; the record lacks the key, and a missing key
  // prints as nothing.
  auto out = server_->pages().renderToString("r.html", PageRecord{Json{{"n", 3}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[|3]");
}

TEST_F(RenderTest, EveryTemplateRendersEmptyAndFull) {
  const auto names = server_->pages().templates().Names();
  // The loop further down covers whatever names exist, so it would still pass if a template
  // vanished; this list catches that.
  for (const char* want : {"index.html", "index_recent_models.html", "login.html", "status.html", "session.html",
                           "session_left_pane.html", "session_features_pane.html", "session_scripts.html",
                           "session_sim_view.html", "visualizer_body.html", "feature_row.html", "lra_card.html",
                           "overview_window.html", "gcode_window.html", "bender_dies_modal.html",
                           "machines_modal.html", "post_template_tab.html", "cut_charts_modal.html",
                           "preferences_modal.html", "gcode_result.html", "pack_panel.html", "smart_cam_panel.html",
                           "parametric_wizard_modal.html", "remnant_photo_modal.html", "quote_modal.html",
                           "bom_csv_modal.html", "batch_export_modal.html"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const std::string& name : names) {
    auto empty = server_->pages().renderToString(name, Json::object());
    // The text after the macro is evaluated only on failure, so error() is not called on a good
    // result.
    EXPECT_TRUE(empty) << name << ": " << empty.error().message();
    auto full = server_->pages().renderToString(name, testing::fullPageData("Part A"));
    EXPECT_TRUE(full) << name << ": " << full.error().message();
  }
}

TEST_F(RenderTest, LoginPageShowsWhatItsDataTurnsOn) {
  const Json build = {{"version", "1.2.3"}, {"short_commit", "abc1234"}, {"build_date", "2025-01-01"}};
  // Success is set although the page does not show it: saved! is among the absent texts below.
  // Without Config and DevMode, neither the provider links nor the developer sign-in may appear.
  auto bare = server_->pages().renderToString("login.html", Json{{"BuildInfo", build}, {"Success", "saved!"}});
  ASSERT_TRUE(bare) << bare.error().message();
  for (const char* want : {"<title>Sign In — spinDrake</title>", ">Sign in to your account</h1>",
                           "<a class=\"login-brand\" href=\"/\">", "<a class=\"login-back\" href=\"/\">← Return to Workspace</a>",
                           "<span>v1.2.3</span>", "<code>abc1234</code>", "<span>Built 2025-01-01</span>"}) {
    EXPECT_NE(bare->find(want), std::string::npos) << want << "\n" << *bare;
  }
  for (const char* absent : {"/auth/login/google", "/auth/login/apple", "/auth/dev-login", "role=\"alert\"", "saved!"}) {
    EXPECT_EQ(bare->find(absent), std::string::npos) << absent;
  }
  // The error text holds a tag on purpose, to show that it reaches the alert escaped.
  auto full = server_->pages().renderToString(
      "login.html", Json{{"BuildInfo", build},
                         {"Config", {{"google_configured", true}, {"apple_configured", true}, {"dev_mode_enabled", true}}},
                         {"DevMode", true},
                         {"Error", "bad <code>"}});
  ASSERT_TRUE(full) << full.error().message();
  for (const char* want : {"href=\"/auth/login/google\"", "Sign in with Google", "href=\"/auth/login/apple\"",
                           "Sign in with Apple", "Or quick sign in for development", "action=\"/auth/dev-login\"",
                           "name=\"email\" required", "placeholder=\"Developer User\" value=\"Developer\"",
                           "⚡ Instant Dev Sign In", "role=\"alert\"", "bad &lt;code&gt;"}) {
    EXPECT_NE(full->find(want), std::string::npos) << want << "\n" << *full;
  }
}

TEST_F(RenderTest, StartPageHoldsTheWorkspace) {
  auto page = server_->pages().renderToString("index.html", Json::object());
  ASSERT_TRUE(page) << page.error().message();
  for (const char* sample : {"1.6in-fishmouth.step", "I-Beam1.step", "angle-simple.step", "c-channel1.step",
                             "canada-flag-3x6ft.dxf", "flat-chain-bridge-kit.svg", "flat-sheet-showcase.zip",
                             "flat-sheet-torture-nest.zip", "headache-rack.step", "hss-bent-clean.step",
                             "round-bale-feeder.step", "sheep-gate-v2.step"}) {
    EXPECT_NE(page->find(std::string("hx-post=\"/upload-sample?sample=") + sample + "&amp;one_shot=true\""),
              std::string::npos)
        << sample;
  }
  EXPECT_NE(page->find("hx-post=\"/upload\""), std::string::npos);
  // The session page moves its machine select and unit toggle into this slot.
  EXPECT_NE(page->find("<div id=\"header-machine-slot\""), std::string::npos);
  EXPECT_NE(page->find("id=\"recent-models\""), std::string::npos);
  EXPECT_NE(page->find("recent-models-empty"), std::string::npos);
  // Live reload depends on the data: the empty map leaves DevMode unset, while the second render
  // sets it and finds this path.
  EXPECT_EQ(page->find("/dev/live-reload"), std::string::npos);
  for (const char* dialog : {"cut-charts-modal-overlay", "parametric-wizard-modal", "bender-dies-modal",
                             "remnant-photo-modal", "about-modal"}) {
    EXPECT_NE(page->find(std::string("id=\"") + dialog + "\""), std::string::npos) << dialog;
  }
  // These two come from /dialogs/{name} when first opened.
  for (const char* dialog : {"machines-modal-overlay", "preferences-modal-overlay"}) {
    EXPECT_EQ(page->find(std::string("id=\"") + dialog + "\""), std::string::npos) << dialog;
  }

  // With an initial process the page loads that process at once, and the list of recent models
  // gives way to it.
  auto initial = server_->pages().renderToString(
      "index.html", Json{{"InitialProcessID", "p1"}, {"InitialProcessURL", "/process/p1"}, {"DevMode", true}});
  ASSERT_TRUE(initial) << initial.error().message();
  EXPECT_NE(initial->find("hx-get=\"/process/p1\" hx-trigger=\"load\""), std::string::npos);
  EXPECT_EQ(initial->find("id=\"recent-models\""), std::string::npos);
  EXPECT_NE(initial->find("/dev/live-reload"), std::string::npos);
}

// Moves on by one character after each hit, so overlapping matches count too: aa is found twice in
// aaa, at 0 and at 1. The match is case-sensitive, and an empty part would be counted size + 1
// times.
std::size_t count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Hostile text in every outside field leaves the markup of the page as it is
// with harmless text: no new tag, attribute or script.
TEST_F(RenderTest, HostileValuesLeaveNoExecutableMarkup) {
  // The payloads aim at different places where a value can land: element text, double- and
  // single-quoted attributes, a script block, a textarea or title, a link, and the template syntax
  // itself.
  const char* payloads[] = {
      "<script>window.__pwned=1</script>",
      "\"><img src=x onerror=\"window.__pwned=1\">",
      "'><svg onload=window.__pwned=1>",
      "</script><script>window.__pwned=1</script>",
      "</textarea></title><iframe src=javascript:window.__pwned=1>",
      "javascript:window.__pwned=1",
      "{{.}}<!--",
      "\xe2\x80\xa8\"; window.__pwned=1; //",
  };
  for (const char* name :
       {"index.html", "session.html", "status.html", "login.html", "feature_row.html", "features_table_rows.html"}) {
    // A page may have scripts and other tags of its own, so the harmless render gives the counts
    // to compare with. Both renders must use the same data shape, or a difference could come from
    // the data and not from the payload.
    auto benign = server_->pages().renderToString(name, testing::fullPageData("Part A"));
    ASSERT_TRUE(benign) << name;
    for (const char* p : payloads) {
      auto page = server_->pages().renderToString(name, testing::fullPageData(p));
      ASSERT_TRUE(page) << name << ": " << page.error().message();
      for (const char* tag : {"<script", "<img", "<svg", "<iframe", "</textarea", "</title", "<!--"}) {
        EXPECT_EQ(count(*page, tag), count(*benign, tag)) << name << " with " << p << ": " << tag;
      }
      // Two payloads carry this very text, so finding it unescaped means that a value got through
      // as a script tag.
      EXPECT_EQ(page->find("window.__pwned=1</script>"), std::string::npos) << name << " with " << p;
    }
  }
}

// A solid's rows: each bend's group row (the relief defaults when it has no
// settings of its own) with its relief cuts after it, then the other
// features; without features the table says so.
TEST_F(RenderTest, FeaturesTableRowsGroupReliefCutsUnderTheirBends) {
  // Bend 0 has no relief settings and shows the defaults; bend 3 sets its own and claims f2
  // through feature_ids, which leaves f1 as an ordinary feature.
  const Json solid = {
      {"id", "s1"},
      {"stock", {{"profile", "Round"},
                 {"bend_segments", Json::array({{{"bend_index", 0}, {"bend_angle_deg", 90.0}, {"bend_radius", 50.0}},
                                                {{"bend_index", 3}, {"slot_count", 5}, {"bridge_width_mm", 6.0},
                                                 {"include_inner_clearance", false},
                                                 {"feature_ids", Json::array({"f2"})}}})}}},
      {"features", Json::array({{{"id", "f1"}, {"type", "hole"}}, {{"id", "f2"}, {"type", "notch"}}})}};
  auto out = server_->pages().renderToString(
      "features_table_rows.html", Json{{"Solid", solid}, {"ProcessID", "p1"}, {"Units", "mm"}, {"Settings", Json::object()}});
  ASSERT_TRUE(out) << out.error().message();
  const std::string& html = *out;
  // Holds the positions in the order the rows should have, so sorted means correctly placed. f2
  // comes before f1, though the solid lists it second, because it belongs to bend 3. The slices
  // below rely on this order: at[0] to at[2] is all of bend 0, and at[2] to at[3] is the group row
  // of bend 3.
  std::vector<std::size_t> at;
  for (const char* id : {"id=\"bend-row-0\"", "id=\"bend-drawer-0\"", "id=\"bend-row-3\"", "id=\"row-f2\"",
                         "id=\"drawer-f2\"", "id=\"row-f1\""}) {
    at.push_back(html.find(id));
    ASSERT_NE(at.back(), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  const std::string bend0 = html.substr(at[0], at[2] - at[0]);
  EXPECT_NE(bend0.find("Bend #1"), std::string::npos);
  // This bend has no feature_ids, and the number shown equals the default slot count of 2. The
  // other defaults checked below are a bridge of 8.0 and a ticked box.
  EXPECT_NE(bend0.find("2 cuts"), std::string::npos);
  EXPECT_NE(bend0.find("name=\"slot_count\" form=\"bend-form-0\" min=\"1\" max=\"12\" step=\"1\" value=\"2\""),
            std::string::npos);
  EXPECT_NE(bend0.find("step=\"0.1\" value=\"8.0\""), std::string::npos);
  EXPECT_NE(bend0.find("form=\"bend-form-0\" checked"), std::string::npos);
  // The request gathers inputs from both the row and its drawer. Its URL uses the raw bend_index
  // 0, although the heading says Bend #1.
  EXPECT_NE(bend0.find("hx-put=\"/process/p1/bend/0\" hx-target=\"#bend-status-0\" hx-swap=\"innerHTML\" "
                       "hx-include=\"#bend-row-0, #bend-drawer-0\""),
            std::string::npos);
  const std::string bend3 = html.substr(at[2], at[3] - at[2]);
  EXPECT_NE(bend3.find("Bend #3"), std::string::npos);
  // Counted from the one entry in feature_ids, not from the slot_count of 5; the trailing angle
  // bracket rules out the plural.
  EXPECT_NE(bend3.find("1 cut<"), std::string::npos);
  EXPECT_NE(bend3.find("value=\"5\""), std::string::npos);
  EXPECT_NE(bend3.find("value=\"6.0\""), std::string::npos);
  EXPECT_EQ(bend3.find("form=\"bend-form-3\" checked"), std::string::npos);
  // Cut from the id to the end of the opening tag, so only attributes of this row can match, and
  // they have to stand after the id.
  const std::string childTag = html.substr(at[3], html.find('>', at[3]) - at[3]);
  EXPECT_NE(childTag.find(" bend-child-row"), std::string::npos) << childTag;
  EXPECT_NE(childTag.find("data-parent-bend=\"3\""), std::string::npos) << childTag;

  auto empty = server_->pages().renderToString(
      "features_table_rows.html", Json{{"Solid", {{"id", "s1"}, {"stock", Json::object()}, {"features", Json::array()}}},
                                       {"ProcessID", "p1"}, {"Units", "mm"}});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("No cut features detected on this solid."), std::string::npos);
}

// Development mode re-reads the templates from the working directory on every
// render, so an edit shows at once and a broken edit is an error, not a crash.
TEST(RenderDevModeTest, ReadsTemplatesFromDiskOnEveryRender) {
  if (IsReleaseBuild()) {
    GTEST_SKIP() << "release builds never read templates from disk";
  }
  const fs::path old = fs::current_path();
  // The process id keeps test runs that overlap apart, and the directory is cleared first in case
  // an earlier process with the same id left files behind.
  const fs::path dir = fs::temp_directory_path() / ("pages_devmode_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "templates");
  // Opening with w empties the file, so each call replaces the template. A failed ASSERT in here
  // leaves only the lambda, not the test.
  auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen((dir / "templates" / "x.html").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write("<p>one {{.Units}}</p>");
  // Templates are looked up relative to the working directory, so this has to come before the
  // server is built.
  fs::current_path(dir);
  EXPECT_FALSE(templatesFromDisk(false));
  EXPECT_TRUE(templatesFromDisk(true));
  {
    auto s = Server::NewServer(nullptr, "", true,
                               ServerOptions{.shopRateDataDir = (dir / "rates").string(),
                                             .metaDataDir = (dir / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    auto first = (*s)->pages().renderToString("x.html", Json::object());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "<p>one mm</p>");
    write("<p>two</p>");
    auto second = (*s)->pages().renderToString("x.html", Json::object());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, "<p>two</p>");
    // An if without a condition does not parse. The running server reports it from the render,
    // with a different prefix from the start-up error below.
    write("<p>{{if}}</p>");
    auto broken = (*s)->pages().renderToString("x.html", Json::object());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("template parse error: ", 0), 0u) << broken.error().message();
    (void)(*s)->Close();
  }
  // A broken set at start is the constructor's error; there is no fall-back.
  auto failed = Server::NewServer(nullptr, "", true,
                                  ServerOptions{.shopRateDataDir = (dir / "rates").string(),
                                                .metaDataDir = (dir / "meta.db").string()});
  // Put back before the assertion, since a failed ASSERT leaves the test and later tests would
  // then run in the wrong directory. It also has to happen before the directory is removed.
  fs::current_path(old);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("failed to parse templates: ", 0), 0u) << failed.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::server
