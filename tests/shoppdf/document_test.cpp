/*
 * Draws PDF documents and then reads the finished files back with Poppler's tools, checking text,
 * word positions, page sizes and rendered pixels rather than the drawing calls. Positions are in
 * millimetres from the top left corner of a Letter page, 215.9 x 279.4, and font sizes are in
 * points. A page must be added before anything is drawn, and Output ends a document and works
 * once. Drawing calls report nothing themselves: the document keeps the first error, and Output
 * returns it.
 */
#include "shoppdf/document.h"

#include <cmath>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace spindrake::shoppdf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Find;
using testing::Near;
using testing::PageSizes;
using testing::Poppler;
using testing::Rasterize;
using testing::Show;
using testing::Text;
using testing::Word;
using testing::Words;

// An inch is 72 points or 25.4 mm, so a millimetre is about 2.83 points.
constexpr double kPtPerMM = 72.0 / 25.4;

DocumentOptions LetterOptions() {
  DocumentOptions o;
  o.left_margin = 14;
  o.top_margin = 14;
  o.right_margin = 14;
  // Leaves a free band at the foot of the page for the footer, which starts 10 mm above the edge.
  o.bottom_margin = 24;
  return o;
}

// Takes the sizes from the document at the time of the call, so the same footer fits portrait and
// landscape pages.
void PageFooter(Document& d) {
  // In portrait this is y = 269.4, below the automatic break line at 279.4 - 24 = 255.4. A body
  // cell there would move to a new page; the footer has to be drawn in place.
  d.SetY(d.PageHeight() - 10);
  d.SetFont(FontFamily::Helvetica, FontStyle::Regular, 8);
  d.SetTextColor({100, 116, 139});
  // The width is the page less the two side margins of 14. The doubled braces print {nb}, which
  // stands for the page total. That number is known only at the end, so the document fills it in
  // on output.
  d.Cell(d.PageWidth() - 28, 5, fmt::format("Page {} of {{nb}}", d.PageNo()), {.align = Align::Right});
}

// Uses up the document, since Output works once, so a test calls this after its last drawing step.
// On failure the returned path is empty.
fs::path Written(Document& doc, const std::string& test, const std::string& name = "doc.pdf") {
  auto pdf = doc.Output();
  if (!pdf) {
    ADD_FAILURE() << "Output: " << pdf.error().message();
    return {};
  }
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
  return testing::WriteFile(testing::OutputDir(test), name, *pdf);
}

// Portrait, landscape, portrait, with a counted footer, a filled polygon, a
// dashed line and a PNG logo: what the quote and the traveler need at once.
// Also the sample document kept in the output folder.
TEST(Document, MixedOrientationsFooterShapesAndLogo) {
  Document doc(LetterOptions());
  doc.SetFooter(PageFooter);
  doc.AddPage();
  ASSERT_TRUE(doc.RegisterImage("shop_logo", testing::SolidPNG(80, 40, {220, 38, 38}), ImageType::PNG));
  // A height of 0 follows from the picture's shape: 80 x 40 pixels at 36 mm wide give 18 mm.
  doc.Image("shop_logo", 14, 14, 36, 0);
  doc.SetXY(55, 14);
  doc.SetFont(FontFamily::Helvetica, FontStyle::Bold, 13);
  doc.SetTextColor({30, 41, 59});
  doc.Cell(95, 6, "Spindrake Shop – Façade Works", {}, Next::NewLine);
  doc.SetX(55);
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 8.5);
  doc.Cell(95, 4.2, "Größe 50,8 × 3,2 mm • 12,50 € • 90° • 5 µm", {}, Next::NewLine);
  doc.SetY(40);
  doc.SetFillColor({30, 41, 59});
  doc.SetTextColor({255, 255, 255});
  doc.SetFont(FontFamily::Helvetica, FontStyle::Bold, 8.5);
  // The three header cells add up to 64 + 58 + 65.9 = 187.9 mm, just the 215.9 - 28 between the
  // margins.
  doc.Cell(64, 7, "Part / Item", {.fill = true});
  doc.Cell(58, 7, "Material & Profile", {.fill = true});
  doc.Cell(65.9, 7, "Line Total", {.align = Align::Right, .fill = true}, Next::NewLine);
  doc.SetTextColor({30, 41, 59});
  doc.SetFont(FontFamily::Courier, FontStyle::Regular, 7);
  doc.Cell(0, 6, "sha256 9f86d081884c7d659a2feaa0c55ad015", {.border = kBorderBottom}, Next::NewLine);

  doc.AddPage(Orientation::Landscape);
  doc.SetFillColor({219, 234, 254});
  doc.SetDrawColor({30, 58, 138});
  doc.SetLineWidth(0.35);
  const Point triangle[] = {{40, 60}, {140, 60}, {90, 150}};
  doc.Polygon(triangle, Paint::FillStroke);
  doc.SetDrawColor({220, 38, 38});
  doc.SetDash(2, 1.5);
  doc.Line(20, 180, 260, 180);
  // The dash pattern stays in force until it is cleared and would otherwise apply to later lines
  // too.
  doc.ClearDash();
  doc.SetFont(FontFamily::Helvetica, FontStyle::Italic, 8.5);
  doc.SetXY(14, 160);
  doc.Cell(100, 5, "Stick 2 of 2");

  doc.AddPage(Orientation::Portrait);
  doc.SetFont(FontFamily::Helvetica, FontStyle::BoldItalic, 9.5);
  doc.Cell(0, 5.5, "SHOP-FLOOR SIGN-OFF CHECKLIST", {}, Next::NewLine);
  const fs::path pdf = Written(doc, "sample", "sample.pdf");
  ASSERT_FALSE(pdf.empty());

  // In points, 215.9 mm is 612 and 279.4 mm is 792, so landscape shows as the two values swapped.
  EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"612 x 792", "792 x 612", "612 x 792"}));
  for (int page = 1; page <= 3; ++page) {
    EXPECT_THAT(Text(pdf, page), HasSubstr(fmt::format("Page {} of 3", page)));
  }
  const std::string first = Text(pdf, 1);
  EXPECT_THAT(first, HasSubstr("Spindrake Shop – Façade Works"));
  EXPECT_THAT(first, HasSubstr("Größe 50,8 × 3,2 mm • 12,50 € • 90° • 5 µm"));
  EXPECT_THAT(first, Not(HasSubstr("{nb}")));

  // Every face is embedded (a subset, with its Unicode map): no font is
  // taken from the reader's machine.
  auto fonts = Poppler("pdffonts", "", pdf);
  EXPECT_EQ(fonts.err, "");
  int faces = 0;
  std::istringstream lines(fonts.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CID TrueType") != std::string::npos) {
      ++faces;
      // The three yes are the pdffonts columns emb, sub and uni.
      EXPECT_THAT(line, HasSubstr("Identity-H       yes yes yes"));
    }
  }
  // Helvetica in regular, bold, italic and bold italic, plus Courier regular.
  EXPECT_EQ(faces, 5) << fonts.out;

  constexpr int kDPI = 300;
  const auto landscape = Rasterize(pdf, 2, kDPI);
  ASSERT_EQ(landscape.width, 3300);  // 11 in at 300 dpi
  // At y = 90 the triangle reaches from about x = 57 to x = 123, so this point lies well inside
  // it.
  EXPECT_TRUE(Near(landscape.At(90, 90, kDPI), {219, 234, 254})) << Show(landscape.At(90, 90, kDPI));
  EXPECT_TRUE(Near(landscape.At(20, 100, kDPI), {255, 255, 255})) << "outside the polygon";
  // The dash pattern in fractions of a point: runs of 2 mm drawn, 1.5 mm not.
  std::vector<double> on, off;
  bool inDash = false;
  double runStart = 20;
  // Moves on by one pixel, about 0.085 mm at 300 dpi.
  for (double x = 20; x <= 260; x += 25.4 / kDPI) {
    // The wider tolerance lets pixels at a dash's edge, which are blended with the white around
    // them, still count as red.
    const bool red = Near(landscape.At(x, 180, kDPI), {220, 38, 38}, 60);
    // The colour has changed, so the run that just ended goes to the list of the state before the
    // change. The run still open at the end of the line is not recorded.
    if (red != inDash) {
      (inDash ? on : off).push_back(x - runStart);
      inDash = red;
      runStart = x;
    }
  }
  // A period is 3.5 mm, so 240 mm hold about 68 dashes. The check also makes sure that the mean
  // below does not divide by zero.
  ASSERT_GT(on.size(), 50u);
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (size_t i = 1; i + 1 < v.size(); ++i) {  // the ends may be cut
      s += v[i];
    }
    return s / (v.size() - 2);
  };
  // This tolerance is finer than one pixel; averaging over dozens of runs makes that possible.
  EXPECT_NEAR(mean(on), 2.0, 0.06);
  EXPECT_NEAR(mean(off), 1.5, 0.06);

  const auto portrait = Rasterize(pdf, 1, 100);
  EXPECT_TRUE(Near(portrait.At(30, 22, 100), {220, 38, 38})) << "the logo, 36 x 18 at (14, 14)";
  EXPECT_TRUE(Near(portrait.At(30, 34, 100), {255, 255, 255})) << "below the logo";

  // The pictures of the sample, to look at.
  const std::string png = (pdf.parent_path() / "sample").string();
  EXPECT_EQ(std::system(("pdftoppm -png -r 60 '" + pdf.string() + "' '" + png + "'").c_str()), 0);
}

// Helvetica's advance widths (its font metrics, per 1000 em) hold for the
// embedded face, so layouts measured for the core font keep fitting.
TEST(Document, TextWidthsAreHelveticas) {
  // No page is added, since measuring text needs only a font.
  Document doc;
  struct Case {
    FontFamily family;
    FontStyle style;
    std::string text;
    int units;  // the core font's advance widths, summed
  } cases[] = {
      {FontFamily::Helvetica, FontStyle::Regular, "Hello", 722 + 556 + 222 + 222 + 556},
      {FontFamily::Helvetica, FontStyle::Regular, "Page 1 of 3", 667 + 556 + 556 + 556 + 278 + 556 + 278 + 556 + 278 + 278 + 556},
      {FontFamily::Helvetica, FontStyle::Bold, "Grand Total", 778 + 389 + 556 + 611 + 611 + 278 + 611 + 611 + 333 + 556 + 278},
      {FontFamily::Helvetica, FontStyle::Italic, "Walk-in", 944 + 556 + 222 + 500 + 333 + 222 + 556},
      {FontFamily::Courier, FontStyle::Regular, "9f86d081", 8 * 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    doc.SetFont(c.family, c.style, 10);
    // Units are thousandths of the font size. "Hello" has 2278, which at 10 points is 22.78 points
    // or about 8.04 mm.
    const double expected = c.units * 10 / 1000.0 / kPtPerMM;
    // Allows a hundredth of a point per byte for rounding in the face's own widths.
    EXPECT_NEAR(doc.TextWidth(c.text), expected, c.text.size() * 0.01 / kPtPerMM);
  }
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  // What the face lacks, control characters and broken UTF-8 count as "?".
  const double q = doc.TextWidth("?");
  EXPECT_GT(q, 0);
  EXPECT_DOUBLE_EQ(doc.TextWidth("中"), q);
  EXPECT_DOUBLE_EQ(doc.TextWidth("\x01"), q);
  // A lone byte that begins a longer UTF-8 sequence but has nothing after it.
  EXPECT_DOUBLE_EQ(doc.TextWidth("\xE9"), q);
  EXPECT_DOUBLE_EQ(doc.TextWidth("\xF0\x9F\x94\xA7"), q) << "above U+FFFF";
  EXPECT_DOUBLE_EQ(doc.TextWidth("a\tb"), doc.TextWidth("a b"));
  EXPECT_DOUBLE_EQ(doc.TextWidth(""), 0);
}

TEST(Document, CharactersTheFaceLacksPrintAsQuestionMarks) {
  Document doc(LetterOptions());
  doc.AddPage();
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  doc.Cell(0, 6, "Ωμέγα Привет ŁŒŠŽ ő", {}, Next::NewLine);
  // The literal is split because a hex escape takes in all hex digits that follow: "\x01C" would
  // be read as one escape, swallowing the C. The missing character, the control character and the
  // broken byte must each give one question mark.
  doc.Cell(0, 6, "A中B\x01" "C\xE9" "D", {}, Next::NewLine);
  doc.Cell(0, 6, R"(Kit (a) [b] \ c <d> & "e")", {}, Next::NewLine);
  const std::string text = Text(Written(doc, "lacking"));
  EXPECT_THAT(text, HasSubstr("Ωμέγα Привет ŁŒŠŽ ő"));
  EXPECT_THAT(text, HasSubstr("A?B?C?D"));
  EXPECT_THAT(text, HasSubstr(R"(Kit (a) [b] \ c <d> & "e")")) << "string delimiters of PDF";
}

TEST(Document, CellsMoveThePositionAndAlignTheirText) {
  Document doc(LetterOptions());
  doc.AddPage();
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  struct Case {
    Next next;
    double x, y;  // expected after a 50 x 8 cell drawn at (30, 40)
  } cases[] = {
      {Next::Right, 80, 40},
      {Next::NewLine, 14, 48},
      {Next::Below, 30, 48},
  };
  for (const Case& c : cases) {
    doc.SetXY(30, 40);
    doc.Cell(50, 8, "", {}, c.next);
    EXPECT_DOUBLE_EQ(doc.X(), c.x);
    EXPECT_DOUBLE_EQ(doc.Y(), c.y);
  }
  doc.SetXY(30, 40);
  doc.Cell(0, 8, "");
  EXPECT_DOUBLE_EQ(doc.X(), 215.9 - 14) << "width 0 reaches the right margin";
  doc.Ln();
  EXPECT_DOUBLE_EQ(doc.X(), 14);
  EXPECT_DOUBLE_EQ(doc.Y(), 48) << "Ln goes down by the last cell's height";

  doc.SetXY(20, 60);
  // The cell spans x from 20 to 120 and the text keeps a small inset from both sides, so the
  // centred word sits around 70. NewLine goes back to the left margin, hence the SetX before the
  // next cells.
  doc.Cell(100, 8, "Left", {.align = Align::Left}, Next::NewLine);
  doc.SetX(20);
  doc.Cell(100, 8, "Centre", {.align = Align::Center}, Next::NewLine);
  doc.SetX(20);
  doc.Cell(100, 8, "Right", {.align = Align::Right}, Next::NewLine);
  const auto words = Words(Written(doc, "cells"));
  const Word* l = Find(words, "Left");
  const Word* c = Find(words, "Centre");
  const Word* r = Find(words, "Right");
  ASSERT_TRUE(l && c && r);
  EXPECT_NEAR(l->x0, 20 + Document::kCellInset, 0.3);
  EXPECT_NEAR((c->x0 + c->x1) / 2, 70, 0.3);
  EXPECT_NEAR(r->x1, 120 - Document::kCellInset, 0.3);
  EXPECT_NEAR((l->y0 + l->y1) / 2, 64, 0.8) << "text sits in the middle of its cell";
  EXPECT_NEAR((c->y0 + c->y1) / 2, 72, 0.8);
}

// Reads the wrapped lines back from the finished page instead of assuming where the breaks fall,
// then compares their number with the distance the position has moved.
TEST(Document, MultiCellWrapsAtSpacesAndLineBreaks) {
  Document doc(LetterOptions());
  doc.AddPage();
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  const double w = 50;
  doc.SetXY(30, 30);
  const std::string text =
      "Quotes are valid for thirty days from issue. Material prices follow the market.\n"
      "Payment net 30.\n\n";
  doc.MultiCell(w, 5, text);
  const double afterY = doc.Y();
  EXPECT_DOUBLE_EQ(doc.X(), 14) << "a multi-cell ends at the left margin";
  doc.SetXY(30, 100);
  doc.MultiCell(20, 5, "Supercalifragilistic");  // one word wider than its cell
  const double splitY = doc.Y();

  const auto words = Words(Written(doc, "multicell"));
  std::map<int, std::pair<double, double>> lines;  // line top (0.1 mm) -> x range
  for (const Word& word : words) {
    // Leaves out the second paragraph, which starts at y = 100.
    if (word.y0 < 90) {
      // The first word of a line creates its range and later words widen it. Rounding to a tenth
      // of a millimetre lets words of one line share a key.
      auto [it, fresh] = lines.try_emplace(int(std::lround(word.y0 * 10)), word.x0, word.x1);
      it->second.first = std::min(it->second.first, word.x0);
      it->second.second = std::max(it->second.second, word.x1);
    }
  }
  ASSERT_GE(lines.size(), 4u) << "the paragraph wraps, then the forced break";
  for (const auto& [top, range] : lines) {
    EXPECT_GE(range.first, 30 + Document::kCellInset - 0.2);
    EXPECT_LE(range.second, 30 + w - Document::kCellInset + 0.2) << "no line runs past the cell";
  }
  EXPECT_DOUBLE_EQ(afterY, 30 + 5.0 * lines.size()) << "trailing line breaks add no line";
  const Word* payment = Find(words, "Payment");
  ASSERT_TRUE(payment);
  EXPECT_NEAR(payment->x0, 30 + Document::kCellInset, 0.3) << "a line break starts a new line";
  EXPECT_GT(splitY, 100 + 5) << "a word wider than the cell is split over lines";
}

TEST(Document, MultiCellBordersFrameTheParagraph) {
  Document doc(LetterOptions());
  doc.AddPage();
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  doc.SetDrawColor({0, 0, 0});
  doc.SetLineWidth(0.5);
  doc.SetXY(20, 20);
  // Three lines of 10 mm from y = 20 make a frame that ends at y = 50, with its sides at x = 20
  // and x = 80. The points checked below lie on these four edges.
  doc.MultiCell(60, 10, "first line\nsecond line\nthird line", {.border = kBorderAll});
  const auto r = Rasterize(Written(doc, "frame"), 1, 150);
  const Rgb black{0, 0, 0};
  EXPECT_TRUE(Near(r.At(50, 20, 150), black, 80)) << "top of the first line";
  EXPECT_TRUE(Near(r.At(50, 50, 150), black, 80)) << "bottom of the last line";
  EXPECT_TRUE(Near(r.At(20, 35, 150), black, 80)) << "left side";
  EXPECT_TRUE(Near(r.At(80, 35, 150), black, 80)) << "right side";
  // y = 30 is the boundary between the first two lines, and x = 75 is to the right of the text, so
  // a rule drawn there would show.
  EXPECT_TRUE(Near(r.At(75, 30, 150), {255, 255, 255})) << "no rule between lines";
}

TEST(Document, AutomaticBreakKeepsThePagesFormat) {
  DocumentOptions o = LetterOptions();
  // On a landscape page, 215.9 high, this puts the break line at 197.9.
  o.bottom_margin = 18;
  Document doc(o);
  doc.SetFooter(PageFooter);
  doc.AddPage(Orientation::Landscape);
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 8);
  doc.SetY(150);
  int breaks = 0;
  for (int row = 0; row < 40; ++row) {
    const int before = doc.PageCount();
    doc.SetX(20);
    doc.Cell(100, 5.2, fmt::format("cut row {}", row + 1), {}, Next::NewLine);
    // The break comes before the cell is drawn, so the whole row lands on the new page and the
    // position after it is one row below the top margin.
    if (doc.PageCount() != before) {
      ++breaks;
      EXPECT_DOUBLE_EQ(doc.Y(), 14 + 5.2) << "the row moved to the top of the new page";
    }
  }
  // 150 + 9 * 5.2 = 196.8 still fits above 215.9 - 18; the 10th row does not.
  EXPECT_EQ(breaks, 1);
  EXPECT_DOUBLE_EQ(doc.PageWidth(), 279.4);
  doc.SetAutoPageBreak(false, 0);
  // The cell would reach y = 220, beyond the paper's edge at 215.9, and still must not start a
  // page.
  doc.SetY(210);
  doc.Cell(50, 10, "past the margin");
  EXPECT_EQ(doc.PageCount(), 2) << "no break when it is off";

  const fs::path pdf = Written(doc, "autobreak");
  EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"792 x 612", "792 x 612"}));
  const std::string second = Text(pdf, 2);
  EXPECT_THAT(second, HasSubstr("cut row 10"));
  EXPECT_THAT(second, HasSubstr("Page 2 of 2"));
}

// Each block uses a document of its own, because an error stays for the rest of a document's life.
// The blocks cover drawing without a page, a second error after the first, an unknown image, a
// footer that adds a page, and a second Output.
TEST(Document, FirstErrorIsKeptAndReturnedByOutput) {
  {
    Document doc;
    doc.Cell(10, 10, "too early");
    EXPECT_FALSE(doc.Ok());
    EXPECT_THAT(doc.Err().message(), HasSubstr("before the first page"));
  }
  {
    Document doc;
    doc.AddPage();
    doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
    EXPECT_GT(doc.TextWidth("abc"), 0);
    doc.SetError(base::Error("first"));
    doc.SetError(base::Error("second"));
    EXPECT_EQ(doc.TextWidth("abc"), 0) << "widths count 0 while an error is recorded";
    doc.AddPage();
    EXPECT_EQ(doc.PageCount(), 1) << "drawing stops at the first error";
    auto out = doc.Output();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "first");
  }
  {
    Document doc;
    doc.AddPage();
    doc.Image("missing", 0, 0, 10, 10);
    EXPECT_THAT(doc.Output().error().message(), HasSubstr("image \"missing\": not registered"));
  }
  {
    Document doc;
    // The footer would be needed again for the page it adds, so this is recorded as an error
    // instead of going round without end.
    doc.SetFooter([](Document& d) { d.AddPage(); });
    doc.AddPage();
    EXPECT_THAT(doc.Output().error().message(), HasSubstr("a footer cannot add pages"));
  }
  {
    Document doc;
    auto once = doc.Output();
    ASSERT_TRUE(once) << "an empty document gets one blank page";
    EXPECT_THAT(doc.Output().error().message(), HasSubstr("already written"));
  }
}

// Coordinates that are not numbers (engine data can carry NaN) must not
// reach the page, where they would corrupt it.
TEST(Document, NonFiniteCoordinatesAreSkipped) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  Document doc(LetterOptions());
  doc.AddPage();
  doc.SetFillColor({219, 234, 254});
  doc.Rect(nan, 10, 20, 20, Paint::FillStroke);
  doc.Line(0, inf, 10, 10);
  // Dropping the broken point leaves a triangle with corners (20, 20), (60, 20) and (40, 60). At y
  // = 30 it spans x from 25 to 55, so the pixel checked at the end is inside.
  const Point pts[] = {{20, 20}, {nan, 30}, {60, 20}, {40, 60}};
  doc.Polygon(pts, Paint::Fill);
  doc.Cell(nan, 5, "x");
  doc.Rect(-1e9, -1e9, 2e9, 2e9, Paint::Stroke);  // clamped, still readable
  doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 10);
  doc.SetXY(14, 100);
  doc.Cell(50, 5, "still fine");
  // Skipped shapes are not errors: bad data in one drawing must not cost the whole document.
  EXPECT_TRUE(doc.Ok());
  const fs::path pdf = Written(doc, "nonfinite");
  EXPECT_THAT(Text(pdf), HasSubstr("still fine"));
  const auto r = Rasterize(pdf, 1, 72);
  EXPECT_TRUE(Near(r.At(40, 30, 72), {219, 234, 254})) << "the polygon without its broken point";
}

// Documents share nothing: the same document drawn on several threads at
// once comes out byte for byte the same.
TEST(Document, ConcurrentDocumentsAreIndependentAndDeterministic) {
  // Runs on the worker threads, so a failure comes back as its message in place of the PDF and is
  // noticed after the threads have been joined.
  auto render = [] {
    Document doc(LetterOptions());
    doc.SetFooter(PageFooter);
    doc.AddPage();
    doc.RegisterImage("logo", testing::SolidJPEG(40, 20, {0, 90, 200}), ImageType::JPEG);
    doc.Image("logo", 14, 14, 36, 0);
    doc.SetFont(FontFamily::Helvetica, FontStyle::Regular, 9);
    // At 6 mm per row 40 rows fit between 14 and 255.4, so the 120 rows fill three pages and
    // automatic breaks and footers take part too.
    for (int i = 0; i < 120; ++i) {
      doc.Cell(0, 6, fmt::format("row {} – {} €", i, i * 2.5), {.border = kBorderBottom}, Next::NewLine);
    }
    auto out = doc.Output();
    return out ? *out : out.error().message();
  };
  // Sized before the threads start, so each one writes to its own element and no element moves
  // while they run.
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (auto& out : outs) {
    threads.emplace_back([&out, &render] { out = render(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_TRUE(outs[0].starts_with("%PDF-")) << outs[0];
  for (const auto& out : outs) {
    // Byte equality also rules out a changing time stamp or a random id in the file.
    EXPECT_EQ(out, outs[0]);
  }
}

// A document draws with the program of its own glyphs, whatever documents
// were written before it; the same text again gives the same bytes.
TEST(Document, EachDocumentEmbedsTheGlyphsItDraws) {
  auto render = [](const std::string& text) {
    Document doc(LetterOptions());
    doc.AddPage();
    doc.SetFont(FontFamily::Helvetica, FontStyle::Bold, 60);
    doc.Cell(0, 30, text, {}, Next::NewLine);
    auto out = doc.Output();
    return out ? *out : out.error().message();
  };
  // Counts pixels that are dark in all three channels, three bytes to a pixel, as a rough measure
  // of how much text was really drawn.
  auto inked = [](const std::string& name, const std::string& pdf) {
    const auto r = Rasterize(testing::WriteFile(testing::OutputDir("own_glyphs"), name, pdf), 1, 36);
    std::size_t dark = 0;
    for (std::size_t i = 0; i + 2 < r.rgb.size(); i += 3) {
      dark += r.rgb[i] < 128 && r.rgb[i + 1] < 128 && r.rgb[i + 2] < 128;
    }
    return dark;
  };
  // The two texts share no letters. If the second document were given the glyph subset of the
  // first, its W and M would be missing from it and the page would lack their ink.
  const std::string first = render("IIII");
  const std::string other = render("WWMM");
  ASSERT_TRUE(first.starts_with("%PDF-")) << first;
  // Drawn again after a different document, the text must still give the same bytes, so nothing
  // may be carried over from the one in between.
  EXPECT_EQ(render("IIII"), first);
  EXPECT_GT(inked("first.pdf", first), 100U);
  EXPECT_GT(inked("other.pdf", other), 100U) << "the second text drawn with its own glyphs";
}

}  // namespace
}  // namespace spindrake::shoppdf
