/*
 * Checks the helpers that turn raw values into what a quote page can show: text reduced to
 * printable characters and cut to a length or width, the type of a logo, and durations, dates and
 * money as text. Bad input is expected to give a usable fallback rather than an error. Fitting to
 * a width depends on the document's current font, so a font is set before it is called.
 */
#include "shopsuite/pdf_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../shoppdf/fixtures.h"

namespace spindrake::shopsuite {
namespace {

TEST(PDFText, Sanitize) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  plain text\t", "plain text"},
      {"\u2018single\u2019 \u201Cdouble\u201D", "'single' \"double\""},
      {"a\u2013b\u2014c\u2026 \u2022 x\u00A0y", "a-b-c... * x y"},
      {"\u20AC12 \u00A35", "EUR 12 GBP 5"},
      {"\u00A0\u20AC", "EUR"},  // trimmed after the replacements
      {"caf\u00E9 \u00FF \u00A1", "caf\u00E9 \u00FF \u00A1"},
      {"\u041C\u0438\u0440 \u4E2D\u6587", "??? ??"},
      {"bell\x07 del\x7F c1\u0085 \u0100", "bell? del? c1? ?"},
      {"bad\xFF\xFEutf", "bad??utf"},
      {"line\nbreak\r\ttab", "line\nbreak\r\ttab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizePDFText(c.in), c.out) << c.in;
  }
}

TEST(PDFText, TruncateCountsCharacters) {
  const std::string s36(36, 'a');
  EXPECT_EQ(truncatePDFText(s36, 36), s36);
  // The dots count towards the limit: 37 characters become 33 plus three dots, 36 in total.
  EXPECT_EQ(truncatePDFText(s36 + "b", 36), std::string(33, 'a') + "...");
  // An accented letter is one character, though two bytes.
  EXPECT_EQ(truncatePDFText("\u00E9\u00E9\u00E9\u00E9\u00E9", 4), "\u00E9...");
  EXPECT_EQ(truncatePDFText("\u00E9\u00E9\u00E9\u00E9", 4), "\u00E9\u00E9\u00E9\u00E9");
}

TEST(PDFText, FitShortensToTheWidth) {
  shoppdf::Document doc;
  doc.AddPage();
  doc.SetFont(shoppdf::FontFamily::Helvetica, shoppdf::FontStyle::Regular, 10);
  const std::string text = "A rather long customer name, Incorporated";
  // A width of 0 means no limit, not no room.
  EXPECT_EQ(fitPDFText(doc, text, 0), text);
  EXPECT_EQ(fitPDFText(doc, text, 500), text);
  const std::string cut = fitPDFText(doc, text, 30);
  ASSERT_TRUE(cut.ends_with("...")) << cut;
  EXPECT_LE(doc.TextWidth(cut), 30);
  // One more character would not have fitted.
  const std::string stem = cut.substr(0, cut.size() - 3);
  // The text is plain ASCII, so one more byte is one more character. Together with the check above
  // this pins the longest cut that fits.
  EXPECT_GT(doc.TextWidth(text.substr(0, stem.size() + 1) + "..."), 30);
  // The dots are wider than this, yet they are returned: they are the shortest result for text
  // that does not fit.
  EXPECT_EQ(fitPDFText(doc, text, 0.5), "...");
}

// Fitting measures the text once, however long: the work grows with the
// text, not with its square (a 40,000-character name took seconds).
TEST(PDFText, FitMeasuresTheTextOnce) {
  shoppdf::Document doc;
  doc.AddPage();
  doc.SetFont(shoppdf::FontFamily::Helvetica, shoppdf::FontStyle::Regular, 10);
  auto measuredToFit = [&](std::size_t n) {
    const std::string text(n, 'W');
    // Counts characters measured instead of time, so the result does not depend on the speed of
    // the machine.
    const std::size_t before = doc.MeasuredCharacters();
    const std::string cut = fitPDFText(doc, text, 40);
    EXPECT_TRUE(cut.ends_with("...")) << n;
    EXPECT_LE(doc.TextWidth(cut), 40) << n;
    return doc.MeasuredCharacters() - before;
  };
  const std::size_t small = measuredToFit(1000);
  const std::size_t large = measuredToFit(8000);
  // Eight times the text may cost up to nine times the work. Growth with the square would make it
  // about 64 times.
  ASSERT_LE(large, 9 * small) << "small " << small << ", large " << large;
  // A whole mebibyte is measured about once.
  EXPECT_LE(measuredToFit(std::size_t{1} << 20), 2 * (std::size_t{1} << 20));
}

TEST(PDFText, LogoTypeByHeaderThenContentType) {
  const std::string png = shoppdf::testing::SolidPNG(4, 2, {1, 2, 3});
  const std::string jpeg = shoppdf::testing::SolidJPEG(4, 2, {1, 2, 3});
  const std::string gif = shoppdf::testing::TinyGIF();
  struct Case {
    const char* name;
    std::string bytes;
    std::string contentType;
    std::optional<shoppdf::ImageType> type;
  };
  // A PNG or JPEG header outweighs the stated content type. For another readable image the content
  // type decides, in upper or lower case, so a GIF named as PNG is reported as PNG. Bytes that are
  // no image give nothing whatever they are called, and a bare JPEG signature is not enough.
  const std::vector<Case> cases = {
      {"png", png, "image/jpeg", shoppdf::ImageType::PNG},
      {"jpeg", jpeg, "", shoppdf::ImageType::JPEG},
      {"gif named png", gif, "image/PNG", shoppdf::ImageType::PNG},
      {"gif named jpg", gif, "image/jpg", shoppdf::ImageType::JPEG},
      {"gif", gif, "image/gif", std::nullopt},
      {"junk named png", "not an image", "image/png", std::nullopt},
      {"signature only", "\xFF\xD8\xFF", "image/jpeg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectSupportedLogoType(c.bytes, c.contentType), c.type) << c.name;
  }
}

TEST(PDFText, NumbersDatesAndMoney) {
  EXPECT_EQ(WeightUnitAndFactor(" LBS "), (std::pair<std::string, double>{"lb", 2.20462262185}));
  EXPECT_EQ(WeightUnitAndFactor("Lb"), (std::pair<std::string, double>{"lb", 2.20462262185}));
  // Units other than lb and lbs fall back to kilograms with a factor of 1, even "pounds".
  EXPECT_EQ(WeightUnitAndFactor("pounds"), (std::pair<std::string, double>{"kg", 1}));
  EXPECT_EQ(WeightUnitAndFactor(""), (std::pair<std::string, double>{"kg", 1}));

  struct Duration {
    double seconds;
    const char* text;
  };
  // Seconds are rounded before they are split, so 59.5 carries over to a full minute and 3599.6 to
  // a full hour. From an hour on the seconds are dropped: 3725 is 1h 2m 5s and shows as "1h 2m".
  for (const Duration& d : std::vector<Duration>{{3725, "1h 2m"},
                                                 {59.5, "1m 0s"},
                                                 {59.4, "0m 59s"},
                                                 {-5, "0m 0s"},
                                                 {3599.6, "1h 0m"},
                                                 {std::nan(""), "0m 0s"}}) {
    EXPECT_EQ(formatDurationSec(d.seconds), d.text) << d.seconds;
  }
  // Absurd runtimes are held, never overflow.
  EXPECT_EQ(formatDurationSec(1e300), "878400h 0m");

  // The date is taken as written, not moved to UTC, where this instant already falls on 6 March.
  EXPECT_EQ(formatQuoteDate(" 2026-03-05T23:30:00-08:00 "), "2026-03-05");
  EXPECT_EQ(formatQuoteDate("2026-03-05T14:07:09Z"), "2026-03-05");
  EXPECT_EQ(formatQuoteDate("14/12/2026 10:00"), "14/12/2026");
  EXPECT_EQ(formatQuoteDate("soon"), "soon");
  EXPECT_EQ(formatQuoteDate("   "), "");

  // A blank symbol becomes the dollar sign. Names made of letters get a trailing blank, because
  // FormatMoney puts the amount directly behind the symbol.
  EXPECT_EQ(SanitizeCurrency(""), "$");
  EXPECT_EQ(SanitizeCurrency("$"), "$");
  EXPECT_EQ(SanitizeCurrency("USD"), "USD ");
  EXPECT_EQ(SanitizeCurrency("\u20AC"), "EUR ");
  EXPECT_EQ(SanitizeCurrency("kr"), "kr ");
  EXPECT_EQ(SanitizeCurrency("\u00A5"), "\u00A5");

  // Money counts hundredths, so 1250 is 12.50 and 5 is padded to 0.05. The minus sign goes ahead
  // of the symbol.
  EXPECT_EQ(FormatMoney("$", Money{1250}), "$12.50");
  EXPECT_EQ(FormatMoney("$", Money{-360}), "-$3.60");
  EXPECT_EQ(FormatMoney("EUR ", Money{123456789}), "EUR 1234567.89");
  EXPECT_EQ(FormatMoney("$", Money{5}), "$0.05");
  EXPECT_EQ(FormatMoney("$", Money{}), "$0.00");
}

}  // namespace
}  // namespace spindrake::shopsuite
