// Shop rates and the shop logo over HTTP against the application: the rates
// document read, replaced and refused; the logo's upload checks in their
// order, as a form or a raw body; reading and removing it.

#include <string>

#include "../../../shoppdf/fixtures.h"
#include "base/files.h"
#include "base/json.h"
#include "server/diag_log.h"
#include "shoppdf/image_header.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

constexpr std::size_t kTwoMiB = std::size_t{2} << 20;

std::string PNGBytes(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

const std::string kPNG = shoppdf::testing::SolidPNG(8, 4, {200, 30, 30});

TEST(ShopRatesEndpoints, ReplaceReadAndRefuse) {
  AppWithStandin app;
  auto c = app.Client();
  Json rates = getJSONAnswer(c, "/api/shop-rates");
  ASSERT_EQ(rates["rate_cards"].size(), 3u) << rates.dump();
  ASSERT_TRUE(rates["letterhead"].is_object());

  // One card, renamed; the store keeps it as the default.
  Json one = rates;
  one["rate_cards"] = Json::array({rates["rate_cards"][1]});
  one["rate_cards"][0]["name"] = "Night shift <B&W>";
  one["rate_cards"][0]["is_default"] = false;
  one["letterhead"]["company_name"] = "Acme Fab";
  auto put = sendBody(c, "PUT", "/api/shop-rates", one.dump(), "application/json");
  Json stored = jsonAnswer(put, "PUT one card");
  ASSERT_EQ(stored["rate_cards"].size(), 1u);
  EXPECT_EQ(stored["rate_cards"][0]["is_default"], true);
  EXPECT_NE(put->body.find("\\u003cB\\u0026W\\u003e"), std::string::npos) << put->body;
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates"), stored);

  struct Case {
    std::string body;
    int status;
    std::string text;  // as expectRefusal takes it
  };
  const Case refusals[] = {
      {R"({"rate_cards": [], "letterhead": {}})", 400, "at least one shop rate card must remain configured"},
      {"{not json", 400, "Invalid shop rates JSON: "},
      {R"({"rate_cards": "many"})", 400, "Invalid shop rates JSON: "},
      {"", 400, "Invalid shop rates JSON: EOF"},
      {R"({"rate_cards": [)" + std::string(kTwoMiB / 2, ' ') + "]}", 400, "Invalid shop rates JSON: "},
  };
  for (const Case& k : refusals) {
    expectRefusal(sendBody(c, "PUT", "/api/shop-rates", k.body, "application/json"), k.status, k.text,
                  k.body.substr(0, 40));
  }
  // Nothing refused changed what is stored.
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates"), stored);
  EXPECT_TRUE(diagHasTag(app, "PUT /api/shop-rates decode"));
  EXPECT_TRUE(diagHasTag(app, "PUT /api/shop-rates"));
}

TEST(ShopRatesEndpoints, LogoUploadChecksInOrder) {
  AppWithStandin app;
  auto c = app.Client();
  struct Case {
    const char* what;
    bool form;
    std::string field;  // of the form
    std::string bytes;
    std::string type;  // of the body, or of the form's file part
    int status;
    std::string text;  // as expectRefusal takes it; empty: a letterhead
    std::string logoFile;
  };
  const Case cases[] = {
      {"form, wrong field", true, "file", PNGBytes(100), "image/png", 400, "missing 'logo' form file: ", ""},
      {"raw, empty", false, "", "", "image/png", 400, "Empty logo upload", ""},
      {"raw, a GIF", false, "", "GIF89a....", "image/gif", 400, "Unsupported logo format; expected PNG or JPEG", ""},
      {"raw, text said to be a PNG", false, "", "hello", "image/png", 400, "logo must be a valid PNG or JPEG image", ""},
      {"raw, one byte too many", false, "", PNGBytes(kTwoMiB + 1), "image/png", 413, "Logo exceeds 2 MB limit", ""},
      {"form, one byte too many", true, "logo", PNGBytes(kTwoMiB + 1), "image/png", 413, "Logo exceeds 2 MB limit",
       ""},
      // The picture is decoded whole before it is kept.
      {"raw, a PNG cut short", false, "", kPNG.substr(0, kPNG.size() - 12), "image/png", 400,
       "logo must be a valid PNG or JPEG image: png: ", ""},
      {"raw, exactly 2 MiB", false, "", shoppdf::testing::PaddedPNG(8, 4, {1, 2, 3}, kTwoMiB), "image/png", 200, "",
       "shop_logo.png"},
      {"raw, JPEG declared image/jpg", false, "", shoppdf::testing::SolidJPEG(8, 4, {1, 2, 3}), "image/jpg", 200, "",
       "shop_logo.jpg"},
      {"form, PNG sent as octets", true, "logo", kPNG, "application/octet-stream", 200, "", "shop_logo.png"},
  };
  for (const Case& k : cases) {
    httplib::Result r = k.form ? c.Post("/api/shop-rates/logo",
                                        httplib::MultipartFormDataItems{{k.field, k.bytes, "logo.bin", k.type}})
                               : c.Post("/api/shop-rates/logo", k.bytes, k.type);
    if (k.text.empty()) {
      Json letterhead = jsonAnswer(r, k.what);
      EXPECT_EQ(letterhead["has_logo"], true) << k.what;
      EXPECT_EQ(letterhead["logo_filename"], k.logoFile) << k.what;
    } else {
      expectRefusal(r, k.status, k.text, k.what);
    }
  }
  // A form found too long while it is read.
  expectPlainAnswer(postChunkedForm(c, "/api/shop-rates/logo", "logo", PNGBytes(kTwoMiB + 100 * 1024)), 413,
                    "Logo exceeds 2 MB limit", "form over its bound");
  EXPECT_TRUE(diagHasTag(app, "POST /api/shop-rates/logo read"));

  // The last one stored is served as it was sent, never cached.
  auto got = c.Get("/api/shop-rates/logo");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kPNG);
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(got->get_header_value_count("Cache-Control"), 1u);

  Json removed = jsonAnswer(c.Delete("/api/shop-rates/logo"), "DELETE logo");
  EXPECT_EQ(removed["has_logo"], false);
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates")["letterhead"]["has_logo"], false);
  expectPlainAnswer(c.Get("/api/shop-rates/logo"), 404, "404 page not found", "logo after delete");
}

// A camera-sized logo is kept at what the documents draw, so each quote
// embeds a small picture; one stored by an earlier version that does not
// decode leaves the documents without a logo, not failing.
TEST(ShopRatesEndpoints, LogosTheDocumentsCanDraw) {
  AppWithStandin app;
  PutShopSuiteSession(app, "abc");
  auto c = app.Client();
  Json letterhead =
      jsonAnswer(c.Post("/api/shop-rates/logo", shoppdf::testing::SolidPNG(3000, 2000, {20, 40, 200}), "image/png"),
                 "large logo");
  ASSERT_EQ(letterhead["logo_filename"], "shop_logo.png");
  auto got = c.Get("/api/shop-rates/logo");
  ASSERT_TRUE(got);
  auto config = shoppdf::DecodeImageConfig(got->body);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->width, 708);
  EXPECT_EQ(config->height, 472);
  auto pdf = postJSON(c, "/api/process/abc/quote.pdf", "{}");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200) << pdf->body.substr(0, 200);

  // The stored file broken behind the store's back.
  const auto file = app.dataDir() / "rates" / "shop_logo.png";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  ASSERT_TRUE(base::WriteFileAtomic(file, kPNG.substr(0, kPNG.size() - 12), 0644));
  const httplib::Result documents[] = {postJSON(c, "/api/process/abc/quote.pdf", "{}"),
                                       c.Get("/api/process/abc/bom/traveler.pdf")};
  for (const httplib::Result& r : documents) {
    const std::string path = r ? r->location : "";
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path << ": " << r->body.substr(0, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf") << path;
  }
  EXPECT_TRUE(diagHasTag(app, "POST /process/abc/quote.pdf logo"));
  EXPECT_TRUE(diagHasTag(app, "shop_traveler:logo_load"));
}

}  // namespace
}  // namespace spindrake::testsupport
