// Numbers no shop can mean, sent to every record that takes them: each is a
// 400 naming its field, and nothing refused is stored.

#include <string>

#include "base/json.h"
#include "../../shop_config/integration/shop_requests.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// The stored rate cards with `key` of the first card set to `value`.
std::string ratesWith(const Json& rates, const std::string& key, double value) {
  // Works on a copy, so the caller's document stays as it was read and can be compared with the
  // stored one later. The whole document is returned because the PUT replaces all the rates at
  // once.
  Json changed = rates;
  changed["rate_cards"][0][key] = value;
  return changed.dump();
}

TEST(ShopValues, MeaninglessNumbersAreRefusedNamingTheField) {
  AppWithStandin app;
  PutShopSuiteSession(app, "abc");
  auto c = app.Client();
  // These three readings are taken before anything is sent; the checks after the loop compare
  // against them.
  const Json rates = getJSONAnswer(c, "/api/shop-rates");
  const Json presets = getJSONAnswer(c, "/cut-charts");
  const Json prefs = getJSONAnswer(c, "/api/preferences");
  // Left open on purpose: it ends in a comma, and each use adds the last fields and the closing
  // brace, as in `"amperage":1e308}`.
  const std::string preset = R"({"name":"Shop","material":"Mild Steel","thickness_mm":3,"feed_rate":2500,)";

  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string text;  // found in the refusal
  };
  // 1e308 and 1e300 still fit in a double, so they parse as finite numbers and only an upper bound
  // can refuse them. The negative values test the lower bound.
  const Case cases[] = {
      {"POST", "/api/cut-charts", preset + R"("amperage":1e308})", "amperage must be at most 1000 A"},
      {"POST", "/api/cut-charts", R"({"name":"Shop","material":"Mild Steel","thickness_mm":-1,"feed_rate":2500})",
       "thickness_mm"},
      {"POST", "/api/cut-charts", preset + R"("kerf_width":5000})", "kerf_width must be at most 1000 mm"},
      {"POST", "/api/cut-charts/import", "[" + preset + R"("pierce_time_seconds":1e300}])", "pierce_time_seconds"},
      {"PUT", "/api/shop-rates", ratesWith(rates, "cost_per_pierce", -1), "cost_per_pierce must be finite and >= 0"},
      {"PUT", "/api/shop-rates", ratesWith(rates, "machine_rate_per_hour", 1e308),
       "machine_rate_per_hour must be at most 1000000000"},
      {"PUT", "/api/shop-rates", ratesWith(rates, "tax_percent", 5000), "tax_percent must be at most 1000 %"},
      {"PUT", "/api/preferences", R"({"amperage":1e308})",
       "preference validation error: amperage must be at most 1000 A"},
      {"PUT", "/api/preferences", R"({"pack":{"flat_sheet_length_mm":-3}})", "flat_sheet_length_mm"},
      {"POST", "/api/process/abc/quote", R"({"markup_percent_override": 1e308})", "markup_pct must be at most 1000 %"},
      {"POST", "/api/process/abc/quote", R"({"setup_minutes_override": 1e300})",
       "setup_minutes_override must be at most 100000 min"},
  };
  for (const Case& k : cases) {
    auto r = sendBody(c, k.method, k.path, k.body, "application/json");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 400) << k.method << " " << k.path << " " << k.body.substr(0, 120) << ": " << r->body;
    // Searches for the text anywhere in the body, since some rows give just the field's name and
    // the message may have more around it.
    EXPECT_NE(r->body.find(k.text), std::string::npos) << k.body.substr(0, 120) << ": " << r->body;
  }
  // Rates and preferences are compared whole, cut charts by their count alone. This has to come
  // before the accepted preset below, which adds a chart.
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates"), rates);
  EXPECT_EQ(getJSONAnswer(c, "/cut-charts")["count"], presets["count"]);
  EXPECT_EQ(getJSONAnswer(c, "/api/preferences")["preferences"], prefs["preferences"]);

  // The bounds themselves are values a shop may mean.
  auto edge = sendBody(c, "POST", "/api/cut-charts", preset + R"("amperage":1000,"pierce_time_seconds":0})",
                       "application/json");
  // 1000 A is the largest amperage the refusal text allows, and a pierce time of 0 is allowed too.
  // A created preset answers 201, not 200.
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->status, 201) << edge->body;
  // 1000 is the markup limit itself, so the comparison behind "at most" must include it.
  auto quote = postJSON(c, "/api/process/abc/quote", R"({"markup_percent_override": 1000})");
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->status, 200) << quote->body;
}

}  // namespace
}  // namespace spindrake::testsupport
