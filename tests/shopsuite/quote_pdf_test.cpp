/*
 * Renders quotes to PDF files and inspects the result from outside, through the extracted text,
 * the positions of words, the page count and the colour of single points. ExampleQuote prices a
 * fixed job, and Render draws it and writes the file that the other helpers read. Many tests
 * change the priced quote before drawing it, which works because the renderer prints the amounts
 * it is given and does not price again. Positions are in millimetres from the top left of a Letter
 * page.
 */
#include "shopsuite/quote_pdf.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shoppdf/fixtures.h"
#include "base/log.h"

namespace spindrake::shopsuite {
namespace {

namespace fs = std::filesystem;
namespace pdf = shoppdf::testing;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed instant makes the output predictable: the quote number Q-20260305-140709 comes from it,
// and thirty days on is the validity date 2026-04-04.
const base::SysTime kNow = sys_days{year{2026} / 3 / 5} + hours{14} + minutes{7} + seconds{9};

// The worked example of the pricing tests, on a letterhead with an address.
JobQuoteBreakdown ExampleQuote(bool internal) {
  JobQuoteInput in;
  in.RateCard = BuiltInRateCards().front();
  in.Letterhead = DefaultLetterhead();
  in.Letterhead.AddressLines = {"12 Foundry Lane", "  ", "Millbrook, OR 97000"};
  in.Letterhead.Phone = "555-0100";
  in.Letterhead.Email = "quotes@example.com";
  in.Letterhead.Website = "example.com";
  in.CustomerName = "Harbor Railings Co.";
  in.CustomerReference = "PO-4471";
  in.IncludeInternalBreakdown = internal;
  BOMProfileBatch b;
  b.Material = "Mild Steel";
  b.DisplayLabel = "Round Tube \u00D850.8 \u00D7 3.2 mm (Mild Steel)";
  b.GrossWeightKg = 12.5;
  b.NetWeightKg = 10;
  BOMPartLineSummary part;
  part.PartName = "Frame rail";
  part.Quantity = 4;
  part.TotalNetWeightKg = 10;
  part.PierceCount = 8;
  part.EstimatedRuntimeSec = 600;
  part.ArcOnTimeSec = 420;
  b.Parts = {part};
  in.Plan.Batches = {b};
  ManualBOMLineItem caster;
  // Bought at 2 * 3.75 = 7.50, which the internal sheet lists as manual items. The customer sees
  // 7.25 each, 14.50 in total, after overhead and markup.
  caster.PartName = "Caster";
  caster.Material = "Steel";
  caster.ProfileLabel = "Bought in";
  caster.Quantity = 2;
  caster.UnitPrice = 3.75;
  in.Plan.ManualItems = {caster};
  // No planner runs here, so these totals are entered by hand and have to agree with the part and
  // batch above.
  in.Plan.TotalPierces = 8;
  in.Plan.TotalRuntimeSec = 600;
  in.Plan.TotalArcOnSec = 420;
  in.Plan.TotalGrossWeightKg = 12.5;
  in.Plan.TotalNetWeightKg = 10;
  return CalculateQuote(kNow, in);
}

fs::path Render(const JobQuoteBreakdown& q, const std::string& test, const std::string& name,
                const std::string& logo = "", const std::string& type = "") {
  auto bytes = RenderQuotePDF(&q, logo, type);
  if (!bytes) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the caller gets an empty path.
    ADD_FAILURE() << "RenderQuotePDF: " << bytes.error().message();
    return {};
  }
  EXPECT_TRUE(bytes->starts_with("%PDF-"));
  return pdf::WriteFile(pdf::OutputDir(test), name, *bytes);
}

int PageCount(const fs::path& file) { return static_cast<int>(pdf::PageSizes(file).size()); }

// Lines of the page text with runs of blanks folded to one.
std::string Flat(const std::string& text) { return std::regex_replace(text, std::regex(" {2,}"), "  "); }

// Pages drawn as PNG pictures beside the PDF, to be looked at.
void Snapshot(const fs::path& file) {
  // The command runs in the PDF's folder, so the bare stem puts the pictures beside it. The file's
  // own path has to be absolute to be found from there, and pdftoppm must be installed or the
  // check below fails.
  const std::string cmd = fmt::format("pdftoppm -png -r 80 '{}' '{}'", file.string(), file.stem().string());
  const std::string full = "cd '" + file.parent_path().string() + "' && " + cmd;
  EXPECT_EQ(std::system(full.c_str()), 0) << full;
}

TEST(QuotePDF, CustomerAndInternalQuotes) {
  const auto png = pdf::SolidPNG(160, 60, {37, 99, 235});
  const fs::path customer = Render(ExampleQuote(false), "quotes", "customer_quote.pdf", png, "image/png");
  const fs::path internal = Render(ExampleQuote(true), "quotes", "internal_quote.pdf", png, "image/png");
  Snapshot(customer);
  Snapshot(internal);
  ASSERT_EQ(PageCount(customer), 1);
  ASSERT_EQ(PageCount(internal), 1);
  EXPECT_EQ(pdf::PageSizes(customer)[0], "612 x 792");

  const std::string c = Flat(pdf::Text(customer));
  // The amounts add up on the page: 4 * 26.15 = 104.60 and 2 * 7.25 = 14.50 make 119.10. The
  // profile label is longer than its column and is expected with its cut.
  for (const char* want : {"Spindrake Fabrication", "12 Foundry Lane", "Millbrook, OR 97000",
                           "555-0100 | quotes@example.com", "example.com", "CUSTOMER QUOTE", "Q-20260305-140709",
                           "2026-03-05", "2026-04-04", "Harbor Railings Co.", "PO-4471", "TOTAL PARTS", "Frame rail",
                           "Round Tube \u00D850.8 \u00D7 3.2 mm (Mil...", "$26.15", "$104.60", "Caster",
                           "Bought in (Steel)", "$7.25", "$14.50", "Subtotal", "$119.10", "Grand Total",
                           "Net 30. Prices valid for 30 days from quote date.", "Page 1 of 1"}) {
    EXPECT_THAT(c, HasSubstr(want));
  }
  // Four frame rails and two casters: pieces are counted, not lines.
  EXPECT_THAT(c, HasSubstr("TOTAL PARTS  6"));
  // The customer's copy must show none of the internal cost headings. Tax is absent because none
  // is charged.
  for (const char* absent : {"INTERNAL", "RATE CARD", "JOB METRICS", "Direct Cost", "Tax"}) {
    EXPECT_THAT(c, Not(HasSubstr(absent)));
  }

  const std::string i = Flat(pdf::Text(internal));
  // The cost lines sum to the subtotal: 30.00 + 2.00 + 20.00 + 21.25 + 2.10 + 7.50 = 82.85, with
  // no remnant credit. Overhead of 12.43 and markup of 23.82 bring it to the 119.10 the customer
  // pays.
  for (const char* want : {"INTERNAL COST BREAKDOWN", "RATE CARD", "Standard Shop", "JOB METRICS",
                           "8 pierces | 10m 0s est.", "Internal Cost Breakdown",
                           "Gross / Net / Remnant Weight (kg)  12.50 / 10.00 / 0.00 kg", "Material Cost  $30.00",
                           "Remnant Credit  -$0.00", "Pierce Wear (8 pierces)  $2.00", "Machine Time (10m 0s)  $20.00",
                           "Setup  $21.25", "Assist Gas (7m 0s arc-on)  $2.10", "Manual Items  $7.50",
                           "Direct Cost Subtotal  $82.85", "Overhead  $12.43", "Markup  $23.82", "Page 1 of 1"}) {
    EXPECT_THAT(i, HasSubstr(want));
  }

  // The internal box is 24 high, the customer's 18: the table starts 6 lower.
  auto gap = [](const fs::path& file) {
    auto words = pdf::Words(file);
    const auto* prepared = pdf::Find(words, "PREPARED");
    const auto* header = pdf::Find(words, "Part");
    return prepared != nullptr && header != nullptr ? header->y0 - prepared->y0 : 0.0;
  };
  EXPECT_NEAR(gap(internal) - gap(customer), 6, 0.2);

  // The logo, 160 x 60, fills the 36 x 20 box's width: 36 x 13.5 at the top left.
  const auto raster = pdf::Rasterize(customer, 1, 100);
  EXPECT_TRUE(pdf::Near(raster.At(14 + 18, 14 + 6, 100), {37, 99, 235})) << pdf::Show(raster.At(32, 20, 100));
  // This point is below the picture's 13.5 but inside the box's 20, so white here shows that the
  // logo was not stretched to fill the box.
  EXPECT_TRUE(pdf::Near(raster.At(14 + 18, 14 + 15.5, 100), {255, 255, 255}));
  // The letterhead starts 5 right of it.
  auto words = pdf::Words(customer);
  const auto* company = pdf::Find(words, "Spindrake");
  ASSERT_NE(company, nullptr);
  EXPECT_NEAR(company->x0, 14 + 36 + 5 + 1, 0.6);
}

TEST(QuotePDF, LetterheadAndBoxDefaults) {
  auto q = ExampleQuote(false);
  // An empty letterhead has no company name, so a default name has to appear. A blank customer or
  // reference gets a placeholder as well.
  q.Letterhead = ShopLetterhead{};
  q.Letterhead.Phone = "555-0199";
  q.CustomerName = "";
  q.CustomerReference = " ";
  const std::string text = Flat(pdf::Text(Render(q, "defaults", "phone_only.pdf")));
  EXPECT_THAT(text, HasSubstr("Spindrake Shop"));
  EXPECT_THAT(text, HasSubstr("555-0199"));
  // The bar stands between phone and email, so it must be missing when one of them is.
  EXPECT_THAT(text, Not(HasSubstr(" | ")));
  EXPECT_THAT(text, HasSubstr("Walk-in / Unspecified"));
  EXPECT_THAT(text, HasSubstr("REFERENCE  -"));

  // Swaps to the opposite case, with an email and no phone.
  q.Letterhead.Phone = "";
  q.Letterhead.Email = "desk@example.com";
  const auto file = Render(q, "defaults", "email_only.pdf");
  const auto words = pdf::Words(file);
  const auto* company = pdf::Find(words, "Spindrake");
  const auto* email = pdf::Find(words, "desk@example.com");
  ASSERT_TRUE(company != nullptr && email != nullptr);
  // The contact line follows the name directly: no empty address, phone or website line.
  EXPECT_NEAR(email->y0 - company->y0, 6, 1.5);
  EXPECT_EQ(Flat(pdf::Text(file)).find("|"), std::string::npos);
}

TEST(QuotePDF, TaxRowOnlyWhenCharged) {
  auto q = ExampleQuote(false);
  std::string text = Flat(pdf::Text(Render(q, "tax", "no_tax.pdf")));
  EXPECT_THAT(text, Not(HasSubstr("Tax")));
  q.TaxAmount = Money{983};
  // The renderer does not add the tax itself, so the total is brought into line by hand: 119.10 +
  // 9.83 = 128.93.
  q.GrandTotal = q.SubtotalBeforeTax + q.TaxAmount;
  text = Flat(pdf::Text(Render(q, "tax", "tax.pdf")));
  // The positions in the extracted text stand for the order of the rows, which is compared below.
  const auto sub = text.find("Subtotal  $119.10");
  const auto tax = text.find("Tax  $9.83");
  const auto grand = text.find("Grand Total  $128.93");
  ASSERT_NE(sub, std::string::npos);
  ASSERT_NE(tax, std::string::npos);
  ASSERT_NE(grand, std::string::npos);
  EXPECT_LT(sub, tax);
  EXPECT_LT(tax, grand);
}

TEST(QuotePDF, TextIsSanitizedAndCut) {
  auto q = ExampleQuote(true);
  q.CurrencySymbol = "\u20AC";
  // The unit is recognised in upper case and prints as lb. The weights stay in kilograms in the
  // quote and are converted when drawn: 12.5 * 2.20462 = 27.56 and 1.5 * 2.20462 = 3.31.
  q.WeightUnit = "LBS";
  q.RemnantCredit = Money{360};
  q.ReusableRemnantWeightKg = 1.5;
  q.CustomerName = "\u201CO\u2019Neill\u201D \u2013 Caf\u00E9 \u041C\u0438\u0440";
  // Exactly at the limit for part names, so it has to print whole. The next one, a character
  // longer, is cut to 33 characters and three dots.
  q.LineItems[0].PartName = std::string(36, 'a');
  q.LineItems[1].PartName = "Q" + std::string(36, 'q');  // 37 characters
  q.LineItems[1].MaterialProfileLabel = std::string(34, 'b');
  const std::string text = Flat(pdf::Text(Render(q, "text", "sanitized.pdf")));
  EXPECT_THAT(text, HasSubstr("\"O'Neill\" - Caf\u00E9 ???"));
  EXPECT_THAT(text, HasSubstr(std::string(36, 'a') + "  "));
  EXPECT_THAT(text, HasSubstr("Q" + std::string(32, 'q') + "..."));
  // One more q would mean the cut came too late.
  EXPECT_THAT(text, Not(HasSubstr("Q" + std::string(33, 'q'))));
  // Profile labels have a shorter limit of 33, so 34 characters become 30 and the dots. The 2
  // behind them is the quantity in the next column.
  EXPECT_THAT(text, HasSubstr(std::string(30, 'b') + "...  2"));
  EXPECT_THAT(text, HasSubstr("EUR 119.10"));
  EXPECT_THAT(text, HasSubstr("Remnant Credit  -EUR 3.60"));
  EXPECT_THAT(text, HasSubstr("Gross / Net / Remnant Weight (lb)  27.56 / 22.05 / 3.31 lb"));
}

TEST(QuotePDF, LongEntriesAreShortenedToTheirCells) {
  auto q = ExampleQuote(false);
  q.CustomerName = "Northwestern Architectural Metalworks and Ornamental Railings Incorporated";
  q.Letterhead.CompanyName = "Spindrake Precision Plasma Fabrication, Bending and Welding Works";
  const auto file = Render(q, "long", "long_names.pdf");
  const auto words = pdf::Words(file);
  const auto* reference = pdf::Find(words, "REFERENCE");
  const auto* title = pdf::Find(words, "CUSTOMER");
  ASSERT_TRUE(reference != nullptr && title != nullptr);
  for (const auto& w : words) {
    // Nothing of the customer's name runs into the reference label, nor the
    // company name into the title.
    if (std::abs(w.y0 - reference->y0) < 1 && w.x0 < reference->x0) {
      EXPECT_LT(w.x1, reference->x0) << w.text;
    }
    if (std::abs(w.y0 - title->y0) < 2 && w.x0 < title->x0) {
      EXPECT_LT(w.x1, title->x0) << w.text;
    }
  }
  const std::string text = Flat(pdf::Text(file));
  // The name has to be shortened, not left out: its beginning is still there and dots mark the
  // cut.
  EXPECT_THAT(text, HasSubstr("Northwestern Architectural"));
  EXPECT_THAT(text, HasSubstr("..."));
}

TEST(QuotePDF, LongTermsStayAboveThePageNumber) {
  struct Case {
    const char* name;
    std::string terms;
    std::string shown;  // the footer's words, ending with
  };
  const std::string sentence = "Deposit of 50 percent due on order, balance before collection.";
  const std::string twice = sentence + " " + sentence;
  // The cases end in three ways: text that fits in two lines is shown to its last word, longer
  // text ends in dots, and line breaks beyond the second line turn into blanks.
  const std::vector<Case> cases = {
      {"two_lines", twice + " End.", "collection. End."},
      {"many_lines", twice + " " + twice + " " + sentence + " Last words here.", "..."},
      // Lines after the second run on in it while they fit.
      {"line_breaks", "First line.\nSecond line.\nThird line.", "Second line. Third line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = ExampleQuote(false);
    q.Letterhead.DefaultTerms = c.terms;
    const auto file = Render(q, "terms", std::string(c.name) + ".pdf");
    Snapshot(file);
    const auto words = pdf::Words(file);
    const auto* page = pdf::Find(words, "Page");
    ASSERT_NE(page, nullptr);
    std::string footer;
    int lines = 0;
    double lastY = -1;
    for (const auto& w : words) {
      // Takes the words in the lowest 20 mm of the page, which is 279.4 mm high, and above the
      // page number. That strip holds the terms.
      if (w.y0 > 279.4 - 20 && w.y0 < page->y0 - 0.5) {
        EXPECT_LT(w.y1, page->y0) << "the terms reach the page number: " << w.text;
        // A jump in height of more than 1 starts a new line; smaller differences between words
        // count as the same one.
        if (std::abs(w.y0 - lastY) > 1) {
          ++lines;
          lastY = w.y0;
        }
        footer += (footer.empty() ? "" : " ") + w.text;
      }
    }
    EXPECT_LE(lines, 2);
    EXPECT_TRUE(footer.ends_with(c.shown)) << footer;
    EXPECT_THAT(pdf::Text(file), HasSubstr("Page 1 of 1"));
  }
}

TEST(QuotePDF, FortyLinesRunOntoASecondPage) {
  auto q = ExampleQuote(false);
  q.Letterhead.DefaultTerms = "Payment due within 30 days. Steel prices subject to mill surcharges.";
  // Has to be a copy, because the list it comes from is cleared next.
  const QuoteLineItem line = q.LineItems[0];
  q.LineItems.clear();
  for (int i = 1; i <= 40; ++i) {
    QuoteLineItem l = line;
    // Two digits keep the names apart in a text search: "Bracket 1" would also be found in
    // "Bracket 10".
    l.PartName = fmt::format("Bracket {:02d}", i);
    q.LineItems.push_back(l);
  }
  const auto file = Render(q, "forty", "forty_lines.pdf");
  Snapshot(file);
  ASSERT_EQ(PageCount(file), 2);
  const std::string first = Flat(pdf::Text(file, 1));
  const std::string second = Flat(pdf::Text(file, 2));
  EXPECT_THAT(first, HasSubstr("Bracket 01"));
  EXPECT_THAT(second, HasSubstr("Bracket 40"));
  // The table's heading and the terms have to be repeated on the second page.
  for (const std::string& page : {first, second}) {
    EXPECT_THAT(page, HasSubstr("Part / Item  Material & Profile  Qty  Unit Price  Line Total"));
    EXPECT_THAT(page, HasSubstr("Payment due within 30 days."));
  }
  EXPECT_THAT(first, HasSubstr("Page 1 of 2"));
  EXPECT_THAT(second, HasSubstr("Page 2 of 2"));
  EXPECT_THAT(second, HasSubstr("Grand Total"));
  // The total, 40 lines of 4 pieces, stands on the first page although later rows are on the
  // second.
  EXPECT_THAT(first, HasSubstr("TOTAL PARTS  160"));
  // Every row of the first page stays above the space limit.
  for (const auto& w : pdf::Words(file, 1)) {
    if (w.text.starts_with("Bracket") || w.text == "Bracket") {
      EXPECT_LT(w.y1, 252.5);
    }
  }
}

TEST(QuotePDF, LogoFitsTheBoxWhateverItsProportions) {
  auto q = ExampleQuote(false);
  struct Case {
    const char* name;
    int w, h;
    double drawnW, drawnH;
  };
  // The picture is scaled by one factor until it touches the 36 x 20 box: 80 x 20 is limited by
  // its width and gives 36 x 9, 20 x 80 by its height and gives 5 x 20. Small pictures are
  // enlarged too, 4 x 2 by nine to 36 x 18.
  for (const Case& c : std::vector<Case>{{"wide", 80, 20, 36, 9}, {"tall", 20, 80, 5, 20}, {"small", 4, 2, 36, 18}}) {
    SCOPED_TRACE(c.name);
    const auto file = Render(q, "logos", std::string(c.name) + ".pdf", pdf::SolidPNG(c.w, c.h, {220, 38, 38}),
                             "image/png");
    const auto raster = pdf::Rasterize(file, 1, 150);
    const shoppdf::Rgb red{220, 38, 38};
    // Samples 0.7 inside the lower right corner and then 0.7 beyond the right and bottom edges,
    // which pins the drawn size to within that distance.
    EXPECT_TRUE(pdf::Near(raster.At(14 + c.drawnW - 0.7, 14 + c.drawnH - 0.7, 150), red));
    EXPECT_FALSE(pdf::Near(raster.At(14 + c.drawnW + 0.7, 14 + c.drawnH / 2, 150), red));
    EXPECT_FALSE(pdf::Near(raster.At(14 + c.drawnW / 2, 14 + c.drawnH + 0.7, 150), red));
    const auto words = pdf::Words(file);
    const auto* company = pdf::Find(words, "Spindrake");
    ASSERT_NE(company, nullptr);
    // The letterhead follows the width drawn, not the box: beside the tall logo it starts at 14 +
    // 5 + 5 + 1 = 25.
    EXPECT_NEAR(company->x0, 14 + c.drawnW + 5 + 1, 0.6);
  }
}

TEST(QuotePDF, BadLogos) {
  auto q = ExampleQuote(false);
  // With only the company name and without the date block, the header's
  // height is the logo's room alone.
  q.Letterhead = ShopLetterhead{};
  q.QuoteNumber.clear();
  q.CreatedAtISO.clear();
  q.ValidUntilISO.clear();
  std::vector<std::string> lines;
  // The sink writes into a local list, so the earlier sink is put back before this test ends.
  // Otherwise later log lines would go to a list that no longer exists.
  auto old = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  const auto plain = Render(q, "bad_logos", "none.pdf");
  const auto skipped = Render(q, "bad_logos", "skipped.pdf", "not an image", "image/png");
  base::SetLogSink(old);
  // One line in total: a missing logo is not worth a message, while an unusable one is skipped
  // with its type and size, and the quote is still drawn.
  EXPECT_EQ(lines, std::vector<std::string>{"shoppdf: skipping invalid shop logo (image/png, 12 bytes)"});
  auto boxTop = [](const fs::path& file) {
    const auto words = pdf::Words(file);
    const auto* w = pdf::Find(words, "PREPARED");
    return w != nullptr ? w->y0 : 0.0;
  };
  // The header still keeps 20 below its top: 14 more than the name alone.
  EXPECT_NEAR(boxTop(skipped) - boxTop(plain), 14, 0.2);

  // A PNG whose header reads but whose picture is damaged fails the document.
  std::string damaged = pdf::SolidPNG(40, 20, {1, 2, 3});
  // Cutting off the end leaves the signature and dimensions at the start intact, so the logo
  // passes the type check and fails only when its picture is read.
  damaged.resize(damaged.size() - 20);
  auto failed = RenderQuotePDF(&q, damaged, "image/png");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("shop_logo"));

  // A null quote gives an error result and must not be dereferenced.
  auto none = RenderQuotePDF(nullptr, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "quote is nil");
}

TEST(QuotePDF, RendersConcurrently) {
  const auto q = ExampleQuote(true);
  const auto jpeg = pdf::SolidJPEG(60, 30, {16, 185, 129});
  // Each thread writes its own slot and the vector is not resized while they run, so no lock is
  // needed. The quote and the logo are shared but only read.
  std::vector<std::string> out(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < out.size(); ++t) {
    threads.emplace_back([&, t] {
      auto bytes = RenderQuotePDF(&q, jpeg, "image/jpeg");
      // A failed render leaves an empty string, which the check after the joins reports from the
      // main thread.
      out[t] = bytes ? *bytes : "";
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& bytes : out) {
    EXPECT_TRUE(bytes.starts_with("%PDF-"));
  }
}

}  // namespace
}  // namespace spindrake::shopsuite
