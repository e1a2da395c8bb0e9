// Job quotes over HTTP against the application and the stand-in engine:
// the session's quote as JSON with the defaults of an absent body, the
// refusals of bad paths and values, and the quote PDF with its file name.

#include <string>

#include "base/json.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

TEST(QuoteEndpoints, SessionQuoteWithTheDefaults) {
  AppWithStandin app;
  PutShopSuiteSession(app, "abc");
  auto c = app.Client();

  Json bare = jsonAnswer(c.Post("/api/process/abc/quote"), "no body");
  EXPECT_EQ(bare["include_internal_breakdown"], true);
  EXPECT_EQ(bare["rate_card_name"], "Standard Shop") << bare.dump();
  EXPECT_TRUE(bare["quote_number"].get<std::string>().starts_with("Q-")) << bare["quote_number"];
  EXPECT_FALSE(bare["line_items"].empty()) << bare.dump();
  EXPECT_GT(bare["grand_total"].get<double>(), 0);

  // "{}" is the same request; only the clock may differ.
  Json empty = jsonAnswer(postJSON(c, "/process/abc/quote", "{}"), "empty object");
  // With no number sent, the application makes one up, so the quote number is dropped together
  // with the two times. Both objects must lose the same keys or the comparison below fails.
  for (const char* key : {"quote_number", "created_at_iso", "valid_until_iso"}) {
    bare.erase(key);
    empty.erase(key);
  }
  EXPECT_EQ(empty, bare);

  // An override of 0 counts as given, so the markup amount must be 0 and not the card's own
  // markup, while null has to be accepted as a value.
  Json customer = jsonAnswer(postJSON(c, "/api/process/abc/quote",
                                      R"({"include_internal_breakdown": false, "customer_name": "Dana",
                                          "quote_number": "Q-1", "rate_card_id": "rate_rush",
                                          "markup_percent_override": 0, "tax_percent_override": null})"),
                             "customer quote");
  EXPECT_EQ(customer["include_internal_breakdown"], false);
  EXPECT_EQ(customer["customer_name"], "Dana");
  EXPECT_EQ(customer["quote_number"], "Q-1");
  EXPECT_EQ(customer["markup_amount"], 0);
  // `bare` lost only its number and times above, so its card name is still there to compare with.
  EXPECT_NE(customer["rate_card_name"], bare["rate_card_name"]);
}

TEST(QuoteEndpoints, RefusalsOfPathBodyAndValues) {
  AppWithStandin app;
  PutShopSuiteSession(app, "abc");
  auto c = app.Client();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;  // as expectRefusal takes it
    std::string tag;   // recorded under it, when not empty
  };
  // "[1]" is valid JSON but no object, so it fails in decoding. The long name alone is 1048586
  // bytes, ten over 1 MiB. Tags carry the path without "/api", even when the request had it.
  const Case cases[] = {
      {"/process/a/b/quote", "", 400, "Invalid process ID", ""},
      {"/api/process/a/b/quote.pdf", "", 400, "Invalid process ID", ""},
      {"/api/process/abc/quote", "[1]", 400, "Invalid quote request JSON: ", "POST /process/abc/quote decode"},
      {"/process/abc/quote.pdf", R"({"markup_percent_override": "lots"})", 400, "Invalid quote request JSON: ",
       "POST /process/abc/quote.pdf decode"},
      {"/api/process/abc/quote", R"({"customer_name": ")" + std::string((1u << 20) + 10, 'x') + "\"}", 400,
       "Invalid quote request JSON: ", ""},
      // The caller's own values are a 400, not an upstream failure.
      {"/api/process/abc/quote", R"({"markup_percent_override": -5})", 400, "markup_pct must be finite and >= 0",
       "POST /process/abc/quote bom_plan"},
      {"/process/abc/quote.pdf", R"({"setup_minutes_override": -1})", 400,
       "setup_minutes_override must be finite and >= 0", "POST /process/abc/quote.pdf bom_plan"},
      // The engine's refusal keeps its status.
      {"/process/nobody/quote", "", 404, "", "POST /process/nobody/quote bom_plan"},
  };
  for (const Case& k : cases) {
    // The parentheses make a std::string first; adding a literal straight to the `const char*`
    // path would not compile. Cutting the body at 60 characters keeps the megabyte case out of
    // failure messages.
    expectRefusal(postJSON(c, k.path, k.body), k.status, k.text, k.path + (" " + k.body.substr(0, 60)));
    if (!k.tag.empty()) {
      EXPECT_TRUE(diagHasTag(app, k.tag)) << k.tag;
    }
  }
}

TEST(QuoteEndpoints, PDFIsNamedAfterTheQuoteNumber) {
  AppWithStandin app;
  PutShopSuiteSession(app, "abc");
  auto c = app.Client();
  struct Case {
    const char* body;
    const char* name;
  };
  // "Q-7/A #3" loses the slash, the space and the '#', which leaves "Q-7A3". Nothing usable is
  // left of "/// ..", so the name falls back to the process id.
  const Case cases[] = {
      {R"({"quote_number": "Q-7/A #3"})", "Quote_Q-7A3.pdf"},
      {R"({"quote_number": "/// ..", "include_internal_breakdown": false})", "Quote_abc.pdf"},
  };
  for (const Case& k : cases) {
    auto r = postJSON(c, "/api/process/abc/quote.pdf", k.body);
    // Stops the test here when there was no reply, because the lines below dereference it.
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->status, 200) << k.body << ": " << r->body.substr(0, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), std::string("attachment; filename=\"") + k.name + "\"");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(r->body.starts_with("%PDF-")) << k.body;
  }
}

}  // namespace
}  // namespace spindrake::testsupport
