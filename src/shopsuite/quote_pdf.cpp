/*
 * Draws a finished quote onto US Letter pages and returns the bytes of the PDF. RenderQuotePDF
 * runs the sections from top to bottom, and they share one Document whose vertical position tells
 * each section where the last one ended. A section that ends elsewhere sets the position itself or
 * returns it. The fill, font and colour set on the Document stay in force, so each section sets
 * its own before drawing. No price is computed here: the amounts are printed as the quote holds
 * them, and text is cut to the width of its cell.
 */
#include "shopsuite/quote_pdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "shoppdf/document.h"
#include "shopsuite/pdf_text.h"

namespace spindrake::shopsuite {

namespace {

using shoppdf::Align;
using shoppdf::CellStyle;
using shoppdf::Document;
using shoppdf::FontFamily;
using shoppdf::FontStyle;
using shoppdf::Next;
using shoppdf::Rgb;

// Lengths are in millimetres on a sheet 215.9 wide: 215.9 - 14 gives the right edge 201.9, and
// 201.9 - 14 gives the content width 187.9. A change of margin has to be carried into these and
// into the column widths below.
constexpr double kMargin = 14;
constexpr double kRight = 201.9;  // page width less the right margin
constexpr double kContentWidth = 187.9;
// On a sheet 279.4 high the content ends at 255.4, above the footer's rule at 259.4.
constexpr double kBottomMargin = 24;
// Sections start a new page rather than run past this.
constexpr double kSpaceLimit = 252;

constexpr Rgb kTitle{15, 23, 42};
constexpr Rgb kDark{30, 41, 59};
constexpr Rgb kBreakdownText{51, 65, 85};
constexpr Rgb kMuted{71, 85, 105};
constexpr Rgb kLabel{100, 116, 139};
constexpr Rgb kRule{203, 213, 225};
constexpr Rgb kBoxLine{226, 232, 240};
constexpr Rgb kShade{248, 250, 252};
constexpr Rgb kWhite{255, 255, 255};

void font(Document& d, FontStyle style, double size, Rgb colour) {
  d.SetFont(FontFamily::Helvetica, style, size);
  d.SetTextColor(colour);
}

// The cell's text shortened to what fits inside it, so that a long entry
// never runs over its neighbour.
std::string fitted(const Document& d, const std::string& text, double cellWidth) {
  // The cell keeps an inset on both sides, so the text has two insets less than the cell's width.
  return fitPDFText(d, text, cellWidth - 2 * Document::kCellInset);
}

// The terms fill at most the two lines between the rule and the page
// number; longer terms end in "..." on the second line.
std::string footerTerms(const Document& d, const std::string& terms, double width) {
  // The wrapping is measured with the font in force, so the caller sets the terms' font before
  // calling.
  constexpr size_t kLines = 2;
  const auto lines = d.WrapText(width, terms);
  if (lines.size() <= kLines) {
    return terms;
  }
  // Everything from the second line on is joined again, so that the cut falls at the end of that
  // line and not after a whole wrapped line.
  std::string rest = lines[kLines - 1];
  for (size_t i = kLines; i < lines.size(); ++i) {
    rest += " " + lines[i];
  }
  std::string out;
  for (size_t i = 0; i + 1 < kLines; ++i) {
    out += lines[i] + "\n";
  }
  return out + fitted(d, rest, width);
}

// On a sheet 279.4 high the rule lies at 259.4 and the terms start at 261.4. Two lines of 3.5 end
// at 268.4, just above the page number at 269.4, so a third line would run into it.
void footer(Document& d, const std::string& terms) {
  const double y = d.PageHeight() - 20;
  d.SetY(y);
  d.SetDrawColor(kRule);
  d.SetLineWidth(0.25);
  d.Line(kMargin, y, kRight, y);
  d.SetY(y + 2);
  if (!terms.empty()) {
    font(d, FontStyle::Regular, 7.5, kLabel);
    constexpr double kTermsWidth = 155.9;
    d.MultiCell(kTermsWidth, 3.5, footerTerms(d, terms, kTermsWidth), {.align = Align::Left});
  }
  d.SetY(d.PageHeight() - 10);
  font(d, FontStyle::Regular, 8, kLabel);
  // The doubled braces come out of the formatting as "{nb}", the alias that RenderQuotePDF sets
  // for the total number of pages, which is not known while a page is being drawn.
  d.Cell(kContentWidth, 5, fmt::format("Page {} of {{nb}}", d.PageNo()), {.align = Align::Right});
}

// Draws two blocks side by side from the same top and returns the height at which the header ends.
// The caller must use that value, because the Document's own position is left at the end of the
// right block, which may be the shorter one.
double renderQuoteHeader(Document& d, const JobQuoteBreakdown& q, std::string_view logo,
                         std::string_view contentType) {
  const double top = d.Y();
  double textX = kMargin;
  if (double logoW = drawLogo(d, "shop_logo", "shop logo", logo, contentType, kMargin, top, 36, 20);
      logoW > 0) {
    textX = kMargin + logoW + 5;
  }

  // Letterhead lines stop short of the title block on the right.
  constexpr double kRightBlockX = 123.9;
  // Without a logo the text starts at 14 and has the full 95. Beside a logo 36 wide it starts at
  // 55, and 123.9 - 2 - 55 leaves 66.9. The cells below stay 95 wide, so it is this cut that keeps
  // the text off the title.
  const double textRoom = std::min(95.0, kRightBlockX - 2 - textX);
  const ShopLetterhead& lh = q.Letterhead;
  d.SetXY(textX, top);
  font(d, FontStyle::Bold, 13, kDark);
  std::string company = SanitizePDFText(lh.CompanyName);
  d.Cell(95, 6, fitted(d, company.empty() ? "Spindrake Shop" : company, textRoom), {}, Next::NewLine);
  font(d, FontStyle::Regular, 8.5, kMuted);
  auto letterLine = [&](const std::string& text) {
    d.SetX(textX);
    d.Cell(95, 4.2, fitted(d, text, textRoom), {}, Next::NewLine);
  };
  for (const std::string& line : lh.AddressLines) {
    if (auto s = SanitizePDFText(line); !s.empty()) {
      letterLine(s);
    }
  }
  std::string contact;
  if (!lh.Phone.empty()) {
    contact = SanitizePDFText(lh.Phone);
  }
  if (!lh.Email.empty()) {
    contact += (lh.Phone.empty() ? "" : " | ") + SanitizePDFText(lh.Email);
  }
  if (!lh.Phone.empty() || !lh.Email.empty()) {
    letterLine(contact);
  }
  if (!lh.Website.empty()) {
    letterLine(SanitizePDFText(lh.Website));
  }
  const double leftBottom = d.Y();

  d.SetXY(kRightBlockX, top);
  font(d, FontStyle::Bold, 13, kTitle);
  d.Cell(78, 6, q.IncludeInternalBreakdown ? "INTERNAL COST BREAKDOWN" : "CUSTOMER QUOTE", {.align = Align::Right},
         Next::NewLine);
  font(d, FontStyle::Regular, 9, kMuted);
  // Label and value take 32 + 46 = 78, which brings the block from 123.9 to the right edge at
  // 201.9. A fact with an empty value loses its whole row.
  const std::array<std::pair<const char*, std::string>, 3> facts{{
      {"Quote #:", SanitizePDFText(q.QuoteNumber)},
      {"Date:", formatQuoteDate(q.CreatedAtISO)},
      {"Valid Until:", formatQuoteDate(q.ValidUntilISO)},
  }};
  for (const auto& [label, value] : facts) {
    if (value.empty()) {
      continue;
    }
    d.SetX(kRightBlockX);
    d.Cell(32, 4.5, label, {.align = Align::Right});
    font(d, FontStyle::Bold, 9, kDark);
    d.Cell(46, 4.5, fitted(d, value, 46), {.align = Align::Right}, Next::NewLine);
    font(d, FontStyle::Regular, 9, kMuted);
  }

  // The rule goes below the taller block. When logo bytes are given it also stays below the 20
  // reserved for the picture, however few the letterhead lines are.
  double bottom = std::max(leftBottom, d.Y());
  if (!logo.empty()) {
    bottom = std::max(bottom, top + 20);
  }
  d.SetDrawColor(kRule);
  d.SetLineWidth(0.4);
  d.Line(kMargin, bottom + 2, kRight, bottom + 2);
  return bottom + 3;
}

// Rows start 3, 9.5 and 15.5 below the top and are 4.5 high, so two rows end at 14 of 18 and three
// at 20 of 24. A further row needs a taller box, since the box is drawn before its text.
void renderCustomerAndJobBox(Document& d, const JobQuoteBreakdown& q) {
  const double top = d.Y();
  const double height = q.IncludeInternalBreakdown ? 24 : 18;
  d.SetFillColor(kShade);
  d.SetDrawColor(kBoxLine);
  d.SetLineWidth(0.25);
  d.Rect(kMargin, top, kContentWidth, height, shoppdf::Paint::FillStroke);

  constexpr double kRowX = 18;
  constexpr double kRowH = 4.5;
  auto label = [&](const char* text, double width) {
    font(d, FontStyle::Bold, 8.5, kLabel);
    d.Cell(width, kRowH, text);
  };
  auto value = [&](const std::string& text, double width, FontStyle style, double size, Rgb colour, Next next) {
    font(d, style, size, colour);
    d.Cell(width, kRowH, fitted(d, text, width), {}, next);
  };

  d.SetXY(kRowX, top + 3);
  label("PREPARED FOR", 28);
  const std::string customer = SanitizePDFText(q.CustomerName);
  value(customer.empty() ? "Walk-in / Unspecified" : customer, 75, FontStyle::Bold, 9.5, kTitle, Next::Right);
  label("REFERENCE", 24);
  const std::string reference = SanitizePDFText(q.CustomerReference);
  value(reference.empty() ? "-" : reference, 50, FontStyle::Regular, 9.5, kDark, Next::NewLine);

  // This sums quantities, not lines, and includes manual items: lines of 4 and 6 show as 10.
  std::int64_t parts = 0;
  for (const QuoteLineItem& line : q.LineItems) {
    parts += line.Quantity;
  }
  d.SetXY(kRowX, top + 9.5);
  label("TOTAL PARTS", 28);
  value(fmt::format("{}", parts), 75, FontStyle::Regular, 9, kDark, Next::NewLine);

  if (q.IncludeInternalBreakdown) {
    d.SetXY(kRowX, top + 15.5);
    label("RATE CARD", 28);
    value(SanitizePDFText(q.RateCardName), 75, FontStyle::Regular, 9, kDark, Next::Right);
    label("JOB METRICS", 24);
    value(fmt::format("{} pierces | {} est.", q.TotalPierces, formatDurationSec(q.TotalRuntimeSec)), 52,
          FontStyle::Regular, 9, kDark, Next::NewLine);
  }
  // The last row ends inside the box, so the position is moved to the box's lower edge for the
  // next section.
  d.SetY(top + height);
}

struct Column {
  const char* header;
  double width;
  Align align;
};
// The widths add up to the content width: 64 + 58 + 16 + 24.9 + 25 = 187.9. Widening one column
// means narrowing another.
constexpr std::array<Column, 5> kColumns{{
    {"Part / Item", 64, Align::Left},
    {"Material & Profile", 58, Align::Left},
    {"Qty", 16, Align::Right},
    {"Unit Price", 24.9, Align::Right},
    {"Line Total", 25, Align::Right},
}};

void renderTableHeader(Document& d) {
  d.SetFillColor(kDark);
  font(d, FontStyle::Bold, 8.5, kWhite);
  for (size_t c = 0; c < kColumns.size(); ++c) {
    d.Cell(kColumns[c].width, 7, kColumns[c].header, {.align = kColumns[c].align, .fill = true},
           c + 1 == kColumns.size() ? Next::NewLine : Next::Right);
  }
}

void renderLineItemsTable(Document& d, const JobQuoteBreakdown& q) {
  const std::string prefix = SanitizeCurrency(q.CurrencySymbol);
  renderTableHeader(d);
  for (size_t i = 0; i < q.LineItems.size(); ++i) {
    const QuoteLineItem& line = q.LineItems[i];
    constexpr double kRowH = 6.5;
    // A row that ends exactly at the limit stays: at 245.5 it reaches 252, and anything lower
    // starts a new page with the header repeated.
    if (d.Y() + kRowH > kSpaceLimit) {
      d.AddPage();
      renderTableHeader(d);
    }
    // Fill and font are set again for each row because the table header leaves a dark fill and
    // white text behind.
    d.SetFillColor(i % 2 == 1 ? kShade : kWhite);
    font(d, FontStyle::Regular, 8.5, kDark);
    // Names are first cut by length and then, when drawn, by measured width, since a short run of
    // wide letters can still be too broad for its column.
    const std::array<std::string, 5> cells{
        truncatePDFText(SanitizePDFText(line.PartName), 36),
        truncatePDFText(SanitizePDFText(line.MaterialProfileLabel), 33),
        fmt::format("{}", line.Quantity),
        FormatMoney(prefix, line.UnitPrice),
        FormatMoney(prefix, line.LineTotal),
    };
    for (size_t c = 0; c < kColumns.size(); ++c) {
      d.Cell(kColumns[c].width, kRowH, fitted(d, cells[c], kColumns[c].width),
             {.border = shoppdf::kBorderBottom, .align = kColumns[c].align, .fill = true},
             c + 1 == kColumns.size() ? Next::NewLine : Next::Right);
    }
  }
}

// Three rows of 6.5 need 19.5, so asking for 24 keeps the subtotal, the tax and the grand total on
// one page.
void renderTotalsBlock(Document& d, const JobQuoteBreakdown& q) {
  if (d.Y() + 24 > kSpaceLimit) {
    d.AddPage();
  }
  const std::string prefix = SanitizeCurrency(q.CurrencySymbol);
  auto row = [&](const char* label, Money amount, bool grand) {
    if (grand) {
      d.SetFillColor(kDark);
      font(d, FontStyle::Bold, 10.5, kWhite);
    } else {
      font(d, FontStyle::Regular, 9.5, kDark);
    }
    // 136.9 + 35 + 30 = 201.9, so the amounts end at the same right edge as the table.
    d.SetX(136.9);
    d.Cell(35, 6.5, label, {.align = Align::Left, .fill = grand});
    d.Cell(30, 6.5, FormatMoney(prefix, amount), {.align = Align::Right, .fill = grand}, Next::NewLine);
  };
  row("Subtotal", q.SubtotalBeforeTax, false);
  // Without tax the row is left out instead of showing a zero.
  if (q.TaxAmount.cents > 0) {
    row("Tax", q.TaxAmount, false);
  }
  row("Grand Total", q.GrandTotal, true);
}

// Asks for 70 in advance: the heading takes 6, the gap 2 and the eleven rows of 5.5 take 60.5,
// which makes 68.5. The table therefore starts on a page that holds all of it.
void renderInternalBreakdown(Document& d, const JobQuoteBreakdown& q) {
  if (d.Y() + 70 > kSpaceLimit) {
    d.AddPage();
  }
  const std::string prefix = SanitizeCurrency(q.CurrencySymbol);
  // The quote holds weights in kg. The factor turns them into the card's unit, and the same unit
  // is used in the label and the value.
  const auto [unit, factor] = WeightUnitAndFactor(q.WeightUnit);
  auto money = [&](Money m) { return FormatMoney(prefix, m); };

  font(d, FontStyle::Bold, 10.5, kDark);
  d.Cell(kContentWidth, 6, "Internal Cost Breakdown", {.border = shoppdf::kBorderBottom, .align = Align::Left},
         Next::NewLine);
  d.SetY(d.Y() + 2);

  // The credit is taken without its sign because the row prints its own minus: -500 and 500 cents
  // both appear as a deduction of 500 cents.
  const Money credit{q.RemnantCredit.cents < 0 ? -q.RemnantCredit.cents : q.RemnantCredit.cents};
  const std::array<std::pair<std::string, std::string>, 11> rows{{
      {fmt::format("Gross / Net / Remnant Weight ({})", unit),
       fmt::format("{:.2f} / {:.2f} / {:.2f} {}", q.GrossWeightKg * factor, q.NetWeightKg * factor,
                   q.ReusableRemnantWeightKg * factor, unit)},
      {"Material Cost", money(q.MaterialCost)},
      {"Remnant Credit", "-" + money(credit)},
      {fmt::format("Pierce Wear ({} pierces)", q.TotalPierces), money(q.PierceCost)},
      {fmt::format("Machine Time ({})", formatDurationSec(q.TotalRuntimeSec)), money(q.MachineTimeCost)},
      {"Setup", money(q.SetupCost)},
      {fmt::format("Assist Gas ({} arc-on)", formatDurationSec(q.TotalArcOnSec)), money(q.GasCost)},
      {"Manual Items", money(q.ManualItemsCost)},
      {"Direct Cost Subtotal", money(q.DirectCostSubtotal)},
      {"Overhead", money(q.OverheadAmount)},
      {"Markup", money(q.MarkupAmount)},
  }};
  // The index of "Direct Cost Subtotal" in the rows above, counted from zero. It has to move when
  // a row is added or removed before it, or the bold type lands on another row.
  constexpr size_t kDirectRow = 8;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (d.Y() + 6 > kSpaceLimit) {
      d.AddPage();
    }
    d.SetFillColor(i % 2 == 0 ? kShade : kWhite);
    font(d, i == kDirectRow ? FontStyle::Bold : FontStyle::Regular, 8.5, kBreakdownText);
    d.Cell(149.9, 5.5, rows[i].first, {.border = shoppdf::kBorderBottom, .align = Align::Left, .fill = true});
    d.Cell(38, 5.5, fitted(d, rows[i].second, 38),
           {.border = shoppdf::kBorderBottom, .align = Align::Right, .fill = true}, Next::NewLine);
  }
}

}  // namespace

base::Result<std::string> RenderQuotePDF(const JobQuoteBreakdown* quote, std::string_view logoBytes,
                                         std::string_view logoContentType) {
  if (quote == nullptr) {
    return base::Fail("quote is nil");
  }
  const JobQuoteBreakdown& q = *quote;
  shoppdf::DocumentOptions opts;
  opts.orientation = shoppdf::Orientation::Portrait;
  opts.size = shoppdf::kLetter;
  opts.left_margin = kMargin;
  opts.top_margin = kMargin;
  opts.right_margin = kMargin;
  opts.auto_page_break = true;
  opts.bottom_margin = kBottomMargin;
  opts.total_pages_alias = "{nb}";
  Document d(opts);
  // The footer is set before the first page is added. The function owns its cleaned copy of the
  // terms, so it does not depend on a temporary when a later page calls it.
  d.SetFooter([terms = SanitizePDFText(q.Letterhead.DefaultTerms)](Document& doc) { footer(doc, terms); });
  d.AddPage();

  const double headerBottom = renderQuoteHeader(d, q, logoBytes, logoContentType);
  // The header leaves the position wherever its right block ended, so the returned height is used
  // here. The later gaps start from the current position.
  d.SetY(headerBottom + 5);
  renderCustomerAndJobBox(d, q);
  d.SetY(d.Y() + 5);
  renderLineItemsTable(d, q);
  d.SetY(d.Y() + 4);
  renderTotalsBlock(d, q);
  if (q.IncludeInternalBreakdown) {
    d.SetY(d.Y() + 6);
    renderInternalBreakdown(d, q);
  }
  return d.Output();
}

}  // namespace spindrake::shopsuite
