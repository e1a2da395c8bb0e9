// The machine profile endpoints over HTTP, against the stand-in engine:
// the store's refusals as JSON, form and JSON bodies, units, duplicates,
// verification reports and the controller-file import relayed to the engine.

#include <string>

#include "base/json.h"
#include "shop_requests.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr const char* kBuiltIn = "mach_simcnc_default";

// A user profile with the built-in's full settings.
Json userCopy(httplib::Client& c, const std::string& name) {
  // The name is sent even when it is empty, which UnitsAndDuplicates uses to get the store's
  // default name.
  auto r = c.Post(std::string("/machines/") + kBuiltIn + "/duplicate", Json{{"name", name}}.dump(),
                  "application/json");
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  return bodyOf(r);
}

// Each case must fail in the expected way, and the list read at the end shows that none of them
// changed the store.
TEST(MachineEndpoints, BuiltInAndUnknownProfilesAreRefusedAsJSON) {
  AppWithStandin app;
  auto c = app.Client();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    Json reply;
  };
  // A built-in profile answers 403 because it exists but is locked, while an unknown id answers
  // 404. Only the first case gives the whole reply; the others pass a null Json. Both path forms,
  // with and without /api, are used.
  const Case cases[] = {
      {"DELETE", std::string("/machines/") + kBuiltIn, "", 403,
       Json{{"error", "Cannot delete built-in system machine profiles"}, {"code", "forbidden_builtin"}}},
      {"DELETE", "/machines/mach_nope", "", 404, Json()},
      {"GET", "/machines/mach_nope", "", 404, Json()},
      {"PUT", std::string("/api/machines/") + kBuiltIn, R"({"name":"Mine now"})", 403, Json()},
      {"POST", "/machines/mach_nope/default", "", 404, Json()},
  };
  // The content type is sent only along with a body, so the bodiless DELETE, GET and POST carry
  // none.
  for (const Case& cs : cases) {
    expectJSONRefusal(sendBody(c, cs.method, cs.path, cs.body, cs.body.empty() ? "" : "application/json"), cs.status,
                      cs.reply, std::string(cs.method) + " " + cs.path);
  }
  // Still there, and still the default.
  auto list = c.Get("/api/machines");
  // The result is empty when the request itself failed, so the test has to stop here before it is
  // dereferenced.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  Json machines = bodyOf(list);
  // The refused POST to mach_nope/default must not have moved the default.
  EXPECT_EQ(machines["default_machine_id"], kBuiltIn);
  // The count is exact, so adding or removing a stock profile means changing this number.
  EXPECT_EQ(machines["machines"].size(), 21u);
}

// One profile goes through its whole life here, and the order matters: the duplicate-name check
// needs the first profile still stored, and the delete comes last because the earlier steps use
// its id.
TEST(MachineEndpoints, CreateReadUpdateDeleteAndDefault) {
  AppWithStandin app;
  auto c = app.Client();

  // A form whose only field is the name: no advanced settings of its own.
  auto made = c.Post("/machines", "name=Shop+table", "application/x-www-form-urlencoded");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  Json m = bodyOf(made);
  // The store picks the id, so it is taken from the reply and only its prefix is checked.
  const std::string id = m["id"];
  EXPECT_TRUE(id.starts_with("mach_")) << id;
  EXPECT_EQ(m["name"], "Shop table");
  // Profile replies end in a newline, unlike the fixed status replies further down, which are
  // compared without one.
  EXPECT_TRUE(made->body.ends_with("}\n"));

  // JSON keys are matched without regard to letter case.
  auto other = c.Post("/api/machines", R"({"NAME":"Side <table>","Description":"by the door"} trailing)",
                      "application/json");
  // The body has the word "trailing" after the closing brace, so a 201 also shows that text after
  // the first JSON value is ignored.
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 201) << other->body;
  EXPECT_EQ(bodyOf(other)["name"], "Side <table>");
  EXPECT_EQ(bodyOf(other)["description"], "by the door");
  // The raw body is searched because parsing would turn the escapes back into < and > and hide
  // whether they were sent.
  EXPECT_NE(other->body.find("\\u003ctable\\u003e"), std::string::npos) << other->body;

  // Names are compared trimmed and without regard to case: " shop TABLE " clashes with "Shop
  // table". The error quotes the trimmed name but keeps the caller's capitals.
  auto dup = c.Post("/machines", R"({"name":" shop TABLE "})", "application/json");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 400) << dup->body;
  EXPECT_EQ(bodyOf(dup), (Json{{"error", "A machine named \"shop TABLE\" already exists"}}));

  auto got = c.Get("/machines/" + id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(bodyOf(got)["name"], "Shop table");

  auto def = c.Post("/machines/" + id + "/default", "", "application/json");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->status, 200);
  EXPECT_EQ(def->body, R"({"status":"ok"})");
  // The reply above only says ok, so the list is read to see that the default really moved.
  EXPECT_EQ(bodyOf(c.Get("/machines"))["default_machine_id"], id);

  // The profile is the default at this point, so this also shows that being the default does not
  // stop a user profile from being deleted.
  auto gone = sendBody(c, "DELETE", "/machines/" + id, "", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200);
  EXPECT_EQ(gone->body, R"({"status":"deleted"})");
  EXPECT_EQ(gone->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(c.Get("/machines/" + id)->status, 404);
}

// The four updates hit the same profile in turn. The two that must keep the settings come first,
// while the full map is still there to compare with; the later two replace it.
TEST(MachineEndpoints, UpdatesKeepOrReplaceTheAdvancedSettings) {
  AppWithStandin app;
  auto c = app.Client();
  Json copy = userCopy(c, "Plasma table");
  const std::string path = "/machines/" + copy["id"].get<std::string>();
  const std::size_t full = copy["advanced"].size();
  // The copy has to start with many settings, or the later check that a replaced map is smaller
  // would prove little.
  ASSERT_GT(full, 100u);

  // A form rename carries no advanced field: every setting stays.
  auto renamed = c.Put(path, "name=Plasma+table+2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  EXPECT_EQ(bodyOf(renamed)["name"], "Plasma table 2");
  EXPECT_EQ(bodyOf(renamed)["advanced"], copy["advanced"]);

  // JSON without "advanced" keeps them too.
  auto described = c.Put(path, R"({"description":"east bay"})", "application/json");
  ASSERT_TRUE(described);
  ASSERT_EQ(described->status, 200) << described->body;
  EXPECT_EQ(bodyOf(described)["advanced"], copy["advanced"]);
  // The name set by the form rename is still there, so a JSON update changes just the fields it
  // carries.
  EXPECT_EQ(bodyOf(described)["name"], "Plasma table 2");

  // A form that carries advanced fields replaces the whole map with them.
  auto replaced = c.Put(path, "units=in", "application/x-www-form-urlencoded");
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->status, 200) << replaced->body;
  Json adv = bodyOf(replaced)["advanced"];
  // The new map need not hold exactly one key; it must be smaller than the full one and have the
  // units that were sent.
  EXPECT_LT(adv.size(), full);
  EXPECT_EQ(adv["units"], "in") << adv.dump();

  // A JSON map replaces as well, its spellings brought to the canonical keys.
  auto json = c.Put(path, R"({"advanced":{"unit":"mm","postProcessorId":"mach3"}})", "application/json");
  ASSERT_TRUE(json);
  ASSERT_EQ(json->status, 200) << json->body;
  adv = bodyOf(json)["advanced"];
  EXPECT_EQ(adv["units"], "mm") << adv.dump();
  // The old spelling must be gone, not stored next to "units", or the profile would hold the same
  // setting twice.
  EXPECT_FALSE(adv.contains("unit")) << adv.dump();
}

// These refusals come as plain text, not as the JSON errors of the first test, and none of them
// may alter the profile they are aimed at.
TEST(MachineEndpoints, BadBodiesAnswer400Or413) {
  AppWithStandin app;
  auto c = app.Client();
  Json copy = userCopy(c, "Bench");
  const std::string base = "/machines/" + copy["id"].get<std::string>();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string text;  // plain-text reply, when it is fixed
  };
  // The filler alone is 4,194,304 bytes, exactly 4 MiB, and the 11 bytes of JSON around it push
  // the body over the limit.
  const std::string huge = R"({"name":")" + std::string(4 << 20, 'x') + R"("})";
  // The table covers broken JSON, an empty body, an oversized body, a bad percent escape, a
  // malformed content type and a field of the wrong type. For units, two empty spellings count as
  // missing, while a body that cannot be parsed gets its own message.
  const Case cases[] = {
      {"POST", "/machines", "{", "application/json", 400, ""},
      {"POST", "/machines", "", "application/json", 400, "EOF\n"},
      {"POST", "/machines", huge, "application/json", 413, "machine payload exceeds 4 MiB limit\n"},
      {"PUT", base, "name=%zz", "application/x-www-form-urlencoded", 400, ""},
      {"PUT", base, "name=x", "text/", 400, "mime: expected token after slash\n"},
      {"POST", base + "/duplicate", R"({"name": 5})", "application/json", 400, ""},
      {"PUT", base + "/units", R"({"units":"","unit":""})", "application/json", 400, "Missing units parameter\n"},
      {"PUT", base + "/units", "{nope", "application/json", 400, "Invalid JSON payload\n"},
      {"POST", base + "/units", "", "application/x-www-form-urlencoded", 400, "Missing units parameter\n"},
      {"POST", base + "/verification-submit", huge, "application/json", 413, ""},
  };
  for (const Case& cs : cases) {
    auto r = sendBody(c, cs.method, cs.path, cs.body, cs.type);
    ASSERT_TRUE(r) << cs.path;
    // Only the first 40 bytes of the body go into the failure message, which keeps the 4 MiB cases
    // from flooding the log.
    EXPECT_EQ(r->status, cs.status) << cs.method << " " << cs.path << " " << cs.body.substr(0, 40) << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << cs.path;
    // An empty text means the wording is not fixed, so only the status and content type are
    // checked.
    if (!cs.text.empty()) {
      EXPECT_EQ(r->body, cs.text) << cs.path;
    }
  }
  // Several cases were PUTs to this profile, two of them carrying a new name, so the old name
  // shows that nothing was half applied.
  EXPECT_EQ(bodyOf(c.Get(base))["name"], "Bench");
}

TEST(MachineEndpoints, UnitsAndDuplicates) {
  AppWithStandin app;
  auto c = app.Client();
  Json copy = userCopy(c, "");
  // An empty name is treated like a missing one: the store adds "(Copy)" to the name of the source
  // profile.
  EXPECT_EQ(copy["name"], "SimCNC 3.5 (Copy)");
  const std::string base = "/api/machines/" + copy["id"].get<std::string>();

  // An empty JSON body takes the store's next default name.
  auto second = c.Post(std::string("/machines/") + kBuiltIn + "/duplicate", "", "application/json");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 201) << second->body;
  // "(Copy)" was taken by the first duplicate, so the store counts on to 2. This holds only while
  // that first copy exists.
  EXPECT_EQ(bodyOf(second)["name"], "SimCNC 3.5 (Copy 2)");

  // An empty "units" does not count as given, so the value comes from "unit", and "inch" is stored
  // in its short form "in".
  auto inches = c.Put(base + "/units", R"({"units":"","unit":"inch"})", "application/json");
  ASSERT_TRUE(inches);
  ASSERT_EQ(inches->status, 200) << inches->body;
  EXPECT_EQ(bodyOf(inches)["advanced"]["units"], "in");

  // A form: the body's value comes before the query's.
  auto mm = c.Post(base + "/units?units=in", "units=Metric", "application/x-www-form-urlencoded");
  ASSERT_TRUE(mm);
  ASSERT_EQ(mm->status, 200) << mm->body;
  // The profile was already in inches and the query asks for inches too, so "mm" can only have
  // come from the body.
  EXPECT_EQ(bodyOf(mm)["advanced"]["units"], "mm");

  // The unit is valid here and the id is not, giving 404; the next request turns that round and
  // gets 400.
  auto unknown = c.Put("/machines/mach_nope/units", "units=in", "application/x-www-form-urlencoded");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  auto bad = c.Put(base + "/units", R"({"units":"furlongs"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;
}

TEST(MachineEndpoints, VerificationReportsAreStoredAndListed) {
  AppWithStandin app;
  auto c = app.Client();
  // The keys mix spellings on purpose: testerName is read as tester_name and Notes as notes, and
  // the spaces around dry_run_ok are trimmed before it is stored.
  const Json report = {{"tester_email", "ann@example.com"},
                       {"testerName", "Ann"},
                       {"test_cut_result", " dry_run_ok "},
                       {"Notes", "cut clean at 45 A"}};
  // Read as JSON whatever the content type says.
  auto first = c.Post(std::string("/machines/") + kBuiltIn + "/verification-submit", report.dump(), "text/plain");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  Json stored = bodyOf(first);
  EXPECT_EQ(stored["machine_id"], kBuiltIn);
  EXPECT_EQ(stored["tester_name"], "Ann");
  EXPECT_EQ(stored["test_cut_result"], "dry_run_ok");
  EXPECT_EQ(stored["notes"], "cut clean at 45 A");

  // The second report goes to another machine, so the filter by machine below has something to
  // leave out.
  auto second = c.Post("/api/machines/mach_mach3_default/verification-submit", report.dump(), "application/json");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 201) << second->body;

  struct Refusal {
    std::string path;
    std::string body;
    std::string text;
  };
  // An id with a slash in it is refused as an invalid id with 400, not answered as an unknown
  // route.
  const Refusal refusals[] = {
      {"/machines/a/b/verification-submit", report.dump(), "Invalid machine ID\n"},
      {std::string("/machines/") + kBuiltIn + "/verification-submit", "not json", "Invalid JSON request body\n"},
  };
  for (const Refusal& rf : refusals) {
    auto r = c.Post(rf.path, rf.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << rf.path;
    EXPECT_EQ(r->body, rf.text) << rf.path;
  }
  // The body is valid JSON but lacks required fields, and that refusal comes as a JSON error,
  // unlike the plain text of the two above.
  auto missing = c.Post(std::string("/machines/") + kBuiltIn + "/verification-submit",
                        Json{{"tester_email", "ann@example.com"}}.dump(), "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400) << missing->body;
  EXPECT_TRUE(bodyOf(missing)["error"].is_string());

  Json all = bodyOf(c.Get("/machines/verifications"));
  // Two reports were accepted and three posts refused, so a count of 2 shows that no refused
  // report was kept.
  EXPECT_EQ(all["count"], 2);
  EXPECT_EQ(all["submissions"].size(), 2u);
  // The filter is given as machineId with a leading space and still finds the report; the last
  // request uses the machine_id spelling.
  Json one = bodyOf(c.Get(std::string("/api/machines/verifications?machineId=%20") + kBuiltIn));
  ASSERT_EQ(one["count"], 1) << one.dump();
  EXPECT_EQ(one["submissions"][0]["submission_id"], stored["submission_id"]);
  // Filtering by a machine without reports gives an empty result, not an error.
  EXPECT_EQ(bodyOf(c.Get("/machines/verifications?machine_id=nobody"))["count"], 0);
}

TEST(MachineEndpoints, ImportRelaysTheEngineAnswer) {
  AppWithStandin app;
  auto c = app.Client();
  const std::string xml = "<profile><head id=\"2\"/></profile>";

  // A missing controller and one made only of a space are refused alike, under both path forms.
  for (const char* path : {"/api/machines/import", "/machines/import?controller=%20"}) {
    auto r = c.Post(path, xml, "application/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(r), (Json{{"error", "Query parameter 'controller' is required (e.g. ?controller=flashcut)."},
                               {"error_type", "invalid_parameter"}}));
  }
  // The parameter is checked before the engine is called, so the engine must not have seen either
  // request.
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/machines/import"), 0);

  // Only the controller and the head reach the engine.
  auto ok = c.Post("/api/machines/import?controller=flashcut&head_id=2&token=x", xml, "application/xml");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  auto sent = app.engine().controls().LastRequest("POST", "/v1/machines/import");
  ASSERT_TRUE(sent);
  // The token parameter was sent but must not show up here.
  EXPECT_EQ(sent->query, "controller=flashcut&head_id=2");
  EXPECT_EQ(sent->body, xml);
  EXPECT_EQ(sent->Header("Content-Type"), "application/xml");
  Json imported = bodyOf(ok);
  EXPECT_EQ(imported["machine"]["controller"], "flashcut");
  // The engine reports how many bytes it read, so a body cut short or re-encoded on the way would
  // fail here.
  EXPECT_EQ(imported["bytes_read"], xml.size());

  // The engine's refusal passes through with its status and body.
  auto refused = c.Post("/machines/import?controller=linuxcnc", xml, "application/xml");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(bodyOf(refused)["code"], "UNSUPPORTED_CONTROLLER") << refused->body;

  // A failure without a body is told as JSON; one that is no engine answer is 502.
  app.engine().controls().AddFault({.method = "POST", .path = "/v1/machines/import", .status = 503, .body = ""});
  // The fault just added answers this call with 503 and no body, so the error text has to be
  // supplied by the server.
  auto empty = c.Post("/machines/import?controller=mach3", xml, "application/xml");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 503);
  EXPECT_TRUE(bodyOf(empty)["error"].is_string()) << empty->body;

  // This is one byte over 16 MiB, or 16,777,217 bytes, a larger bound than the 4 MiB for profile
  // bodies.
  auto big = c.Post("/machines/import?controller=mach3", std::string((16 << 20) + 1, 'x'), "application/xml");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The three calls are the flashcut import, the linuxcnc refusal and the faulted mach3 call. The
  // oversized body was turned away before the engine.
  EXPECT_EQ(app.engine().controls().CallCount("POST", "/v1/machines/import"), 3);
}

}  // namespace
}  // namespace spindrake::testsupport
