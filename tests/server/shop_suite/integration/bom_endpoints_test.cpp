// The BOM endpoints over HTTP against the application and the stand-in
// engine: the sample file, the CSV preview in each of its body forms and
// its refusals, the apply (pack quantities, settings, manual items, the
// strict row checks, the session's snapshot), the manual list and the plan.

#include <string>

#include "base/json.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// The expected file, byte for byte. A doubled quote inside a quoted cell stands for one, so the
// thickness of the second row reads 1/8". The bolt's thickness is left empty.
constexpr const char* kSampleCSV =
    "part_name,qty,material,thickness,unit_cost,notes\n"
    "Bracket_A,4,Mild Steel,11ga,12.50,\"Main mounting bracket\"\n"
    "Gusset_Plate,8,Mild Steel,\"1/8\"\"\",4.25,\"Corner gusset\"\n"
    "Hex_Bolt_M10,24,Stainless Steel,,0.85,\"Hardware - non-CAD item\"\n";

// "Tube s1" is also the name of a solid in the test session and Washer is not, which is what leads
// the preview to suggest map for one and non_cad for the other.
constexpr const char* kTubesCSV = "part_name,qty\nTube s1,3\nTube s2,1\nWasher,12\n";

// `extra` is merged last, so it can add fields or replace the ones set here: {"quantity", 2.5}
// overrides the whole number that the `qty` parameter would allow.
Json Row(const std::string& action, const std::string& solid, int qty, Json extra = Json::object()) {
  Json row = {{"action", action}, {"solid_id", solid}, {"part_name", "Part " + solid}, {"quantity", qty}};
  row.update(extra);
  return row;
}

std::string ApplyBody(Json rows) { return Json{{"rows", std::move(rows)}}.dump(); }

TEST(BOMEndpoints, SampleCSVIsTheExactFile) {
  AppWithStandin app;
  auto c = app.Client();
  for (const char* path : {"/api/bom/csv/sample", "/bom/csv/sample"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    // The whole body is compared, so line ends and quoting count as well as the cells.
    EXPECT_EQ(r->body, kSampleCSV) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"bom_sample.csv\"");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

// Every form carries the same CSV, so one set of checks holds for all four replies. The raw text
// goes to the route without the prefix.
TEST(BOMEndpoints, PreviewReadsEveryBodyForm) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  const std::string path = "/api/process/p1/bom/csv/preview";
  struct Form {
    const char* what;
    httplib::Result reply;
  };
  // The requests are sent while this array is being built. The loop takes its entries by reference
  // because an httplib::Result cannot be copied.
  Form forms[] = {
      {"form field file", c.Post(path, httplib::MultipartFormDataItems{{"file", kTubesCSV, "bom.csv", "text/csv"}})},
      {"form field csv", c.Post(path, httplib::MultipartFormDataItems{{"csv", kTubesCSV, "bom.csv", "text/csv"}})},
      {"JSON wrapper", postJSON(c, path, Json{{"csv", kTubesCSV}}.dump())},
      {"raw text", c.Post("/process/p1/bom/csv/preview", kTubesCSV, "text/csv")},
  };
  for (Form& f : forms) {
    Json got = jsonAnswer(f.reply, f.what);
    EXPECT_EQ(got["process_id"], "p1") << f.what;
    EXPECT_EQ(got["headers"], Json::array({"part_name", "qty"})) << f.what;
    // Must stop the test when it fails, since rows up to index 2 are read below.
    ASSERT_EQ(got["rows"].size(), 3u) << f.what;
    EXPECT_EQ(got["rows"][0]["matched_solid_id"], "s1") << f.what;
    EXPECT_EQ(got["rows"][0]["suggested_action"], "map") << f.what;
    EXPECT_EQ(got["rows"][2]["suggested_action"], "non_cad") << f.what;
    // A file without problems has no issues key at all, not an empty list.
    EXPECT_FALSE(got.contains("issues")) << f.what;
    ASSERT_EQ(got["solids"].size(), 3u) << f.what;
    EXPECT_EQ(got["solids"][0]["id"], "s1") << f.what;
    EXPECT_EQ(got["solids"][0]["name"], "Tube s1") << f.what;
    EXPECT_EQ(got["solids"][0]["profile"], "Round") << f.what;
    EXPECT_FALSE(got["solids"][0].contains("material")) << f.what;
  }
}

// A long answer's buffer is kept for the next: each answer must read as
// its own file alone, with cell text escaped for a page.
TEST(BOMEndpoints, PreviewAnswersAreWholeAndEscaped) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  std::string longCSV = "part_name,qty,notes\n";
  // Names cycle through s0 to s3 and quantities count from 1, so row 1 is "Tube s1" and row 2999
  // has quantity 3000. The note holds the characters that a page could take for markup.
  for (int i = 0; i < 3000; ++i) {
    longCSV += "Tube s" + std::to_string(i % 4) + "," + std::to_string(i + 1) + ",\"</script><b>&\"\n";
  }
  // The short answer follows the long one, so anything left over from the long one would show in
  // it. The second round also puts a long answer after a short one.
  for (int round = 0; round < 2; ++round) {
    auto big = c.Post("/process/p1/bom/csv/preview", longCSV, "text/csv");
    ASSERT_TRUE(big);
    ASSERT_EQ(big->status, 200) << big->body.substr(0, 200);
    // Looks at the raw bytes, where the markup characters may appear only as JSON escapes. Parsing
    // turns them back, which is why the note below reads as it was sent.
    EXPECT_EQ(big->body.find('<'), std::string::npos);
    EXPECT_EQ(big->body.find('&'), std::string::npos);
    EXPECT_TRUE(big->body.ends_with("}\n"));
    Json rows = jsonAnswer(big, "long")["rows"];
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(rows[2999]["notes"], "</script><b>&");
    EXPECT_EQ(rows[2999]["quantity"], 3000);
    EXPECT_EQ(rows[1]["matched_solid_id"], "s1");

    Json small = jsonAnswer(c.Post("/process/p1/bom/csv/preview", kTubesCSV, "text/csv"), "short");
    ASSERT_EQ(small["rows"].size(), 3u);
    EXPECT_EQ(small["rows"][2]["raw_part_name"], "Washer");
    // The short file has no notes column, so a note here could only come from the long file.
    EXPECT_FALSE(small["rows"][2].contains("notes"));
  }
}

// ASCII `text` as a spreadsheet's "Unicode text" export writes it.
std::string utf16LE(std::string_view text, bool byteOrderMark) {
  // FF FE is the byte order mark of little-endian UTF-16.
  std::string out = byteOrderMark ? std::string("\xFF\xFE") : std::string();
  for (char ch : text) {
    // The low byte comes first and the high byte is zero, so 'p' becomes 70 00. This holds for
    // ASCII only.
    out += ch;
    out += '\0';
  }
  return out;
}

TEST(BOMEndpoints, PreviewRefusals) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  const std::string path = "/process/p1/bom/csv/preview";
  // The header line is 14 bytes long, so the fill of 2,097,139 brings the file to 2,097,153, one
  // byte over 2 MiB.
  const std::string tooLong = std::string("part_name,qty\n") + std::string((2u << 20) + 1 - 14, 'x');
  struct Case {
    const char* what;
    httplib::Result reply;
    int status;
    std::string text;  // as expectRefusal takes it
  };
  // The two oversized bodies share a text but not a status. The raw one, a single byte over, is
  // answered with 400; the form, with another 100 KiB on top, goes past the bound on the whole
  // body and gets 413. The requests run while the array is built, so the replies are in before the
  // first check.
  Case cases[] = {
      {"form field other", c.Post(path, httplib::MultipartFormDataItems{{"upload", kTubesCSV, "b.csv", "text/csv"}}),
       400, "missing 'file' form field: "},
      {"raw, one byte over 2 MiB", c.Post(path, tooLong, "text/csv"), 400, "CSV exceeds 2 MB limit"},
      {"form body over its bound", postChunkedForm(c, path, "file", tooLong + std::string(100 << 10, 'x')), 413,
       "CSV exceeds 2 MB limit"},
      {"JSON without csv", postJSON(c, path, "{}"), 400, "csv input is empty"},
      {"JSON that is no object", postJSON(c, path, "[\"a\"]"), 400, "invalid CSV JSON payload: "},
      // Outside the JSON type the body is the CSV itself, here unreadable.
      {"JSON text as CSV", c.Post(path, Json{{"csv", kTubesCSV}}.dump(), "text/plain"), 400,
       "failed to parse csv header: "},
      {"UTF-16 with its byte order mark", c.Post(path, utf16LE("part_name,qty\nBracket,2\n", true), "text/csv"), 400,
       "csv file is not UTF-8 text: the file is UTF-16 LE encoded; save it as CSV UTF-8 and import it again"},
      {"UTF-16 without one", c.Post(path, utf16LE("part_name,qty\nBracket,2\n", false), "text/csv"), 400,
       "csv file is not UTF-8 text: the file is UTF-16 LE encoded; save it as CSV UTF-8 and import it again"},
      {"bad path", c.Post("/process/a/b/bom/csv/preview", kTubesCSV, "text/csv"), 400, "Invalid process ID"},
      {"no such session", c.Post("/process/gone/bom/csv/preview", kTubesCSV, "text/csv"), 404, ""},
  };
  // By reference, as each entry owns a reply that can be moved but not copied.
  for (Case& k : cases) {
    expectRefusal(k.reply, k.status, k.text, k.what);
  }
  EXPECT_TRUE(diagHasTag(app, "POST /process/p1/bom/csv/preview read"));
  EXPECT_TRUE(diagHasTag(app, "POST /process/gone/bom/csv/preview"));
}

// The applies run one after another on the same session, so each starts from what the one before
// left. The order matters: the second can show the manual list being cleared only because the
// first filled it.
TEST(BOMEndpoints, ApplySetsPackQuantitiesAndManualItems) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  const std::string path = "/api/process/p1/bom/csv/apply";

  // Non-CAD rows become the manual list.
  Json first = jsonAnswer(
      postJSON(c, path,
               ApplyBody({Row("non_cad", "", 12, {{"part_name", " Washer "}, {"unit_cost", 0.4}, {"notes", " "}}),
                          Row("skip", "s2", 9), Row("", "", 0)})),
      "non-CAD apply");
  // Of the three rows only the washer counts. The skip row is passed over despite its quantity of
  // 9, and so is the row with a blank action, which has neither a solid nor a quantity.
  EXPECT_EQ(first["manual_items_count"], 1);
  // The name is trimmed, the row's unit_cost comes back as unit_price, and notes that are blank
  // are left out of the item.
  EXPECT_EQ(first["manual_items"][0]["part_name"], "Washer");
  EXPECT_EQ(first["manual_items"][0]["unit_price"], 0.4);
  EXPECT_EQ(first["manual_items"][0]["id"], "manual_1");
  EXPECT_FALSE(first["manual_items"][0].contains("notes"));
  Json listed = jsonAnswer(c.Get("/process/p1/bom/manual"), "manual list");
  EXPECT_EQ(listed["count"], 1);
  // The list must be stored as it was returned, ids included.
  EXPECT_EQ(listed["items"], first["manual_items"]);

  // Two map rows of one solid add up; without non-CAD rows the list is cleared.
  Json mapped = jsonAnswer(postJSON(c, path, ApplyBody({Row("map", "s1", 2), Row("map", " s1 ", 3)})), "map apply");
  // " s1 " is trimmed before it is matched, so both rows name one solid: it is listed once, with 2
  // + 3 = 5.
  EXPECT_EQ(mapped["applied_solids"], Json::array({"s1"}));
  EXPECT_EQ(mapped["updated_quantities"], Json({{"s1", 5}}));
  EXPECT_EQ(mapped["manual_items_count"], 0);
  EXPECT_EQ(mapped["manual_items"], Json::array());
  EXPECT_FALSE(mapped.contains("warnings"));
  // Read back apart from the reply, which alone would not show that the quantity was set.
  EXPECT_EQ(PackQuantity(app, "p1", "s1"), 5);
  auto manual = c.Get("/process/p1/bom/manual");
  ASSERT_TRUE(manual);
  // Compared as text, so that an empty list has to be written as [] and not as null, with the
  // closing newline in place.
  EXPECT_EQ(manual->body, "{\"count\":0,\"items\":[],\"process_id\":\"p1\"}\n");

  // Mixed materials and thicknesses: the last of each is applied, and said.
  Json mixed = jsonAnswer(postJSON(c, path,
                                   ApplyBody({Row("map", "s1", 1, {{"material", "A36"}, {"thickness_mm", 3}}),
                                              Row("map", "s2", 1, {{"material", "304"}, {"thickness_mm", 6}})})),
                          "mixed apply");
  // The warnings list the distinct values in row order and name the one from the last row, here
  // 304 and 6mm, as applied.
  EXPECT_EQ(mixed["warnings"],
            Json::array({"Multiple distinct materials (A36, 304) found across mapped rows; applied \"304\" to "
                         "session settings.",
                         "Multiple distinct thicknesses (3mm, 6mm) found across mapped rows; applied 6mm to "
                         "session settings."}));
  // Looks at what the engine was sent, as the warnings only say what was applied. The row's
  // thickness_mm travels as wall_thickness, a plain number without its unit.
  auto settings = app.engine().controls().LastRequest("PUT", "/v1/process/p1/settings");
  ASSERT_TRUE(settings);
  auto sent = base::ParseJSON(settings->body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["material"], "304") << settings->body;
  EXPECT_EQ((*sent)["wall_thickness"], 6) << settings->body;
}

TEST(BOMEndpoints, ApplyRefusalsChangeNothing) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  const std::string path = "/process/p1/bom/csv/apply";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string text;  // as expectRefusal takes it
  };
  // Row numbers in the texts count from 0. Two cases put a valid s1 row ahead of the bad one, so
  // an apply that worked row by row would already have changed something by the time it refused.
  // The quantity of 2.5 fails while the JSON is decoded and so gets the decode text, not a row
  // text. In the last case the notes alone fill 2 MiB, and the JSON around them takes the body
  // over.
  const Case cases[] = {
      {"map row without quantity", ApplyBody({Row("map", "s1", 4), Row("map", "s2", 0)}), 400,
       "invalid BOM CSV row: Row 1 with action 'map' requires solid_id and positive quantity"},
      {"map row without solid", ApplyBody({Row("map", " ", 4)}), 400,
       "invalid BOM CSV row: Row 0 with action 'map' requires solid_id and positive quantity"},
      {"non-CAD row without name", ApplyBody({Row("non_cad", "", 2, {{"part_name", " "}})}), 400,
       "invalid BOM CSV row: Row 0 with action 'non_cad' requires part_name and positive quantity"},
      {"unknown action", ApplyBody({Row("map", "s1", 4), Row("merge", "s2", 1)}), 400,
       "invalid BOM CSV row: Row 1 has unsupported action \"merge\""},
      {"quantity not whole", ApplyBody({Row("map", "s1", 1, {{"quantity", 2.5}})}), 400, "Invalid apply JSON: "},
      {"no JSON", "rows", 400, "Invalid apply JSON: "},
      {"over 2 MiB", ApplyBody({Row("non_cad", "", 1, {{"notes", std::string(2u << 20, 'n')}})}), 413,
       "Apply payload exceeds 2 MB limit"},
  };
  for (const Case& k : cases) {
    expectRefusal(postJSON(c, path, k.body), k.status, k.text, k.what);
  }
  // No call at all may have reached the engine, neither for the pack nor for the settings, even
  // with a valid row before the refused one.
  EXPECT_EQ(app.engine().controls().CallCount("PUT", "/v1/process/p1/pack"), 0);
  EXPECT_EQ(app.engine().controls().CallCount("PUT", "/v1/process/p1/settings"), 0);
  EXPECT_TRUE(diagHasTag(app, "POST /process/p1/bom/csv/apply"));
  EXPECT_TRUE(diagHasTag(app, "POST /process/p1/bom/csv/apply decode"));
}

TEST(BOMEndpoints, AppliedQuantitiesSurviveAnEviction) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  // Called for its check of the reply; the document it returns is not needed.
  jsonAnswer(postJSON(c, "/process/p1/bom/csv/apply", ApplyBody({Row("map", "s2", 7)})), "apply");
  // Has to succeed for the test to mean anything: if the session were still held, the quantity
  // below would come from it and not from a rebuild.
  ASSERT_TRUE(app.engine().sessions().Evict("p1"));
  // The engine rebuilds the session from the snapshot the apply stored.
  EXPECT_EQ(PackQuantity(app, "p1", "s2"), 7);
}

TEST(BOMEndpoints, PlanUnderBothPrefixes) {
  AppWithStandin app;
  PutShopSuiteSession(app, "p1");
  auto c = app.Client();
  Json api = jsonAnswer(c.Get("/api/process/p1/bom/plan"), "api plan");
  Json plain = jsonAnswer(c.Get("/process/p1/bom/plan"), "plan");
  // Checked before the comparison, since two equally empty plans would also be equal.
  ASSERT_EQ(api["batches"].size(), 2u) << api.dump();
  EXPECT_EQ(api, plain);

  auto missing = c.Get("/process/gone/bom/plan");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404) << missing->body;
  // The tag carries the /api path although the request above was sent without the prefix.
  EXPECT_TRUE(diagHasTag(app, "GET /api/process/gone/bom/plan"));
  // An ID with a slash in it is refused as a malformed path with 400, not looked up and answered
  // with 404 like the unknown session above.
  expectPlainAnswer(c.Get("/process/a/b/bom/plan"), 400, "Invalid process ID", "two segments");
}

}  // namespace
}  // namespace spindrake::testsupport
