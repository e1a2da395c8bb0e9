// The preference endpoints over HTTP against the application: the document
// with its defaults, patches that set, clear and refuse, the body limit, and
// reset under both routes.

#include <string>

#include "base/json.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_requests.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// Sends one request and returns the parsed document, after checking for status 200, the JSON type
// and a body that ends in a closing brace and a newline. An empty body goes out without a
// Content-Type. Since the checks do not stop the test, a caller can get a document from a reply
// that already failed one of them.
Json preferencesDoc(httplib::Client& c, const std::string& method, const std::string& path, const std::string& body) {
  auto r = sendBody(c, method, path, body, body.empty() ? "" : "application/json");
  EXPECT_TRUE(r) << method << " " << path;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a missing reply is recorded
  // above and left here; the lines below would read through an empty result.
  if (!r) {
    return Json();
  }
  EXPECT_EQ(r->status, 200) << method << " " << path << " " << body << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(r->body.ends_with("}\n"));
  return bodyOf(r);
}

// `text` is matched as a prefix, so an empty one leaves only the status and the plain-text type
// checked. A failed ASSERT leaves this helper alone; the calling test goes on.
void expectPreferenceRefusal(httplib::Client& c, const std::string& body, int status, const std::string& text) {
  auto r = c.Put("/api/preferences", body, "application/json");
  ASSERT_TRUE(r);
  // Only the first 80 characters are printed, or the body of over 1 MiB would fill the failure
  // message.
  EXPECT_EQ(r->status, status) << body.substr(0, 80) << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->body.starts_with(text)) << r->body;
}

TEST(PreferenceEndpoints, AFreshInstallationHasOnlyDefaults) {
  AppWithStandin app;
  auto c = app.Client();
  Json doc = preferencesDoc(c, "GET", "/api/preferences", "");
  EXPECT_EQ(doc["preferences"], Json::object());
  ASSERT_TRUE(doc["factory_defaults"].is_object());
  EXPECT_GT(doc["factory_defaults"].size(), 10u) << doc["factory_defaults"].dump();
  EXPECT_TRUE(doc["factory_defaults"]["pack"].is_object());
  EXPECT_TRUE(doc["factory_defaults"]["features"].is_object());
  // Only the number of keys is compared, so a machine's values may differ from the factory ones.
  EXPECT_EQ(doc["active_machine_defaults"].size(), doc["factory_defaults"].size());
  EXPECT_EQ(doc["active_machine_id"], "mach_simcnc_default");
  EXPECT_FALSE(doc["active_machine_name"].get<std::string>().empty());
  EXPECT_EQ(doc["active_machine_units"], "mm");
  EXPECT_TRUE(doc["active_machine_supports_dynamic_amperage"].is_boolean());
  // The same document without the prefix, and for HEAD only the headers.
  EXPECT_EQ(preferencesDoc(c, "GET", "/preferences", ""), doc);
  // preferencesDoc cannot serve here: it expects a body to parse, and a HEAD reply has none.
  auto head = c.Head("/preferences");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
}

TEST(PreferenceEndpoints, PatchesSetClearAndRefuse) {
  AppWithStandin app;
  auto c = app.Client();
  // No body stores a document with only its time.
  Json empty = preferencesDoc(c, "PUT", "/api/preferences", "");
  // With the size held to one, finding updated_at below also shows that nothing else was stored.
  EXPECT_EQ(empty["preferences"].size(), 1u) << empty["preferences"].dump();
  EXPECT_TRUE(empty["preferences"]["updated_at"].is_string());
  EXPECT_EQ(preferencesDoc(c, "POST", "/preferences", "null")["preferences"].size(), 1u);

  // The weld intent is sent under both spellings with different values, and the snake-case one
  // must win. The gas mix comes in camel case alone and must be stored in snake case.
  Json set = preferencesDoc(
      c, "PUT", "/api/preferences",
      R"({"defaultGasMix":"air","defaultWeldIntent":"mechanicalSlipFit","default_weld_intent":"productionMIGGeneral",
          "material":"Mild Steel","part_label_scribe_mode":"mark"})");
  const Json& p = set["preferences"];
  EXPECT_EQ(p["default_gas_mix"], "air");
  EXPECT_EQ(p["default_weld_intent"], "productionMIGGeneral");
  EXPECT_EQ(p["material"], "Mild Steel");
  EXPECT_EQ(p["part_label_scribe_mode"], "mark");

  // A blank Smart CAM default clears the stored one; the same blank under
  // another key leaves its value.
  Json cleared = preferencesDoc(c, "PUT", "/api/preferences",
                                R"({"defaultGasMix":" ","part_label_scribe_mode":"  "})")["preferences"];
  EXPECT_FALSE(cleared.contains("default_gas_mix")) << cleared.dump();
  EXPECT_EQ(cleared["part_label_scribe_mode"], "mark");
  // A key the patch does not mention keeps its value, so a PUT merges into the stored document and
  // does not replace it.
  EXPECT_EQ(cleared["default_weld_intent"], "productionMIGGeneral");

  // A clear list that is no list clears nothing; a messy list clears its key once.
  EXPECT_EQ(preferencesDoc(c, "PUT", "/api/preferences", R"({"clear_keys":"material"})")["preferences"]["material"],
            "Mild Steel");
  // " material " is trimmed to the same key as the second entry, and the number 5 is passed over
  // without refusing the request.
  Json noMaterial = preferencesDoc(c, "PUT", "/api/preferences",
                                   R"({"clear_keys":[" material ","material",5]})")["preferences"];
  EXPECT_FALSE(noMaterial.contains("material")) << noMaterial.dump();
  EXPECT_EQ(noMaterial["default_weld_intent"], "productionMIGGeneral");

  // An array is valid JSON but no patch, and gets the same answer as the truncated text in the
  // next case.
  expectPreferenceRefusal(c, "[1,2]", 400, "Invalid JSON payload");
  expectPreferenceRefusal(c, R"({"material": )", 400, "Invalid JSON payload");
  // These two are well-formed objects with a value that is not accepted: an unknown gas mix, and a
  // fraction where a count belongs. Their wording is left open by the empty text.
  expectPreferenceRefusal(c, R"({"default_gas_mix":"steam"})", 400, "");
  expectPreferenceRefusal(c, R"({"features":{"tabs_count":2.5}})", 400, "");
  // One byte beyond 1 MiB, even when it would be valid JSON.
  std::string big = R"({"material":")" + std::string((std::size_t{1} << 20) - 14, 'x') + "\"}";
  // The fill of 1,048,562 characters has 13 before it and 2 after it, which makes 1,048,577. A
  // change to the key would shift that sum, and this check would show it.
  ASSERT_EQ(big.size(), (std::size_t{1} << 20) + 1);
  expectPreferenceRefusal(c, big, 413, "Request body exceeds 1 MB limit");
  // The refusals left the stored document as it was.
  EXPECT_EQ(preferencesDoc(c, "GET", "/preferences", "")["preferences"], noMaterial);

  // Taken after the refusals, so that the entries they left are in the text searched below.
  const std::string diag = app.server().diagLog().Format();
  for (const char* tag : {"preferences:update_decode_json", "preferences:update_payload_too_large",
                          "preferences:update"}) {
    EXPECT_NE(diag.find(tag), std::string::npos) << tag;
  }
}

TEST(PreferenceEndpoints, ResetUnderEveryRoute) {
  AppWithStandin app;
  auto c = app.Client();
  const struct {
    const char* method;
    const char* path;
  } resets[] = {{"DELETE", "/api/preferences"}, {"POST", "/preferences/reset"}, {"DELETE", "/api/preferences/reset"}};
  for (const auto& r : resets) {
    // Each round stores a value first; without it the reset would have nothing to remove and the
    // checks would pass on an empty store.
    preferencesDoc(c, "PUT", "/preferences", R"({"material":"Aluminum"})");
    Json doc = preferencesDoc(c, r.method, r.path, "");
    // After a reset even updated_at is gone, unlike after a PUT without a body.
    EXPECT_EQ(doc["preferences"], Json::object()) << r.method << " " << r.path;
    EXPECT_TRUE(doc["factory_defaults"].is_object());
    // A separate GET shows that the store itself was emptied, not just the reply.
    EXPECT_EQ(preferencesDoc(c, "GET", "/preferences", "")["preferences"], Json::object());
  }
  // Sent directly, because preferencesDoc would fail on the refusal expected here.
  auto patch = sendBody(c, "PATCH", "/preferences", R"({"material":"Aluminum"})", "application/json");
  ASSERT_TRUE(patch);
  // Which status refuses PATCH is left open. The last reset left the store empty, so a patch that
  // took effect would show in the GET below.
  EXPECT_NE(patch->status, 200);
  EXPECT_EQ(preferencesDoc(c, "GET", "/preferences", "")["preferences"], Json::object());
}

}  // namespace
}  // namespace spindrake::testsupport
