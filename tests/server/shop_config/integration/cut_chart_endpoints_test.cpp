// The cut chart endpoints over HTTP against the application: lists with
// filters, one preset's life from a form to its deletion, the refusals as
// JSON or plain text, import and reset of whole charts, and matching with
// the default machine's torch.

#include <set>
#include <string>

#include "base/gofmt.h"
#include "base/json.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_requests.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr std::size_t kShippedCutPresets = 1025;
constexpr const char* kCutChartForm = "application/x-www-form-urlencoded";

TEST(CutChartEndpoints, ListsFilterByQuery) {
  AppWithStandin app;
  auto c = app.Client();
  Json all = getJSONAnswer(c, "/cut-charts");
  ASSERT_EQ(all["presets"].size(), kShippedCutPresets);
  EXPECT_EQ(all["count"], kShippedCutPresets);
  EXPECT_EQ(all["active_preset_id"], all["presets"][0]["id"]);

  // An amperage that is no number filters nothing.
  EXPECT_EQ(getJSONAnswer(c, "/api/cut-charts?amperage=abc")["count"], kShippedCutPresets);

  // The consumable type in either spelling, whatever its letter case: the
  // FineCut rows of every source and nothing else.
  Json fine = getJSONAnswer(c, "/cut-charts?consumableType=finecut");
  ASSERT_GT(fine["count"].get<int>(), 0);
  std::set<std::string> sources;
  for (const Json& p : fine["presets"]) {
    EXPECT_EQ(p["consumable_type"], "FineCut") << p.dump();
    sources.insert(p["source"].get<std::string>());
  }
  EXPECT_GT(sources.size(), 1u);
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts?consumable_type=FINECUT&consumableType=nothing")["count"], fine["count"]);

  // Material, amperage and source together narrow to matching rows only.
  const Json& first = all["presets"][0];
  // (the test client escapes a "+" of its own, so spaces go as %20)
  const std::string query = "/cut-charts?material=" + base::PathEscape(first["material"].get<std::string>()) +
                            "&amperage=" + std::to_string(first["amperage"].get<double>()) +
                            "&source=" + base::PathEscape(first["source"].get<std::string>());
  Json narrowed = getJSONAnswer(c, query);
  ASSERT_GT(narrowed["count"].get<int>(), 0) << query << " " << first.dump();
  EXPECT_LT(narrowed["count"].get<std::size_t>(), kShippedCutPresets);
  for (const Json& p : narrowed["presets"]) {
    EXPECT_EQ(p["material"], first["material"]);
    EXPECT_EQ(p["source"], first["source"]);
    EXPECT_EQ(p["amperage"], first["amperage"]);
  }
}

TEST(CutChartEndpoints, RefusalsAnswerJSONOrPlainText) {
  AppWithStandin app;
  auto c = app.Client();
  // JSON refusals carry an "error" (compared when `reply` is set); plain
  // ones are compared when `text` is not empty.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* type;
    int status;
    bool json;
    Json reply;
    const char* text;
  };
  const char* kNoThickness = "Missing or invalid query parameter: 'thickness' or 'thickness_mm'";
  const Case cases[] = {
      {"GET", "/cut-charts/", "", "", 404, true, Json{{"error", "Cut preset ID must not be empty"}}, ""},
      {"GET", "/api/cut-charts/NOPE", "", "", 404, true, Json{{"error", "Preset 'NOPE' not found"}}, ""},
      {"DELETE", "/api/cut-charts/NOPE", "", "", 404, true, Json{{"error", "Preset 'NOPE' not found"}}, ""},
      {"PUT", "/cut-charts/NOPE", R"({"name":"x"})", "application/json", 404, true,
       Json{{"error", "Preset 'NOPE' not found"}}, ""},
      {"POST", "/cut-charts", "{}", "application/json", 400, true, Json(), ""},
      {"POST", "/cut-charts", "null", "application/json", 400, true, Json(), ""},
      {"POST", "/cut-charts", R"({"name":"x","feed_rate":"fast"})", "application/json", 400, true, Json(), ""},
      {"POST", "/cut-charts/import", "  ", "text/plain", 400, true, Json(), ""},
      {"POST", "/cut-charts/import", "{\"presets\": 5}", "", 400, true, Json(), ""},
      {"POST", "/cut-charts", R"({"name": )", "application/json", 400, false, Json(), ""},
      {"POST", "/cut-charts", "[1]", "application/json", 400, false, Json(), ""},
      {"POST", "/cut-charts", "", "application/json", 400, false, Json(), "EOF"},
      {"GET", "/cut-charts/match", "", "", 400, false, Json(), kNoThickness},
      {"GET", "/cut-charts/match?thickness=0&thickness_mm=", "", "", 400, false, Json(), kNoThickness},
      {"GET", "/cut-charts/match?thickness_mm=abc&thickness=3", "", "", 400, false, Json(), kNoThickness},
  };
  for (const Case& cs : cases) {
    const std::string what = std::string(cs.method) + " " + cs.path + " " + cs.body;
    auto r = sendBody(c, cs.method, cs.path, cs.body, cs.type);
    if (cs.json) {
      expectJSONRefusal(r, cs.status, cs.reply, what);
    } else {
      expectPlainAnswer(r, cs.status, cs.text, what);
    }
  }
  // The texts of the store's and the services' refusals.
  auto noName = c.Post("/cut-charts", "{}", "application/json");
  EXPECT_NE(bodyOf(noName)["error"].get<std::string>().find("Cut preset name must not be empty"), std::string::npos)
      << noName->body;
  auto noMap = c.Post("/cut-charts", "null", "application/json");
  EXPECT_TRUE(bodyOf(noMap)["error"].get<std::string>().ends_with(": cut preset payload must not be empty"))
      << noMap->body;
  auto empty = c.Post("/cut-charts/import", "", "application/json");
  EXPECT_TRUE(bodyOf(empty)["error"].get<std::string>().ends_with("empty import payload")) << empty->body;

  const std::string diag = app.server().diagLog().Format();
  for (const char* tag : {"cut_charts:create_decode_json", "cut_charts:create", "cut_charts:get",
                          "cut_charts:delete", "cut_charts:update", "cut_charts:import"}) {
    EXPECT_NE(diag.find(tag), std::string::npos) << tag;
  }
  // Nothing was created on the way.
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts")["count"], kShippedCutPresets);
}

TEST(CutChartEndpoints, APresetFromAFormToItsDeletion) {
  AppWithStandin app;
  auto c = app.Client();
  // An amperage that does not parse counts as absent, so the defaults fill in.
  auto made = c.Post("/cut-charts",
                     "name=Shop+mild+3mm&material=Mild+Steel&thickness=3&feedRate=+2500+&amperage=abc&kerf=&"
                     "consumableType=+FineCut+&pierceDelay=0.4",
                     kCutChartForm);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  Json p = bodyOf(made);
  const std::string id = p["id"];
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(p["name"], "Shop mild 3mm");
  EXPECT_EQ(p["thickness_mm"], 3.0);
  EXPECT_EQ(p["feed_rate"], 2500.0);
  EXPECT_EQ(p["amperage"], 45.0);
  EXPECT_EQ(p["cut_voltage"], 130.0);
  EXPECT_EQ(p["kerf_width"], 1.5);
  EXPECT_EQ(p["cut_height"], 1.5);
  EXPECT_EQ(p["pierce_height"], 3.0);
  EXPECT_EQ(p["pierce_time_seconds"], 0.4);
  EXPECT_EQ(p["consumable_type"], "FineCut");
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts/" + id), p);
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts")["count"], kShippedCutPresets + 1);

  // A refused change leaves the preset as it was; an empty one changes
  // nothing; a real one changes only its field.
  auto refused = c.Put("/api/cut-charts/" + id, R"({"feed_rate": 0})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_NE(bodyOf(refused)["error"].get<std::string>().find("feed_rate must be greater than 0"), std::string::npos)
      << refused->body;
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts/" + id), p);
  auto same = c.Put("/cut-charts/" + id, "{}", "application/json");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200) << same->body;
  EXPECT_EQ(bodyOf(same), p);
  auto faster = c.Put("/cut-charts/" + id, "feed=2800", kCutChartForm);
  ASSERT_TRUE(faster);
  ASSERT_EQ(faster->status, 200) << faster->body;
  Json changed = p;
  changed["feed_rate"] = 2800.0;
  EXPECT_EQ(bodyOf(faster), changed);

  // The reply names the id as the path gave it.
  auto gone = sendBody(c, "DELETE", "/api/cut-charts/" + id, "", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200);
  EXPECT_EQ(gone->body, R"({"id":")" + id + R"(","status":"deleted"})" + "\n");
  EXPECT_EQ(c.Get("/cut-charts/" + id)->status, 404);
}

TEST(CutChartEndpoints, ImportAndResetWholeCharts) {
  AppWithStandin app;
  auto c = app.Client();
  auto none = c.Post("/cut-charts/import", "[]", "text/plain");
  ASSERT_TRUE(none);
  ASSERT_EQ(none->status, 200) << none->body.substr(0, 200);
  Json nothing = bodyOf(none);
  EXPECT_EQ(nothing["imported"], 0);
  EXPECT_EQ(nothing["created"], 0);
  EXPECT_EQ(nothing["presets"].size(), kShippedCutPresets);

  const std::string row = R"({"name":"Imported <row>","material":"Aluminum","thickness_mm":2,"feed_rate":4000})";
  auto one = c.Post("/api/cut-charts/import", R"({"presets":[)" + row + "]}", "application/json");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body.substr(0, 200);
  EXPECT_EQ(bodyOf(one)["created"], 1);
  EXPECT_EQ(bodyOf(one)["count"], kShippedCutPresets + 1);
  EXPECT_NE(one->body.find("Imported \\u003crow\\u003e"), std::string::npos);

  // A body beyond the limit is refused as too large, not cut short into
  // JSON that fails to decode; nothing of it is stored.
  std::string huge = "[" + row;
  while (huge.size() <= (std::size_t{16} << 20)) {
    huge += "," + row;
  }
  huge += "]";
  auto tooBig = c.Post("/cut-charts/import", huge, "application/json");
  expectPlainAnswer(tooBig, 413, "Import payload exceeds 16 MiB limit", "oversize import");
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts")["count"], kShippedCutPresets + 1);

  auto reset = c.Post("/cut-charts/reset", "", "text/plain");
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->status, 200);
  Json charts = bodyOf(reset);
  EXPECT_EQ(charts["count"], kShippedCutPresets);
  EXPECT_EQ(charts["presets"].size(), kShippedCutPresets);
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts?material=Aluminum")["presets"].dump().find("Imported"), std::string::npos);
}

TEST(CutChartEndpoints, MatchUsesTheDefaultMachinesTorch) {
  AppWithStandin app;
  auto c = app.Client();
  auto sourceOf = [&](const std::string& query) {
    Json p = getJSONAnswer(c, "/cut-charts/match?" + query);
    EXPECT_TRUE(p["feed_rate"].is_number()) << p.dump();
    return p.value("source", std::string());
  };
  EXPECT_TRUE(sourceOf("thickness=3&material=Mild%20Steel").starts_with("HT SYNC")) << "built-in default machine";
  EXPECT_TRUE(sourceOf("thickness_mm=3&material=Mild%20Steel&torchFamily=generic_air_plasma")
                  .starts_with("Generic Air"));

  auto made = c.Post("/machines", R"({"name":"Air table","advanced":{"plasmaTorchFamily":"generic_air_plasma"}})",
                     "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  auto def = c.Post("/machines/" + bodyOf(made)["id"].get<std::string>() + "/default", "", "application/json");
  ASSERT_TRUE(def);
  ASSERT_EQ(def->status, 200);
  EXPECT_TRUE(sourceOf("thickness=3&material=Mild%20Steel").starts_with("Generic Air"));
  // An asked-for family still wins over the machine's.
  EXPECT_TRUE(sourceOf("thickness=3&material=Mild%20Steel&torch_family=hypertherm_sync").starts_with("HT SYNC"));

  // A thickness that is no finite number reaches the services' own check.
  auto inf = c.Get("/cut-charts/match?thickness=inf");
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->status, 400) << inf->body;
}

}  // namespace
}  // namespace spindrake::testsupport
