// The session settings update and the machine switch, end to end: the
// application's routes against the stand-in engine, over HTTP and gRPC.

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "support/app_standin.h"
#include "app/session_workflows.h"
#include "server/diag_log.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr const char* kSettingsSession = "fx-round-tube";
constexpr const char* kSettingsPath = "/process/fx-round-tube/settings";
constexpr const char* kMachinePath = "/process/fx-round-tube/machine";
// Script answers are compared whole, as head, JSON and tail joined together. A change to the
// script text on the server has to be repeated here, down to blanks and semicolons.
const std::string kSettingsScriptHead =
    "<script>if (window.showSavedToast) { window.showSavedToast('Settings saved'); } "
    "if (window.onSessionSettingsUpdated) { window.onSessionSettingsUpdated(";
const std::string kSettingsScriptTail = "); }</script>";
// This script keeps the reply in a const inside a function, so it adds no global name to the page;
// the settings script passes the reply straight to the call.
const std::string kMachineScriptHead =
    "<script>(function(){ if (window.showSavedToast) { window.showSavedToast('Machine active'); } const detail = ";
const std::string kMachineScriptTail =
    "; if (window.onSessionMachineUpdated) { window.onSessionMachineUpdated(detail); } })();</script>";

// What the engine got of the last settings update, on either road.
struct SentSettings {
  // Starts as an object, so looking up a key is valid even when the request carried no settings.
  // The machine profile and presets are kept out of it on both roads.
  Json patch = Json::object();
  Json machineConfig;  // null when none
  Json cutPresets;     // null when none
};

SentSettings lastSettings(AppWithStandin& app, bool grpc) {
  SentSettings out;
  if (grpc) {
    auto r = app.engine().controls().LastRequest(standin::kGRPCMethod,
                                                 "/spindrake.v1.SessionService/UpdateSessionSettings");
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE does not end the function, so the empty result is returned here before r is
    // dereferenced.
    if (!r) {
      return out;
    }
    // The JSON members are bytes fields, so their protocol JSON is Base64.
    auto bytesJSON = [](const Json& v) { return Json::parse(base::Base64Decode(v.get<std::string>()).value()); };
    Json body = Json::parse(r->body);
    if (body.contains("settingsPatchJson")) {
      out.patch = bytesJSON(body["settingsPatchJson"]);
    }
    // The profile is a message field and already appears as a JSON object. The patch and the
    // presets are bytes and need the Base64 step.
    out.machineConfig = body.value("machineConfig", Json());
    if (body.contains("cutPresetsJson")) {
      out.cutPresets = bytesJSON(body["cutPresetsJson"]);
    }
    return out;
  }
  auto r = app.engine().controls().LastRequest("PUT", std::string("/v1/process/") + kSettingsSession + "/settings");
  EXPECT_TRUE(r.has_value());
  if (!r) {
    return out;
  }
  // Over HTTP the settings, the profile and the presets share one object. The last two are copied
  // out first and then erased, which leaves the same patch that gRPC delivers on its own.
  out.patch = Json::parse(r->body);
  out.machineConfig = out.patch.value("machine_config", Json());
  out.cutPresets = out.patch.value("cut_presets", Json());
  out.patch.erase("machine_config");
  out.patch.erase("cut_presets");
  return out;
}

// The machine profile the engine got with the last machine switch.
Json lastMachineProfile(AppWithStandin& app, bool grpc, std::string* machineID = nullptr) {
  // On this road machineID is left untouched, so a caller may check it only after an HTTP run.
  if (grpc) {
    auto r = app.engine().controls().LastRequest(standin::kGRPCMethod,
                                                 "/spindrake.v1.SessionService/SetSessionMachine");
    EXPECT_TRUE(r.has_value()) << "the switch did not take the gRPC road";
    return r ? Json::parse(r->body).value("machineConfig", Json()) : Json();
  }
  auto r = app.engine().controls().LastRequest("PUT", std::string("/v1/process/") + kSettingsSession + "/machine");
  EXPECT_TRUE(r.has_value());
  if (!r) {
    return Json();
  }
  Json body = Json::parse(r->body);
  // "<absent>" tells a request without the key from one that sends an empty id.
  if (machineID != nullptr) {
    *machineID = body.value("machine_id", "<absent>");
  }
  return body.value("machine_config", Json());
}

// Reads the id from the running shop configuration, so the tests do not depend on a fixed machine
// name. Without a default machine it records a failure and returns an empty string.
std::string defaultMachineID(AppWithStandin& app) {
  auto m = app.shopConfig()->DefaultMachine();
  EXPECT_TRUE(m.has_value());
  return m ? m->ID : std::string();
}

class SettingsRoads : public ::testing::TestWithParam<bool> {};

TEST_P(SettingsRoads, ScriptEscapesTheReplyAndJSONCarriesTheSolids) {
  AppWithStandin app({.grpc = GetParam()});
  auto c = app.Client();
  // Holds the three characters that matter inside a script: <, > and &. JSON sent as JSON keeps
  // them, and the script form has to escape them.
  const std::string body = R"({"material": "A<b>&c"})";

  auto asJSON = c.Put(kSettingsPath, {{"Accept", "application/json"}}, body, "application/json");
  ASSERT_TRUE(asJSON);
  ASSERT_EQ(asJSON->status, 200) << asJSON->body;
  EXPECT_EQ(asJSON->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(asJSON->body.find("A<b>&c"), std::string::npos) << asJSON->body;
  Json reply = Json::parse(asJSON->body);
  ASSERT_TRUE(reply["solids"].is_array()) << asJSON->body;
  ASSERT_EQ(reply["solids"].size(), 1u);
  EXPECT_EQ(reply["solids"][0]["id"], "solid-1");
  EXPECT_EQ(reply["solids"][0]["name"], "Handrail post");

  auto asScript = c.Put(kSettingsPath, body, "application/json");
  ASSERT_TRUE(asScript);
  ASSERT_EQ(asScript->status, 200);
  EXPECT_EQ(asScript->get_header_value("Content-Type"), "text/html");
  // The two replies come from separate updates with the same body, so the script must hold exactly
  // the JSON of the first one, escaped.
  EXPECT_EQ(asScript->body, kSettingsScriptHead + base::EscapeJSONForHTML(asJSON->body) + kSettingsScriptTail);
  EXPECT_EQ(asScript->body.find("<b>"), std::string::npos);
  EXPECT_NE(asScript->body.find(R"(A\u003cb\u003e\u0026c)"), std::string::npos);

  // An HTMX request gets the script too: only Accept decides here.
  auto htmx = c.Put(kSettingsPath, {{"HX-Request", "true"}}, body, "application/json");
  ASSERT_TRUE(htmx);
  EXPECT_EQ(htmx->body, asScript->body);
}

TEST_P(SettingsRoads, MachineProfileAndCutPresetsReachTheEngine) {
  AppWithStandin app({.grpc = GetParam()});
  const std::string machine = defaultMachineID(app);
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kSettingsSession);
  // Proves that the run is registered, so that the count of 0 after the update means it was
  // cancelled and not that it never existed.
  ASSERT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 1u);

  // The form sends only the marker invert_motor_x_present and no value for the switch itself,
  // which is how an unticked box arrives. It must become false and not be left out.
  auto res = app.Client().Put(kSettingsPath, "machine_id=" + machine + "&feed_rate=1500&invert_motor_x_present=1",
                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 0u) << "the settings change must cancel the pending run";
  EXPECT_TRUE(ctx.Err().has_value());

  SentSettings sent = lastSettings(app, GetParam());
  EXPECT_EQ(sent.patch["machine_id"], machine);
  // Form values arrive as text; the engine must get the number 1500 and not "1500".
  EXPECT_EQ(sent.patch["feed_rate"], 1500.0);
  EXPECT_EQ(sent.patch["invertMotorX"], false);
  // The form named only the machine's id, so the profile and the cut presets checked below were
  // added by the application.
  ASSERT_TRUE(sent.machineConfig.is_object()) << sent.patch.dump();
  EXPECT_EQ(sent.machineConfig["id"], machine);
  ASSERT_TRUE(sent.cutPresets.is_array());
  EXPECT_FALSE(sent.cutPresets.empty());

  auto store = app.server().ensureServices()->stores.MetaStoreForTest();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->GetSessionSnapshot(base::Ctx::Background(), kSettingsSession).has_value())
      << "no snapshot stored after the change";
}

TEST_P(SettingsRoads, MachineSwitchAnswersByTheHTMXRule) {
  AppWithStandin app({.grpc = GetParam()});
  const std::string machine = defaultMachineID(app);
  // This run must outlive every switch below; the count and ctx are checked at the end of the
  // test.
  auto [ctx, cancel] = app.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kSettingsSession);
  auto c = app.Client();
  const std::string form = "machine_id=" + machine;

  auto plain = c.Put(kMachinePath, form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
  // The last character is cut off further down to build the expected script, so it has to be known
  // to be the newline.
  ASSERT_TRUE(plain->body.ends_with("\n"));
  Json detail = Json::parse(plain->body);
  EXPECT_EQ(detail["process_id"], kSettingsSession);
  EXPECT_EQ(lastMachineProfile(app, GetParam())["id"], machine);

  auto htmx = c.Put(kMachinePath, {{"HX-Request", "true"}}, form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(htmx);
  EXPECT_EQ(htmx->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The script embeds the same JSON without its closing newline.
  EXPECT_EQ(htmx->body, kMachineScriptHead + plain->body.substr(0, plain->body.size() - 1) + kMachineScriptTail);

  // Two ways to get JSON although HX-Request is present: an Accept header that lists
  // application/json wins, even after text/html, and the value "TRUE" does not count as "true".
  for (auto headers : {httplib::Headers{{"HX-Request", "true"}, {"Accept", "text/html, application/json"}},
                       httplib::Headers{{"HX-Request", "TRUE"}}}) {
    auto json = c.Put(kMachinePath, headers, form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(app.server().sessions().facts().PendingGenerationsForTest(), 1u) << "a machine switch must not cancel G-code";
  EXPECT_FALSE(ctx.Err().has_value());
}

TEST_P(SettingsRoads, MachineIDThatIsNoTextTakesTheDefaultProfile) {
  AppWithStandin app({.grpc = GetParam()});
  const std::string machine = defaultMachineID(app);
  auto c = app.Client();
  // A number as the id and an empty body are both accepted and treated as if no machine had been
  // named.
  for (const std::string body : {R"({"machine_id": 5})", ""}) {
    auto res = c.Put(kMachinePath, body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << body << ": " << res->body;
    std::string sentID;
    Json profile = lastMachineProfile(app, GetParam(), &sentID);
    EXPECT_EQ(profile["id"], machine) << body;
    if (!GetParam()) {
      // Only the profile falls back to the default machine; the id is still sent, as an empty
      // string.
      EXPECT_EQ(sentID, "") << body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SettingsRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grpc" : "http"; });

TEST(SettingsEndpoint, ProfileLookupsFollowTheBody) {
  AppWithStandin app;
  auto c = app.Client();

  // An unknown machine: recorded, sent without a profile.
  auto unknown = c.Put(kSettingsPath, R"({"machineId": " nope "})", "application/json");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->status, 200);
  SentSettings sent = lastSettings(app, false);
  // The trimmed id is added under machine_id, while the key the client used keeps its blanks: "
  // nope " stays as machineId and "nope" is what gets looked up.
  EXPECT_EQ(sent.patch["machine_id"], "nope");
  EXPECT_EQ(sent.patch["machineId"], " nope ");
  EXPECT_TRUE(sent.machineConfig.is_null());
  EXPECT_NE(app.server().diagLog().Format().find("[settings:resolve_machine_snapshot]"), std::string::npos);

  // A profile in the body is sent as given, with no lookup.
  const std::string machine = defaultMachineID(app);
  // The id belongs to a real machine, so a lookup would succeed and return a different profile.
  // Getting "custom" back shows that the body's own profile wins.
  auto given = c.Put(kSettingsPath,
                     R"({"machine_id": ")" + machine + R"(", "machine_config": {"id": "custom", "name": "Mine"}})",
                     "application/json");
  ASSERT_TRUE(given);
  ASSERT_EQ(given->status, 200);
  EXPECT_EQ(lastSettings(app, false).machineConfig, Json::parse(R"({"id": "custom", "name": "Mine"})"));

  // Blanks in the form stay as sent; nothing is looked up for them.
  auto blank = c.Put(kSettingsPath, "machine_id=%20%20", "application/x-www-form-urlencoded");
  ASSERT_TRUE(blank);
  sent = lastSettings(app, false);
  // The form's %20%20 decodes to two blanks, which are passed on untrimmed, unlike the machineId
  // alias above.
  EXPECT_EQ(sent.patch["machine_id"], "  ");
  EXPECT_TRUE(sent.machineConfig.is_null());
}

TEST(SettingsEndpoint, EngineRepliesAndRefusals) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string enginePath = std::string("/v1/process/") + kSettingsSession + "/settings";

  // The fault applies to the engine's path under /v1, not to the path the client calls.
  app.engine().controls().AddFault({.method = "PUT", .path = enginePath, .status = 422,
                                    .body = R"({"error": "feed too fast"})"});
  auto refused = c.Put(kSettingsPath, "feed_rate=99999", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  // Only the text of the error member reaches the client, as plain text with a newline after it.
  EXPECT_EQ(refused->body, "feed too fast\n");

  // An empty engine reply: "{}" as JSON, and {} as the script's argument.
  app.engine().controls().AddFault({.method = "PUT", .path = enginePath, .status = 200, .body = "", .count = 2});
  // The fault above has a count of 2 because this request and the script request after it both
  // need the empty reply. The empty request body is valid too and counts as no changes.
  auto emptyJSON = c.Put(kSettingsPath, {{"Accept", "application/json"}}, "", "application/json");
  ASSERT_TRUE(emptyJSON);
  EXPECT_EQ(emptyJSON->status, 200);
  EXPECT_EQ(emptyJSON->body, "{}");
  auto emptyScript = c.Put(kSettingsPath, "", "application/json");
  ASSERT_TRUE(emptyScript);
  EXPECT_EQ(emptyScript->body, kSettingsScriptHead + "{}" + kSettingsScriptTail);

  // A reply that is no JSON never lands inside the script.
  app.engine().controls().AddFault({.method = "PUT", .path = enginePath, .status = 200,
                                    .body = "1);alert(1);(", .content_type = "text/plain"});
  auto odd = c.Put(kSettingsPath, "", "application/json");
  ASSERT_TRUE(odd);
  // Placed in the script as it is, the reply would close the call after 1 and run alert as a
  // statement of its own. An empty object takes its place.
  EXPECT_EQ(odd->body, kSettingsScriptHead + "{}" + kSettingsScriptTail);
}

// A body that says it is JSON and is not was saved as the form fields alone
// and answered "Settings saved": it is refused, and the engine hears nothing.
TEST(SettingsEndpoint, BodiesThatAreNoJSONAreRefused) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string settingsPath = std::string("/v1/process/") + kSettingsSession + "/settings";
  const std::string machinePath = std::string("/v1/process/") + kSettingsSession + "/machine";
  // Well-formed JSON, but nested 201 levels deep: the object and 200 arrays inside it. It is
  // refused for its depth with the same message as broken text.
  const std::string deep = R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Covers text that is no JSON, an object that breaks off after a key, and the deep nesting. An
  // empty body is not among them, as both routes accept it.
  for (const std::string& body : {std::string("{not json"), std::string(R"({"feed_rate": )"), deep}) {
    for (const char* path : {kSettingsPath, kMachinePath}) {
      auto res = c.Put(path, body, "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 400) << path << " " << body;
      EXPECT_EQ(res->body, "Invalid JSON payload\n") << path;
    }
  }
  // Counted after all six requests, three bodies on two routes, so not one of them may have
  // reached the engine.
  EXPECT_EQ(app.engine().controls().CallCount("PUT", settingsPath), 0);
  EXPECT_EQ(app.engine().controls().CallCount("PUT", machinePath), 0);
}

}  // namespace
}  // namespace spindrake::testsupport
