// Shop rates and the shop logo over HTTP against the application: the rates
// document read, replaced and refused; the logo's upload checks in their
// order, as a form or a raw body; reading and removing it.

#include <string>

#include "base/json.h"
#include "server/diag_log.h"
#include "server/server.h"
#include "shop_suite_fixture.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

using base::Json;

// Drives the shop-rates document and the logo through HTTP, with a fresh application for each
// test. The rates test replaces the document once, then sends bodies that must be refused and
// reads it again to show that the stored copy did not move. The logo test runs its uploads against
// one application, so each accepted one replaces the last, and the reads and the delete at the end
// depend on the final row. Logos here are made-up bytes with a real signature, sized around this
// limit of 2097152 bytes.
constexpr std::size_t kTwoMiB = std::size_t{2} << 20;

// Only the eight signature bytes are real; the rest is filler and no decodable picture. A size
// below 8 would cut the signature itself.
std::string PNGBytes(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

// Same idea as PNGBytes, with the four bytes that open a JPEG; sizes under 4 would cut them.
std::string JPEGBytes(std::size_t size) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  bytes.resize(size, 'j');
  return bytes;
}

TEST(ShopRatesEndpoints, ReplaceReadAndRefuse) {
  AppWithStandin app;
  auto c = app.Client();
  Json rates = getJSONAnswer(c, "/api/shop-rates");
  ASSERT_EQ(rates["rate_cards"].size(), 3u) << rates.dump();
  ASSERT_TRUE(rates["letterhead"].is_object());

  // One card, renamed; the store keeps it as the default.
  Json one = rates;
  // Takes the second of the three cards, so the one left is not simply the first of the list.
  one["rate_cards"] = Json::array({rates["rate_cards"][1]});
  one["rate_cards"][0]["name"] = "Night shift <B&W>";
  // Sent as false to show that the store sets the flag itself when a single card remains.
  one["rate_cards"][0]["is_default"] = false;
  one["letterhead"]["company_name"] = "Acme Fab";
  auto put = sendBody(c, "PUT", "/api/shop-rates", one.dump(), "application/json");
  Json stored = jsonAnswer(put, "PUT one card");
  ASSERT_EQ(stored["rate_cards"].size(), 1u);
  EXPECT_EQ(stored["rate_cards"][0]["is_default"], true);
  // Looks at the raw body because parsing would turn the escapes back into '<', '&' and '>' and
  // hide whether they were written.
  EXPECT_NE(put->body.find("\\u003cB\\u0026W\\u003e"), std::string::npos) << put->body;
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates"), stored);

  struct Case {
    std::string body;
    int status;
    std::string text;  // as expectRefusal takes it
  };
  // The first body decodes and fails on the rule about cards; the others fail while being read.
  // The last is valid JSON with 1048576 spaces in its list, so its length is what gets it refused:
  // had it been decoded, the empty list would have given the first row's message. The "EOF" text
  // has no trailing ": ", so it is compared whole.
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
  // The GIF is refused for its declared type, "hello" for its bytes. 2097153 bytes give 413 and
  // 2097152 are stored. A PNG sent as octets is accepted, so that type leaves the decision to the
  // bytes. Keep this row last: the download below expects exactly its 500 bytes.
  const Case cases[] = {
      {"form, wrong field", true, "file", PNGBytes(100), "image/png", 400, "missing 'logo' form file: ", ""},
      {"raw, empty", false, "", "", "image/png", 400, "Empty logo upload", ""},
      {"raw, a GIF", false, "", "GIF89a....", "image/gif", 400, "Unsupported logo format; expected PNG or JPEG", ""},
      {"raw, text said to be a PNG", false, "", "hello", "image/png", 400, "logo must be a valid PNG or JPEG image", ""},
      {"raw, one byte too many", false, "", PNGBytes(kTwoMiB + 1), "image/png", 413, "Logo exceeds 2 MB limit", ""},
      {"form, one byte too many", true, "logo", PNGBytes(kTwoMiB + 1), "image/png", 413, "Logo exceeds 2 MB limit",
       ""},
      {"raw, exactly 2 MiB", false, "", PNGBytes(kTwoMiB), "image/png", 200, "", "shop_logo.png"},
      {"raw, JPEG declared image/jpg", false, "", JPEGBytes(300), "image/jpg", 200, "", "shop_logo.jpg"},
      {"form, PNG sent as octets", true, "logo", PNGBytes(500), "application/octet-stream", 200, "",
       "shop_logo.png"},
  };
  for (const Case& k : cases) {
    // For a form, `type` belongs to the file part and the client writes the multipart header
    // itself; for a raw body it is the request's own Content-Type.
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
  EXPECT_EQ(got->body, PNGBytes(500));
  // The upload was declared as octets, so this type cannot be an echo of what the client sent.
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(got->get_header_value("Cache-Control"), "no-store");
  // The check above reads a single value; the count shows that the header was not added twice.
  EXPECT_EQ(got->get_header_value_count("Cache-Control"), 1u);

  Json removed = jsonAnswer(c.Delete("/api/shop-rates/logo"), "DELETE logo");
  EXPECT_EQ(removed["has_logo"], false);
  EXPECT_EQ(getJSONAnswer(c, "/api/shop-rates")["letterhead"]["has_logo"], false);
  expectPlainAnswer(c.Get("/api/shop-rates/logo"), 404, "404 page not found", "logo after delete");
}

}  // namespace
}  // namespace spindrake::testsupport
