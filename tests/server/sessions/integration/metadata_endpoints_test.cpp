// Session metadata read and replaced over HTTP, and the two pop-out pages,
// against the application's real route table.

#include <string>
#include <vector>

#include "base/json.h"
#include "support/app_standin.h"
#include "server/diag_log.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// Drives the metadata routes, the pop-out pages and the dialog fragments of a running application
// and checks status, type and text of what comes back. send() makes the request and flattens the
// result into an Answer, and metadataOf() takes the metadata out of a JSON one. A metadata test
// has to call storeSessions() before it writes, because a PUT or POST for an id the store does not
// know is answered 404. Each test starts its own application, so rows stored by one are not seen
// by another.
struct Answer {
  // Stays 0 when no answer came, which equals no HTTP status, so the caller's status check fails
  // as well.
  int status = 0;
  std::string body;
  std::string type;
};

// A method other than GET, PUT and POST is sent as HEAD, so a new one needs its own branch here.
// The body is used for PUT and POST alone.
Answer send(AppWithStandin& app, const std::string& method, const std::string& path, const std::string& body = {}) {
  auto c = app.Client();
  httplib::Result r = method == "GET"    ? c.Get(path)
                      : method == "PUT"  ? c.Put(path, body, "application/json")
                      : method == "POST" ? c.Post(path, body, "application/json")
                                         : c.Head(path);
  // Reported here, with the method and path, because the result must not be dereferenced without
  // an answer.
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return {};
  }
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

// Parses without exceptions: text that is not JSON gives a null value, as does an object without
// "metadata". Null differs from the empty object expected after clearing, so a missing key is not
// taken for cleared metadata.
Json metadataOf(const Answer& a) {
  auto j = Json::parse(a.body, nullptr, false);
  return j.is_object() ? j.value("metadata", Json()) : Json();
}

// Rows for sessions the store knows, as an upload or an opened page makes.
void storeSessions(AppWithStandin& app, std::initializer_list<const char*> ids) {
  // An ASSERT in a helper leaves the helper, not the test; the test then goes on without its rows
  // and its writes are answered 404.
  auto store = metaStoreOf(app.server());
  ASSERT_TRUE(store);
  for (const char* id : ids) {
    ASSERT_TRUE(store->UpsertSession(base::Ctx::Background(),
                                     sessionmeta::SessionRecord{.ProcessID = id, .OriginalFilename = "part.step"}));
  }
}

TEST(SessionMetadataEndpoints, BodiesAndAnswers) {
  AppWithStandin app;
  storeSessions(app, {"s1", "s2", "s3", "s4", "s5"});
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    Json metadata;          // expected stored metadata for 200 answers
    std::string message;    // expected start of a refusal's text
  };
  // The rows run in order on one store: s1 and s2 are filled first so that the two clearing rows
  // have something to remove, while s4 gets nothing but refused bodies. Under "metadata" an object
  // or null is taken as the new set, a text is an ordinary key, and a number or list is refused.
  // In the oversized row 23 bytes stand before the x's and 3 after, so 1048576 - 25 + 26 makes
  // 1048577 bytes.
  const std::vector<Case> cases = {
      {"nested object, trimmed, empty key dropped", "PUT", "/process/s1/metadata",
       R"({"metadata": {"customer-id": "  42  ", "  ": "x"}})", 200, {{"customer-id", "42"}}, ""},
      {"the same as a flat body", "POST", "/api/process/s2/metadata", R"({"customer-id": " 42 ", "": "x"})", 200,
       {{"customer-id", "42"}}, ""},
      {"a text under metadata is an ordinary key", "PUT", "/process/s3/metadata",
       R"({"metadata": "rush", "invoice-id": "INV-7"})", 200, {{"invoice-id", "INV-7"}, {"metadata", "rush"}}, ""},
      {"metadata null clears", "PUT", "/process/s1/metadata", R"({"metadata": null})", 200, Json::object(), ""},
      {"a null body clears", "PUT", "/process/s2/metadata", "null", 200, Json::object(), ""},
      {"metadata a number", "PUT", "/process/s4/metadata", R"({"metadata": 5})", 400, {},
       "Invalid metadata JSON: invalid metadata object"},
      {"metadata a list", "PUT", "/process/s4/metadata", R"({"metadata": ["a"]})", 400, {},
       "Invalid metadata JSON: invalid metadata object"},
      {"a flat value that is no text", "PUT", "/process/s4/metadata", R"({"customer-id": 42})", 400, {},
       "Invalid metadata JSON: "},
      {"not JSON", "PUT", "/process/s4/metadata", "{nope", 400, {}, "Invalid metadata JSON: "},
      {"empty body", "PUT", "/process/s4/metadata", "", 400, {}, "Invalid metadata JSON: empty request body"},
      {"blank body", "PUT", "/process/s4/metadata", " \n\t ", 400, {}, "Invalid metadata JSON: empty request body"},
      {"one byte over 1 MiB", "PUT", "/process/s4/metadata",
       R"({"metadata": {"note": ")" + std::string((1 << 20) - 25, 'x') + R"("}})", 400, {},
       "Failed to read request body: "},
      {"an id with a slash", "PUT", "/process/a/b/metadata", "{}", 400, {}, "Invalid process ID"},
      {"a blank id", "GET", "/process/%20%20/metadata", "", 400, {}, "Invalid process ID"},
      {"an unknown session reads empty", "GET", "/process/never-seen/metadata", "", 200, Json::object(), ""},
      {"an unknown session is not made up", "PUT", "/process/never-seen/metadata", R"({"po": "1"})", 404, {},
       "Session not found"},
      {"nor through the API path", "POST", "/api/process/never-seen/metadata", "{}", 404, {}, "Session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send(app, c.method, c.path, c.body);
    // Stops the whole table at the first wrong status, since later rows build on what earlier ones
    // stored.
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      // Only the start is compared, as some refusals go on with a detail the table does not fix,
      // such as what the parser found wrong.
      EXPECT_TRUE(a.body.starts_with(c.message)) << a.body;
      EXPECT_TRUE(a.body.ends_with("\n"));
      EXPECT_EQ(a.type, "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(a.type, "application/json");
    EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
    EXPECT_EQ(metadataOf(a), c.metadata) << a.body;
  }
  // A body just under the limit is read whole.
  const std::string big = R"({"metadata": {"note": ")" + std::string((1 << 20) - 26, 'y') + R"("}})";
  // 26 fixed bytes and 1048576 - 26 y's: exactly 1 MiB is still accepted, and the row with one
  // byte more is refused. The check guards the sum if the wording of the body changes.
  ASSERT_EQ(big.size(), std::size_t{1} << 20);
  EXPECT_EQ(send(app, "PUT", "/process/s5/metadata", big).status, 200);

  // No nameless session appeared in the recent list.
  auto rc = app.Client();
  // The limit of 50 is well above the five stored rows, so a sixth made by a refused write or by
  // the GET of an unknown session would be listed.
  auto recent = getJSONAnswer(rc, "/api/recent-sessions?limit=50");
  ASSERT_TRUE(recent.contains("sessions")) << recent.dump();
  for (const Json& r : recent["sessions"]) {
    EXPECT_NE(r.value("process_id", ""), "never-seen");
  }
  EXPECT_EQ(recent["sessions"].size(), 5u) << recent.dump();

  // The refusals above must also have left their tags in the diagnostics log.
  const std::string diag = app.server().diagLog().Format();
  for (const char* tag : {"metadata:update_decode_json", "metadata:update_read_body"}) {
    EXPECT_NE(diag.find(tag), std::string::npos) << tag;
  }
}

TEST(SessionMetadataEndpoints, StoredMetadataSurvivesARestartAndIsEscapedInJSON) {
  AppWithStandin app;
  storeSessions(app, {"fx-round-tube"});
  Answer put = send(app, "PUT", "/process/fx-round-tube/metadata",
                    R"({"metadata": {"customer-name": "<Acme & Sons>", "po": "77"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  // HTML-sensitive characters never appear raw in the JSON answer.
  EXPECT_EQ(put.body.find('<'), std::string::npos) << put.body;
  // The name's special characters are escaped for transport only; parsing the answer gives the
  // plain text back.
  EXPECT_EQ(Json::parse(put.body).value("process_id", ""), "fx-round-tube");

  // Nothing is put again after this, so the values read below must have been kept by the store.
  // They were written under /process and are read under /api/process, which must serve the same
  // record.
  app.Restart();
  Answer got = send(app, "GET", "/api/process/fx-round-tube/metadata");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(metadataOf(got), (Json{{"customer-name", "<Acme & Sons>"}, {"po", "77"}}));
  EXPECT_EQ(send(app, "HEAD", "/process/fx-round-tube/metadata").status, 200);

  // The session page shows them in its metadata section, escaped.
  auto page = app.Client().Get("/process/fx-round-tube", {{"HX-Request", "true"}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // In the page the same value takes HTML escapes instead: "<Acme & Sons>" becomes "&lt;Acme &amp;
  // Sons&gt;". customer-name has an input of its own, while po, in the check below, is shown as a
  // custom key.
  EXPECT_NE(page->body.find(R"(id="meta-input-customer-name" data-meta-key="customer-name" value="&lt;Acme &amp; Sons&gt;")"),
            std::string::npos);
  EXPECT_NE(page->body.find(R"(class="metadata-custom-key" value="po")"), std::string::npos);
  EXPECT_EQ(page->body.find("<Acme"), std::string::npos);
}

TEST(PopoutWindows, PagesNameTheirSessionEscaped) {
  AppWithStandin app;
  struct Case {
    std::string path;
    std::string title;
    std::string wantID;
  };
  // The id is decoded, trimmed and then escaped: "%20p-1%20" is " p-1 " and shows as "p-1". When
  // process_id is given twice the first one counts, and without it the attribute is there but
  // empty. A quote in the id must come out as &#34;, or it would end the attribute early.
  const std::vector<Case> cases = {
      {"/overview-window", "Entire Model Overview — spinDrake", R"(data-process-id="")"},
      {"/overview-window?process_id=%20p-1%20", "Entire Model Overview — spinDrake", R"(data-process-id="p-1")"},
      {"/overview-window?process_id=%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "Entire Model Overview — spinDrake",
       R"(data-process-id="&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")"},
      {"/gcode-window", "G-Code Output — spinDrake", R"(data-process-id="")"},
      {"/gcode-window?process_id=a&process_id=b", "G-Code Output — spinDrake", R"(data-process-id="a")"},
      {"/gcode-window?process_id=%22%3E%3Cscript%3E", "G-Code Output — spinDrake",
       R"(data-process-id="&#34;&gt;&lt;script&gt;")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = send(app, "GET", c.path);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.type, "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_NE(a.body.find(c.wantID), std::string::npos) << a.body.substr(0, 2000);
    // The check above finds the escaped id in one place; these two make sure the raw text is
    // nowhere else in the page.
    EXPECT_EQ(a.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(a.body.find("\"><script>"), std::string::npos);
  }
  EXPECT_NE(send(app, "GET", "/gcode-window").body.find("Waiting for G-Code from main workspace..."),
            std::string::npos);
  EXPECT_EQ(send(app, "HEAD", "/overview-window").status, 200);
}

// The start page's large dialogs come when first opened: each answers its
// own dialog (and only it); an unknown name is no template of ours.
TEST(LazyDialogs, AnswerTheirMarkupAndNothingElse) {
  AppWithStandin app;
  struct Case {
    const char* path;
    int status;
    // nullptr marks a refused path, for which the answer must hold no dialog at all.
    const char* wantID;
  };
  // A dialog answers to its short name alone: neither a template-like file name nor a longer path
  // below it is accepted.
  const Case cases[] = {
      {"/dialogs/machines", 200, R"(<dialog id="machines-modal-overlay")"},
      {"/dialogs/preferences", 200, R"(<dialog id="preferences-modal-overlay")"},
      {"/dialogs/index.html", 404, nullptr},
      {"/dialogs/machines_modal.html", 404, nullptr},
      {"/dialogs/", 404, nullptr},
      {"/dialogs/machines/x", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = send(app, "GET", c.path);
    ASSERT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.wantID == nullptr) {
      EXPECT_EQ(a.body.find("<dialog"), std::string::npos);
      continue;
    }
    EXPECT_EQ(a.type, "text/html; charset=utf-8");
    EXPECT_NE(a.body.find(c.wantID), std::string::npos);
    // The answer is a fragment to be put into a page already open, so it must not bring a page
    // frame of its own.
    EXPECT_EQ(a.body.find("<html"), std::string::npos);
  }
  // The pages themselves no longer carry them.
  for (const char* page : {"/", "/process/fx-round-tube"}) {
    SCOPED_TRACE(page);
    Answer a = send(app, "GET", page);
    // Needed before the checks for absence, which an error page would pass as well.
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find(R"(id="machines-modal-overlay")"), std::string::npos);
    EXPECT_EQ(a.body.find(R"(id="preferences-modal-overlay")"), std::string::npos);
  }
}

}  // namespace
}  // namespace spindrake::testsupport
