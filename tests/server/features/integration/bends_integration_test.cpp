// Stock edits through the real route table against the stand-in engine:
// the profile edit, one bend's relief cuts, the bend mode with its die, the
// bend card, and the shop's bender die library.

#include <httplib.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/diag_log.h"
#include "sessionmeta/store.h"
#include "support/app_standin.h"
#include "vexoapi/records_bender_die.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr const char* kBent = "fx-bent-tube";
constexpr const char* kBendFormType = "application/x-www-form-urlencoded";
constexpr const char* kTextType = "text/plain; charset=utf-8";

class StockEditTest : public ::testing::Test {
 protected:
  // Gives the latest matching request only. If there was none the result is nullopt, which equals
  // no JSON value, so a comparison fails instead of passing by accident.
  std::optional<Json> lastBody(const std::string& method, const std::string& path) {
    auto r = app_.engine().controls().LastRequest(method, path);
    if (!r) {
      return std::nullopt;
    }
    return Json::parse(r->body);
  }
  // Counts requests that arrived, including those the engine refused. A count that stays the same
  // therefore shows that the app turned a request down by itself.
  int calls(const std::string& method, const std::string& path) {
    return app_.engine().controls().CallCount(method, path);
  }
  // The engine's session as the stored snapshot keeps it.
  Json storedSnapshot(const std::string& id) {
    auto store = metaStoreOf(app_.server());
    EXPECT_TRUE(store);
    auto snap = store->GetSessionSnapshot(base::Ctx::Background(), id);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // here and a null Json goes back to the caller.
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().message());
    return snap ? Json::parse(snap->SnapshotJSON) : Json();
  }
  // Searches the whole log as text, so a tag has to be specific enough not to match an entry from
  // an earlier request.
  bool diagHas(const std::string& tag) { return app_.server().diagLog().Format().find(tag) != std::string::npos; }

  AppWithStandin app_;
};

// ---- bends

TEST_F(StockEditTest, BendFormEditSendsItsPatchAndAnswersTheRowScript) {
  auto c = app_.Client();
  // A plus in a form is a space, so solid_id arrives as " solid-1 " and is trimmed. slot_count=0
  // gives way to num_slots, which supplies the 6. The path's bend_0 reaches the engine as plain 0.
  auto r = c.Put("/process/fx-bent-tube/bend/bend_0",
                 "solid_id=+solid-1+&slot_count=0&num_slots=6&bridge_width_mm=5.5&inner_clearance_mm=NaN"
                 "&include_inner_clearance_present=true&bend_drawer_open=true&bend_cuts_open=TRUE",
                 kBendFormType);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The unticked box (companion only) is false; NaN never reaches the engine.
  EXPECT_EQ(lastBody("PUT", "/v1/process/fx-bent-tube/bend/0"),
            Json::parse(R"({"solid_id": "solid-1", "slot_count": 6, "bridge_width_mm": 5.5,
                            "include_inner_clearance": false})"));
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");

  const std::string head =
      "<script>(function(){ if (window.showSavedToast) { window.showSavedToast('Bend saved'); } const resp = ";
  // The arguments after the reply are the bend index and the two open flags. "true" counts as true
  // but "TRUE" does not, so the flags are compared with their case.
  const std::string tail = "; if (window.onBendUpdated) { window.onBendUpdated(resp, 0, true, false); } })();</script>";
  ASSERT_TRUE(r->body.starts_with(head)) << r->body;
  ASSERT_TRUE(r->body.ends_with(tail)) << r->body;
  const std::string resp = r->body.substr(head.size(), r->body.size() - head.size() - tail.size());
  // The reply stands inside a script element, so a raw angle bracket in it could end the element
  // early.
  EXPECT_EQ(resp.find_first_of("<>"), std::string::npos);
  const Json reply = Json::parse(resp);
  EXPECT_EQ(reply["solid_id"], "solid-1");
  EXPECT_EQ(reply["bend"]["slot_count"], 6);
  EXPECT_EQ(reply["bend"]["bridge_width_mm"], 5.5);
  EXPECT_EQ(reply["bend"]["include_inner_clearance"], false);
  EXPECT_TRUE(reply["stock"].is_object());

  // Saved in the session's stored snapshot.
  const Json snap = storedSnapshot(kBent);
  EXPECT_NE(snap.dump().find(R"("slot_count":6)"), std::string::npos);

  // A ticked box, and the index written plainly; JSON when asked for.
  auto j = c.Put("/process/fx-bent-tube/bend/0", {{"Accept", "application/json"}},
                 "slot_count=3&include_inner_clearance=on&include_inner_clearance_present=true", kBendFormType);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->status, 200) << j->body;
  EXPECT_EQ(j->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(j->body)["bend"]["slot_count"], 3);
  // With the box itself posted, its companion changes nothing; the companion matters when the box
  // is missing.
  EXPECT_EQ(lastBody("PUT", "/v1/process/fx-bent-tube/bend/0"),
            Json::parse(R"({"slot_count": 3, "include_inner_clearance": true})"));
}

TEST_F(StockEditTest, BendJsonBodiesOverlayTheFormAndBadOnesAreRefused) {
  auto c = app_.Client();
  // The query supplies solid_id and the body is laid over it. A key the form does not know, such
  // as "extra", is passed on with its content.
  auto r = c.Put("/process/fx-bent-tube/bend/0?solid_id=solid-1", {{"Accept", "application/json"}},
                 R"({"slot_count": 5, "extra": {"k": 1}})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(lastBody("PUT", "/v1/process/fx-bent-tube/bend/0"),
            Json::parse(R"({"solid_id": "solid-1", "slot_count": 5, "extra": {"k": 1}})"));

  const int before = calls("PUT", "/v1/process/fx-bent-tube/bend/0");
  // Valid JSON is not enough: a list is refused like broken text, and so is an empty body.
  for (const char* body : {"{not json", "[1, 2]", ""}) {
    expectPlainAnswer(c.Put("/process/fx-bent-tube/bend/0", body, "application/json"), 400, "Invalid JSON payload", body);
  }
  EXPECT_EQ(calls("PUT", "/v1/process/fx-bent-tube/bend/0"), before) << "a refused body reaches the engine";
}

TEST_F(StockEditTest, BendPathsAndEngineFailures) {
  auto c = app_.Client();
  struct Case {
    const char* path;
    const char* text;
  };
  // After an optional bend_ the index must be a whole number that is not negative. The last path
  // would read as bend 2 if the rest of it were ignored, which is why the engine's count for bend
  // 2 is checked below.
  for (const Case& k : std::initializer_list<Case>{
           {"/process/fx-bent-tube/bend/bend_", "Invalid bend index"},
           {"/process/fx-bent-tube/bend/-1", "Invalid bend index"},
           {"/process/fx-bent-tube/bend/two", "Invalid bend index"},
           {"/process/fx-bent-tube/bend/2/bend/3", "Invalid bend update URL"},
       }) {
    expectPlainAnswer(c.Put(k.path, "slot_count=2", kBendFormType), 400, k.text, k.path);
  }
  EXPECT_EQ(calls("PUT", "/v1/process/fx-bent-tube/bend/2"), 0);

  // POST works like PUT; a bend the engine does not have is its refusal.
  expectPlainAnswer(c.Post("/process/fx-bent-tube/bend/bend_2", "slot_count=2", kBendFormType), 404, "bend not found: 2",
              "unknown bend");
  // One call shows that the 404 is the engine's own answer and not a check made before it.
  EXPECT_EQ(calls("PUT", "/v1/process/fx-bent-tube/bend/2"), 1);
}

// ---- bend mode

TEST_F(StockEditTest, MandrelModeWithoutADieTakesTheBestMatchingDie) {
  // The expected die is asked of the app's own store instead of being written down as an id, so
  // the test holds when the built-in library changes, as long as it has a match. The values are
  // the profile, the tube size and the bend radius in millimetres.
  auto want = app_.shopConfig()->BestMatchingDie("Round", {38.1}, 100.0);
  ASSERT_TRUE(want);
  // Two checks are needed: the first is for the call itself, the second for a die having been
  // found.
  ASSERT_TRUE(*want) << "the built-in library has a die for the bent tube";

  auto c = app_.Client();
  // The body is read as JSON although its content type says plain text.
  auto r = c.Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": "mandrel_bender", "solid_id": "solid-1"})",
                 "text/plain");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const Json sent = *lastBody("PUT", "/v1/process/fx-bent-tube/bend-mode");
  // The engine gets both the id and the die's full record, and the two must name the same die.
  EXPECT_EQ(sent["die_id"], (*want)->ID) << sent.dump();
  EXPECT_EQ(sent["bender_die"]["id"], (*want)->ID);
  EXPECT_FALSE(sent.contains("mark_start_tangent")) << "an absent key stays absent";
  const Json detail = Json::parse(r->body);
  EXPECT_EQ(detail["solids"][0]["stock"]["bend_mode"], "mandrel_bender");
  EXPECT_EQ(detail["solids"][0]["stock"]["selected_die_id"], (*want)->ID);
  EXPECT_EQ(storedSnapshot(kBent).dump().find("mandrel_bender") != std::string::npos, true);

  // The same through /api, with a library die named and the marks.
  auto created = c.Post("/api/bender-dies",
                        R"({"name": "Shop 1.5", "tube_size_mm": 38.1, "nominal_clr_mm": 100, "achieved_clr_mm": 101})",
                        "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = Json::parse(created->body)["die"]["id"];
  // The die id is sent with a space on either side, and the check below expects it trimmed.
  auto named = c.Put("/api/process/fx-bent-tube/bend-mode",
                     R"({"bend_mode": "mandrel_bender", "die_id": " )" + id + R"( ", "mark_bend_labels": true})",
                     "application/json");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->status, 200) << named->body;
  const Json sent2 = *lastBody("PUT", "/v1/process/fx-bent-tube/bend-mode");
  EXPECT_EQ(sent2["die_id"], id);
  EXPECT_EQ(sent2["bender_die"]["name"], "Shop 1.5");
  EXPECT_EQ(sent2["mark_bend_labels"], true);
}

TEST_F(StockEditTest, NominalDieChoiceSendsNoDie) {
  // "nominal" is an explicit choice of no library die. It differs from leaving die_id out, which
  // makes the app look for the best match as in the test before.
  auto r = app_.Client().Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": "mandrel_bender", "die_id": "nominal"})",
                             "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json sent = *lastBody("PUT", "/v1/process/fx-bent-tube/bend-mode");
  EXPECT_FALSE(sent.contains("bender_die")) << sent.dump();
  // The default lets the id be either absent or empty; both tell the engine that no die was
  // chosen.
  EXPECT_EQ(sent.value("die_id", Json("")), "") << sent.dump();
  EXPECT_EQ(Json::parse(r->body)["solids"][0]["stock"]["bend_mode"], "mandrel_bender");
}

TEST_F(StockEditTest, BendModeRefusals) {
  auto c = app_.Client();
  expectPlainAnswer(c.Put("/process/a/b/bend-mode", "{}", "application/json"), 400, "Invalid bend-mode URL", "slashed id");

  // A number where a text belongs fails while the body is being decoded, so it is answered and
  // logged as a decode error.
  auto bad = c.Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": 3})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("Invalid bend-mode JSON: ")) << bad->body;
  EXPECT_TRUE(diagHas("PUT /process/fx-bent-tube/bend-mode decode"));

  expectPlainAnswer(c.Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": "mandrel_bender", "die_id": "die_nope"})",
                    "application/json"),
              404, "bender die not found: bender die \"die_nope\" not found", "unknown die");
  // Still zero after the slashed id, the wrong type and the unknown die: each was refused before
  // the engine was called.
  EXPECT_EQ(calls("PUT", "/v1/process/fx-bent-tube/bend-mode"), 0);

  // The engine's refusal keeps its status and message.
  app_.engine().controls().AddFault(
      {.method = "PUT", .path = "/v1/process/fx-bent-tube/bend-mode", .status = 429, .body = "slow down",
       .content_type = "text/plain"});
  expectPlainAnswer(c.Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": "cut_and_bend"})", "application/json"), 429,
              "slow down", "engine 429");
  EXPECT_TRUE(diagHas("PUT /process/fx-bent-tube/bend-mode"));
}

// ---- bend card

TEST_F(StockEditTest, BendCardAfterTheMandrelModeInTheSessionsUnits) {
  auto c = app_.Client();
  // Must come before the mode is set, because the session has no card until the mandrel mode has
  // been applied.
  expectPlainAnswer(c.Get("/process/fx-bent-tube/lra-card"), 404, "No Mandrel LRA bend card available for this part.",
              "no card yet");
  expectPlainAnswer(c.Get("/process/fx-bent-tube/x/lra-card"), 400, "Invalid LRA card URL", "slashed id");

  auto mode = c.Put("/process/fx-bent-tube/bend-mode", R"({"bend_mode": "mandrel_bender"})", "application/json");
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->status, 200) << mode->body;

  // The page and the /api route give the same card, and an unknown solid_id does not lead to a
  // refusal: the session's card is shown all the same.
  for (const char* path : {"/process/fx-bent-tube/lra-card", "/api/process/fx-bent-tube/lra-card",
                           "/process/fx-bent-tube/lra-card?solid_id=no-such-solid"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<title>LRA Setup Card - Roll bar hoop - Spindrake</title>"), std::string::npos) << path;
    EXPECT_NE(r->body.find("Session: fx-bent-tube | LRA / YBC Coordinates"), std::string::npos) << path;
    // The bend starts 600 mm along the tube; the length keeps its millimetres.
    EXPECT_NE(r->body.find(R"(data-mm="600.0000" data-in-dec="3" data-mm-dec="1">600.0 mm<)"), std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("DATUM (Clock 180°)"), std::string::npos) << path;
  }

  // A session in inches, in any letter case, shows inches.
  auto detail = app_.engine().sessions().Detail(kBent);
  ASSERT_TRUE(detail);
  (*detail)["units"] = " Inches";
  ASSERT_TRUE(app_.engine().sessions().Update(kBent, *detail));
  // The units are changed in the engine's own session, and " Inches" has a leading space and a
  // capital, so the app has to trim and fold the word before comparing it.
  auto in = c.Get("/process/fx-bent-tube/lra-card");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->status, 200) << in->body;
  EXPECT_NE(in->body.find("data-units=\"in\""), std::string::npos);
  // 600 / 25.4 is 23.622, shown with the three decimals named in data-in-dec. data-mm stays in
  // millimetres whichever unit is shown.
  EXPECT_NE(in->body.find(R"(data-mm="600.0000" data-in-dec="3" data-mm-dec="1">23.622 in<)"), std::string::npos)
      << in->body;

  // The engine's refusal of the detail keeps its status.
  auto gone = c.Get("/process/no-such-session/lra-card");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << gone->body;
  EXPECT_EQ(gone->get_header_value("Content-Type"), kTextType);
  EXPECT_TRUE(diagHas("GET /process/no-such-session/lra-card"));
}

// Outside text in the card (die name, warnings, part name) cannot end the
// script element that carries the card, and the card reads back unchanged.
TEST_F(StockEditTest, BendCardDataIsScriptSafeJSON) {
  auto c = app_.Client();
  auto detail = app_.engine().sessions().Detail(kBent);
  ASSERT_TRUE(detail);
  Json& solid = (*detail)["solids"][0];
  solid["name"] = "Hoop </script><script>alert(1)</script>";
  // Each string tries another way out of the script element: its end tag in lower and upper case,
  // and a comment opener, which changes how a browser looks for the end tag. U+2028 is there
  // because older JavaScript takes it for a line break inside a string.
  Json card = {{"die_name", "</script><img src=x onerror=alert(1)> & <!--"},
               {"total_developed_length_mm", 1234.5},
               {"clamp_warnings", Json::array({"Stub < grip </SCRIPT>", "\u2028line"})},
               {"rows", Json::array({{{"label", "B1"}, {"start_x_mm", 100.0}, {"end_x_mm", 200.0}}})}};
  solid["stock"]["bend_mode"] = "mandrel_bender";
  solid["stock"]["mandrel_lra_card"] = card;
  ASSERT_TRUE(app_.engine().sessions().Update(kBent, *detail));

  auto r = c.Get("/process/fx-bent-tube/lra-card");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string open = R"(<script type="application/json" id="lra-card-data">)";
  const auto from = r->body.find(open);
  ASSERT_NE(from, std::string::npos) << r->body;
  const auto start = from + open.size();
  // Takes the first end tag after the opening one, as a browser would. If a string in the card
  // were written raw, the text would be cut short there and the parse below would fail.
  const auto end = r->body.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  const std::string text = r->body.substr(start, end - start);
  for (const char* bad : {"<", ">", "\u2028"}) {
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
  }
  // The escapes belong to JSON itself, so parsing has to give back exactly the strings that were
  // put in.
  auto parsed = base::ParseJSON(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->value("die_name", ""), card["die_name"].get<std::string>());
  EXPECT_EQ((*parsed)["clamp_warnings"], card["clamp_warnings"]);
  EXPECT_EQ((*parsed)["rows"][0].value("start_x_mm", 0.0), 100.0);
  // In the page's text the same strings are escaped.
  EXPECT_EQ(r->body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(r->body.find("<script>alert(1)"), std::string::npos);
  // The visible part of the page needs HTML escapes instead; there a browser would show the JSON
  // ones as they stand.
  EXPECT_NE(r->body.find("Stub &lt; grip &lt;/SCRIPT&gt;"), std::string::npos);
}

// ---- profile

TEST_F(StockEditTest, ProfileEditAnswersAsTheSessionPage) {
  auto c = app_.Client();
  const httplib::Headers htmx = {{"HX-Request", "true"}};
  // The solid is named in the query and the profile in the body; the engine gets both in one JSON
  // object.
  auto r = c.Put("/process/fx-bent-tube/profile?solid_id=solid-1", htmx, "profile=Rectangular", kBendFormType);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(lastBody("PUT", "/v1/process/fx-bent-tube/profile"),
            Json::parse(R"({"profile": "Rectangular", "solid_id": "solid-1"})"));
  auto page = c.Get("/process/fx-bent-tube?solid_id=solid-1", htmx);
  ASSERT_TRUE(page);
  // The edit has to answer with the same page that a later GET shows. Both requests carry the
  // HX-Request header, so the two bodies can be compared whole.
  EXPECT_EQ(r->body, page->body);
  EXPECT_NE(r->body.find(R"(<option value="Rectangular" selected>)"), std::string::npos);
  EXPECT_NE(storedSnapshot(kBent).dump().find(R"("profile":"Rectangular")"), std::string::npos);

  // Back to the detected profile.
  auto reset = c.Put("/process/fx-bent-tube/profile?solid_id=solid-1&profile=reset", htmx, "", kBendFormType);
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->status, 200) << reset->body;
  // This time the profile comes from the query with an empty body, and the word "reset" goes to
  // the engine as it is.
  EXPECT_EQ(lastBody("PUT", "/v1/process/fx-bent-tube/profile")->at("profile"), "reset");
  // Round is the profile the engine detected, so its being selected shows that the change to
  // Rectangular was undone.
  EXPECT_NE(reset->body.find(R"(<option value="Round" selected>)"), std::string::npos);
  auto again = c.Get("/process/fx-bent-tube?solid_id=solid-1", htmx);
  ASSERT_TRUE(again);
  EXPECT_EQ(reset->body, again->body);

  // The engine's refusal keeps its status and message.
  expectPlainAnswer(c.Put("/process/fx-bent-tube/profile?solid_id=solid-9", htmx, "profile=Angle", kBendFormType), 404,
              "solid not found", "unknown solid");
}

// ---- bender die library

TEST_F(StockEditTest, BenderDieLibraryOverHTTP) {
  auto c = app_.Client();
  auto list = c.Get("/api/bender-dies");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  // Used as the starting count for the check at the end, so the test does not depend on how many
  // dies are built in.
  const std::size_t builtIn = Json::parse(list->body)["dies"].size();
  EXPECT_GT(builtIn, 0u);

  auto made = c.Post("/api/bender-dies",
                     R"({"name": "A <b>", "tube_size_mm": 44.45, "nominal_clr_mm": 139.7, "achieved_clr_mm": 139.7,
                         "mandrel_type": null, "wiper_die_required": false, "unknown": 1})",
                     "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  // The answer's JSON escapes angle brackets, while the stored name still holds them.
  EXPECT_NE(made->body.find("A \\u003cb\\u003e"), std::string::npos) << made->body;
  const Json die = Json::parse(made->body)["die"];
  const std::string id = die["id"];
  EXPECT_TRUE(id.starts_with("die_")) << id;
  EXPECT_FALSE(die.contains("mandrel_type")) << "null is not supplied";
  EXPECT_EQ(die["wiper_die_required"], false) << "a present false is supplied";

  // A trailing slash names the same die.
  auto upd = c.Put("/api/bender-dies/" + id + "/", R"({"name": "Renamed"})", "application/json");
  ASSERT_TRUE(upd);
  ASSERT_EQ(upd->status, 200) << upd->body;
  EXPECT_EQ(Json::parse(upd->body)["die"]["name"], "Renamed");
  // An update changes just the members it names: the size from the creation is still 44.45.
  EXPECT_EQ(Json::parse(upd->body)["die"]["tube_size_mm"], 44.45);

  struct Case {
    std::string method, path, body;
    int status;
    std::string text;  // the whole text, or its beginning when it ends in "..."
  };
  // The rows keep two kinds of 400 apart: a body that cannot be decoded, and a die that decodes
  // but breaks a rule, such as the missing nominal_clr_mm. The decode texts end in "..." because
  // what follows is the parser's own wording.
  const std::vector<Case> cases = {
      {"PUT", "/api/bender-dies/", "{}", 400, "Invalid bender die ID"},
      {"DELETE", "/api/bender-dies/a/b", "", 400, "Invalid bender die ID"},
      {"POST", "/api/bender-dies", R"({"name": "x", "tube_size_mm": 40})", 400,
       "bender die validation error: nominal_clr_mm must be greater than 0."},
      {"POST", "/api/bender-dies", "not json", 400, "Invalid bender die JSON: ..."},
      {"POST", "/api/bender-dies", R"({"tube_size_mm": "wide"})", 400, "Invalid bender die JSON: ..."},
      {"PUT", "/api/bender-dies/die_nope", R"({"name": "x"})", 404, "bender die not found: Bender die 'die_nope' not found"},
      {"DELETE", "/api/bender-dies/die_nope", "", 404, "bender die not found: Bender die 'die_nope' not found"},
  };
  for (const Case& k : cases) {
    // The request is built by hand so that one loop can send POST, PUT and DELETE alike.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.body = k.body;
    req.set_header("Content-Type", "application/json");
    auto r = c.send(req);
    const std::string what = k.method + " " + k.path + " " + k.body;
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, k.status) << what << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), kTextType) << what;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    if (k.text.ends_with("...")) {
      EXPECT_TRUE(r->body.starts_with(k.text.substr(0, k.text.size() - 3))) << what << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, k.text + "\n") << what;
    }
  }
  EXPECT_TRUE(diagHas("POST /api/bender-dies decode"));
  EXPECT_TRUE(diagHas("DELETE /api/bender-dies/die_nope"));

  auto del = c.Delete("/api/bender-dies/" + id);
  ASSERT_TRUE(del);
  ASSERT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(del->body, "{\"deleted\":true}\n");
  // Back to the starting count, so the deleted die is gone and none of the refused requests left
  // one behind.
  EXPECT_EQ(Json::parse(c.Get("/api/bender-dies")->body)["dies"].size(), builtIn);

  // Without a shop store every call says so.
  app_.server().ensureServices()->stores.SetShopConfig(nullptr);
  expectPlainAnswer(c.Get("/api/bender-dies"), 502, "shopconfig store is not configured", "no store");
  // Put back so that the fixture ends with the store it started with.
  app_.server().ensureServices()->stores.SetShopConfig(app_.shopConfig());
}

}  // namespace
}  // namespace spindrake::testsupport
