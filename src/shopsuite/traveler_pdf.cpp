/*
 * Draws the shop traveler as a Letter-size PDF: portrait summary pages, landscape pages for each
 * stick or sheet, and a closing part with the file index and sign-off list. RenderShopTravelerPDF
 * checks its input, then passes one Document through the render functions in that order. They
 * share its cursor, font and colours, so each section starts from the Y left by the one before and
 * sets the styles it needs. Summary tables break pages through ensureTravelerSpace and nest tables
 * through nestTable, both repeating the header. Lengths stay in millimetres until a format
 * function turns them into text.
 */
#include "shopsuite/traveler_pdf.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text_space.h"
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
using shoppdf::Orientation;
using shoppdf::Paint;
using shoppdf::Point;
using shoppdf::Rgb;
using vexoapi::PackEntryDetail;
using vexoapi::PackStickDetail;

constexpr double kMargin = 14;
constexpr double kPortraitWidth = 187.9;
constexpr double kPortraitRight = 201.9;
constexpr double kLandscapeWidth = 251.4;  // U of the nest pages
constexpr double kBottomMargin = 18;
constexpr double kFooterHeight = 13;
// The top margin of 14 plus the banner's height of 13.5; the nest drawings are placed from here.
constexpr double kBannerEnd = 27.5;

constexpr Rgb kInk{15, 23, 42};
constexpr Rgb kDark{30, 41, 59};
constexpr Rgb kSlate{51, 65, 85};
constexpr Rgb kMuted{71, 85, 105};
constexpr Rgb kLabel{100, 116, 139};
constexpr Rgb kHatch{148, 163, 184};
constexpr Rgb kRule{203, 213, 225};
constexpr Rgb kRowLine{226, 232, 240};
constexpr Rgb kShade{248, 250, 252};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kPartFill{219, 234, 254};
constexpr Rgb kPartLine{30, 58, 138};
constexpr Rgb kRemnantFill{220, 252, 231};
constexpr Rgb kRemnantLine{22, 163, 74};
constexpr Rgb kRemnantText{21, 128, 61};
constexpr Rgb kAmberFill{254, 243, 199};
constexpr Rgb kAmberLine{217, 119, 6};
constexpr Rgb kAmberText{146, 64, 14};

void font(Document& d, FontStyle style, double size, Rgb colour) {
  d.SetFont(FontFamily::Helvetica, style, size);
  d.SetTextColor(colour);
}

std::string clean(std::string_view s) { return SanitizePDFText(s); }
std::string cut(std::string_view s, std::size_t n) { return truncatePDFText(s, n); }

// Changes only a to z, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// The larger of the two, ignoring a value that is not finite.
double grow(double current, double candidate) {
  // One infinite coordinate in a pack would otherwise make the extent infinite and the drawing
  // scale zero.
  return std::isfinite(candidate) ? std::max(current, candidate) : current;
}

// When the next `need` mm would pass the summary pages' limit, a new
// portrait page; true then, so a table repeats its header.
bool ensureTravelerSpace(Document& d, double need) {
  // On a portrait Letter page the limit is 279.4 - 19 = 260.4 mm, 1 mm above the document's own
  // bottom margin of 18, so this check acts first and the caller gets the chance to repeat its
  // header. With Y at 255 a need of 6.5 reaches 261.5 and starts a page.
  if (d.Y() + need > d.PageHeight() - 19) {
    d.AddPage();
    return true;
  }
  return false;
}

// Takes 7.5 mm in all: the 5.5 mm title line and a 2 mm gap under the rule. Callers count this in
// the space they reserve beforehand.
void renderTravelerSectionTitle(Document& d, std::string_view title) {
  d.SetX(kMargin);
  font(d, FontStyle::Bold, 9.5, kInk);
  d.Cell(kPortraitWidth, 5.5, clean(title), {.align = Align::Left}, Next::NewLine);
  const double y = d.Y();
  d.SetDrawColor(kDark);
  d.SetLineWidth(0.35);
  d.Line(kMargin, y, kMargin + kPortraitWidth, y);
  d.SetY(y + 2);
}

// Widths are in mm, and the widths of each table add up to the printable width: the buy list's
// seven columns make 187.9, the stick table's seven make 251.4. Widening one column means
// narrowing another.
struct Column {
  std::string title;
  double width;
  Align align;
};

struct TableStyle {
  Rgb headerFill;
  double headerSize;
  double headerHeight;
  double rowSize;
  double rowHeight;
};

// The last cell ends the line, so the cursor is left where the first row belongs. The header
// changes fill, font and text colour, which is why each row sets its own again.
void tableHeader(Document& d, std::span<const Column> cols, const TableStyle& t) {
  d.SetX(kMargin);
  d.SetFillColor(t.headerFill);
  font(d, FontStyle::Bold, t.headerSize, kWhite);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    d.Cell(cols[i].width, t.headerHeight, cols[i].title, {.align = cols[i].align, .fill = true},
           i + 1 == cols.size() ? Next::NewLine : Next::Right);
  }
}

// Sets the row's colours and font; the cells follow with tableCell.
void tableRowStyle(Document& d, std::size_t index, const TableStyle& t) {
  d.SetX(kMargin);
  // The index counts rows over the whole table, so the alternating shade carries on across a page
  // break.
  d.SetFillColor(index % 2 == 0 ? kWhite : kShade);
  d.SetDrawColor(kRowLine);
  d.SetLineWidth(0.2);
  font(d, FontStyle::Regular, t.rowSize, kDark);
}

void tableCell(Document& d, const Column& col, double h, std::string_view text, bool last) {
  d.Cell(col.width, h, text, {.border = shoppdf::kBorderBottom, .align = col.align, .fill = true},
         last ? Next::NewLine : Next::Right);
}

// A row of plain texts; `fit` lists the allowance of each fitted column (0:
// cut by the caller or not at all).
void tableRow(Document& d, std::span<const Column> cols, const TableStyle& t, std::size_t index,
              const std::vector<std::string>& texts, const std::vector<double>& fit = {}) {
  // `texts` must hold a string for every column, since it is indexed without a check. `fit` may be
  // shorter; columns past its end are not fitted. An allowance is the width held back from the
  // text: 1.8 in a 68 mm column leaves 66.2 mm.
  tableRowStyle(d, index, t);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::string text = texts[i];
    if (i < fit.size() && fit[i] > 0) {
      text = fitPDFText(d, text, cols[i].width - fit[i]);
    }
    tableCell(d, cols[i], t.rowHeight, text, i + 1 == cols.size());
  }
}

// ---- Summary pages ----

std::string travelerTitle(const ShopTravelerData& data) {
  // Cleaned text is what gets tested, so a name with nothing printable left falls through to the
  // plan's name and then to the fixed title. The plan is dereferenced here without a check;
  // RenderShopTravelerPDF has refused a null one by then.
  if (auto t = clean(data.JobName); !t.empty()) {
    return t;
  }
  if (auto t = clean(data.Plan->JobName); !t.empty()) {
    return t;
  }
  return "Untitled Job";
}

void renderTravelerFooter(Document& d, const std::string& title) {
  // Measures come from the current page, so the same footer serves portrait and landscape. The 28
  // is both side margins: in portrait, 187.9 mm splits into about 122.1 for the title and 65.8 for
  // the page number.
  const double w = d.PageWidth();
  const double y = d.PageHeight() - kFooterHeight;
  d.SetDrawColor(kRule);
  d.SetLineWidth(0.25);
  d.Line(kMargin, y, w - kMargin, y);
  d.SetXY(kMargin, y + 1.8);
  font(d, FontStyle::Regular, 7.5, kLabel);
  d.Cell(0.65 * (w - 28), 4.5, cut("Shop Traveler - " + title, 78), {.align = Align::Left});
  // The doubled braces make fmt emit a literal {nb}, the alias given to the Document as
  // total_pages_alias. The total is not known while pages are still being added.
  d.Cell(0.35 * (w - 28), 4.5, fmt::format("Page {} of {{nb}}", d.PageNo()), {.align = Align::Right});
}

// Returns where the header ends.
double renderTravelerHeader(Document& d, const ShopTravelerData& data, const std::string& title,
                            std::string_view logo, std::string_view contentType) {
  const double top = d.Y();
  double textX = kMargin;
  // The logo is held to a 34 x 18 mm box and the drawn width comes back. At 30 mm wide the text
  // starts at 14 + 30 + 4.5 = 48.5; a width of 0 leaves it at the margin.
  if (double logoW = drawLogo(d, "traveler_shop_logo", "traveler shop logo", logo, contentType, kMargin, top, 34, 18);
      logoW > 0) {
    textX = kMargin + logoW + 4.5;
  }

  const ShopLetterhead& lh = data.Letterhead;
  d.SetXY(textX, top);
  font(d, FontStyle::Bold, 12.5, kInk);
  std::string company = clean(lh.CompanyName);
  d.Cell(92, 5.5, cut(company.empty() ? "Spindrake Shop" : company, 44), {}, Next::NewLine);
  font(d, FontStyle::Regular, 8, kMuted);
  auto line = [&](const std::string& text) {
    d.SetX(textX);
    d.Cell(92, 3.8, cut(text, 56), {}, Next::NewLine);
  };
  for (const std::string& address : lh.AddressLines) {
    if (auto s = clean(address); !s.empty()) {
      line(s);
    }
  }
  // Phone and e-mail share a line, with the separator only when both are present.
  std::string contact = clean(lh.Phone);
  if (auto email = clean(lh.Email); !email.empty()) {
    contact += (contact.empty() ? "" : " | ") + email;
  }
  if (!contact.empty()) {
    line(contact);
  }
  if (auto site = clean(lh.Website); !site.empty()) {
    line(site);
  }
  const double leftBottom = d.Y();

  // The right column is 84 mm wide, which ends it on kPortraitRight: 117.9 + 84 = 201.9. Each row
  // splits it into 24 for the label and 60 for the value.
  constexpr double kRightX = 117.9;
  d.SetXY(kRightX, top);
  font(d, FontStyle::Bold, 11.5, kInk);
  d.Cell(84, 5.5, "SHOP TRAVELER & SETUP SHEET", {.align = Align::Right}, Next::NewLine);
  auto row = [&](const char* label, const std::string& value) {
    // An empty value takes no line, so the rows below move up instead of leaving a gap.
    if (value.empty()) {
      return;
    }
    d.SetX(kRightX);
    font(d, FontStyle::Bold, 8, kLabel);
    d.Cell(24, 4, label, {.align = Align::Right});
    font(d, FontStyle::Regular, 8, kDark);
    d.Cell(60, 4, cut(value, 32), {.align = Align::Right}, Next::NewLine);
  };
  row("Job:", title);
  row("Process ID:", clean(data.ProcessID));
  row("Machine:", clean(data.MachineName));
  row("Generated:", base::TrimSpace(data.GeneratedAtISO).empty() ? "" : formatQuoteDate(data.GeneratedAtISO));

  // The two columns grow independently, so the rule goes under the lower one. Logo bytes also
  // reserve the full 18 mm box, even when the text beside it is shorter.
  double bottom = std::max(leftBottom, d.Y());
  if (!logo.empty()) {
    bottom = std::max(bottom, top + 18);
  }
  d.SetDrawColor(kRule);
  d.SetLineWidth(0.35);
  d.Line(kMargin, bottom + 2, kPortraitRight, bottom + 2);
  return bottom + 2;
}

void renderTravelerKPIBar(Document& d, const ShopTravelerData& data) {
  const BOMJobPlan& plan = *data.Plan;
  // The factor turns the plan's kilograms into the shown unit and must go with its label; the buy
  // list uses the same pair.
  const auto [unit, factor] = WeightUnitAndFactor(data.WeightUnit);
  const double top = d.Y();
  const std::pair<std::string, std::string> boxes[] = {
      {"TOTAL PARTS", fmt::format("{}", plan.TotalParts)},
      {"TOTAL QTY", fmt::format("{}", plan.TotalQuantity)},
      {"TOTAL PIERCES", fmt::format("{}", plan.TotalPierces)},
      {"EST. RUNTIME", formatDurationSec(plan.TotalRuntimeSec)},
      {"GROSS / NET WT",
       fmt::format("{:.1f} / {:.1f} {}", plan.TotalGrossWeightKg * factor, plan.TotalNetWeightKg * factor, unit)},
  };
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    // Five boxes of 35.98 mm with 2 mm gaps fill the width: 5 x 35.98 + 4 x 2 = 187.9, which makes
    // the step 37.98. Text is inset 2 mm on both sides, leaving 31.98.
    const double x = kMargin + 37.98 * static_cast<double>(i);
    d.SetFillColor(kShade);
    d.SetDrawColor(kRule);
    d.SetLineWidth(0.25);
    d.Rect(x, top, 35.98, 13, Paint::FillStroke);
    d.SetXY(x + 2, top + 1.8);
    font(d, FontStyle::Bold, 6.5, kLabel);
    d.Cell(31.98, 3.5, boxes[i].first);
    d.SetXY(x + 2, top + 6);
    font(d, FontStyle::Bold, 9.5, kInk);
    d.Cell(31.98, 5, boxes[i].second);
  }
  // The cursor was moved about inside the boxes, so Y is set to their bottom edge for the section
  // that follows.
  d.SetY(top + 13);
}

void renderTravelerBuyList(Document& d, const ShopTravelerData& data) {
  const BOMJobPlan& plan = *data.Plan;
  const auto [unit, factor] = WeightUnitAndFactor(data.WeightUnit);
  // Keeps the title from being stranded at the foot of a page: title 7.5, table header 6 and one
  // row of 5.6 need 19.1 mm.
  ensureTravelerSpace(d, 24);
  renderTravelerSectionTitle(d, "RAW MATERIAL BUY LIST");
  const Column cols[] = {{"Profile / Label", 68, Align::Left}, {"Material", 24, Align::Left},
                         {"Thick", 17, Align::Right},          {"Stock Dims", 26, Align::Left},
                         {"Qty", 13, Align::Right},            {fmt::format("Gross ({})", unit), 21, Align::Right},
                         {"Util %", 18.9, Align::Right}};
  const TableStyle t{kDark, 7.5, 6, 7.5, 5.6};
  tableHeader(d, cols, t);
  for (std::size_t i = 0; i < plan.Batches.size(); ++i) {
    const BOMProfileBatch& b = plan.Batches[i];
    if (ensureTravelerSpace(d, 6.5)) {
      tableHeader(d, cols, t);
    }
    // The label falls back to the profile key, so a row can still be identified when the batch has
    // no display label.
    std::string label = clean(b.DisplayLabel);
    if (label.empty()) {
      label = clean(b.ProfileKey);
    }
    std::string dims = formatTravelerDim(b.StockLengthMm, data.LengthUnit);
    // Only stock with a width shows two dimensions, as "2500 mm x 1250 mm"; a stick shows its
    // length alone.
    if (b.StockWidthMm > 0) {
      dims = fmt::format("{} x {}", dims, formatTravelerDim(b.StockWidthMm, data.LengthUnit));
    }
    // Label, material and stock dimensions are fitted to their columns. Thickness has allowance 0
    // and the list ends after the fourth entry, so the figures are printed uncut.
    tableRow(d, cols, t, i,
             {label, clean(b.Material), formatTravelerThickness(b.ThicknessMm, data.LengthUnit), dims,
              fmt::format("{}", b.StockCount), fmt::format("{:.1f}", b.GrossWeightKg * factor),
              fmt::format("{:.1f}%", b.UtilizationPercent)},
             {1.8, 1.8, 0, 1.8});
  }

  if (plan.ManualItems.empty()) {
    return;
  }
  d.SetY(d.Y() + 3);
  // Room for the heading, the table header and a first row: 5 + 5.5 + 5.4 = 15.9 mm.
  ensureTravelerSpace(d, 18);
  d.SetX(kMargin);
  font(d, FontStyle::Bold, 8.5, kSlate);
  d.Cell(kPortraitWidth, 5, "NON-CAD / HARDWARE ITEMS", {}, Next::NewLine);
  const Column manualCols[] = {{"Item Name", 60, Align::Left},
                               {"Material / Profile", 52, Align::Left},
                               {"Qty", 16, Align::Right},
                               {"Notes", 59.9, Align::Left}};
  const TableStyle mt{kMuted, 7.5, 5.5, 7.5, 5.4};
  tableHeader(d, manualCols, mt);
  for (std::size_t i = 0; i < plan.ManualItems.size(); ++i) {
    const ManualBOMLineItem& item = plan.ManualItems[i];
    if (ensureTravelerSpace(d, 6)) {
      tableHeader(d, manualCols, mt);
    }
    // Joins whatever is present, with separators only between existing parts: material "Steel",
    // profile "Angle" and 3 mm give "Steel / Angle (3.0 mm)", and thickness alone gives "(3.0
    // mm)".
    std::string what = clean(item.Material);
    if (item.ProfileLabel && !base::TrimSpace(*item.ProfileLabel).empty()) {
      const std::string profile = clean(*item.ProfileLabel);
      what = what.empty() ? profile : what + " / " + profile;
    }
    if (item.ThicknessMm && *item.ThicknessMm > 0) {
      const std::string thick = "(" + formatTravelerThickness(*item.ThicknessMm, data.LengthUnit) + ")";
      what = what.empty() ? thick : what + " " + thick;
    }
    tableRow(d, manualCols, mt, i,
             {cut(clean(item.PartName), 36), cut(what, 32), fmt::format("{}", item.Quantity),
              cut(clean(item.Notes.value_or("")), 38)});
  }
}

void renderTravelerConsumables(Document& d, const ShopTravelerData& data) {
  ensureTravelerSpace(d, 24);
  renderTravelerSectionTitle(d, "CONSUMABLES & PLASMA SETUP");
  const Column cols[] = {{"Profile", 45, Align::Left},        {"Mat / Thick", 25, Align::Left},
                         {"Preset", 30, Align::Left},         {"Amps", 11, Align::Right},
                         {"Cut Speed", 17, Align::Right},     {"Kerf", 14, Align::Right},
                         {"Pierce / Cut Ht", 22, Align::Right}, {"Notes", 23.9, Align::Left}};
  const TableStyle t{kDark, 7.2, 5.8, 7, 5.4};
  tableHeader(d, cols, t);

  std::vector<ShopTravelerConsumableRow> rows = data.Consumables;
  // With no preset row at all, every plan batch is listed with a note to match the preset on the
  // controller, and its zero settings print as "-". If even one batch has a preset, only the rows
  // in Consumables are shown.
  if (rows.empty()) {
    for (const auto& b : data.Plan->Batches) {
      rows.push_back({.ProfileLabel = b.DisplayLabel.empty() ? b.ProfileKey : b.DisplayLabel,
                      .Material = b.Material,
                      .ThicknessMm = b.ThicknessMm,
                      .PresetName = "Match on controller"});
    }
  }
  const std::string& u = data.LengthUnit;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (ensureTravelerSpace(d, 6.2)) {
      tableHeader(d, cols, t);
    }
    std::string mat = clean(r.Material);
    if (r.ThicknessMm > 0) {
      const std::string thick = formatTravelerThickness(r.ThicknessMm, u);
      mat = mat.empty() ? thick : mat + " " + thick;
    }
    std::string heights = "-";
    // One positive height is enough to print the pair, so the other may read 0.00. Heights of 3.8
    // and 1.5 print as "3.80 / 1.50 mm"; with neither set the dash stays.
    if (r.PierceHeightMm > 0 || r.CutHeightMm > 0) {
      heights = isImperialLength(u)
                    ? fmt::format("{:.3f} / {:.3f} in", r.PierceHeightMm / 25.4, r.CutHeightMm / 25.4)
                    : fmt::format("{:.2f} / {:.2f} mm", r.PierceHeightMm, r.CutHeightMm);
    }
    tableRow(d, cols, t, i,
             {clean(r.ProfileLabel), mat, clean(r.PresetName),
              r.AmperageA > 0 ? fmt::format("{:.0f}A", r.AmperageA) : "-", formatTravelerSpeed(r.CutSpeedMmMin, u),
              r.KerfMm > 0 ? formatTravelerFineDim(r.KerfMm, u) : "-", heights, clean(r.Notes)},
             {1.5, 1.5, 1.5, 0, 0, 0, 1.5, 1.5});
  }
}

void renderTravelerWarnings(Document& d, const ShopTravelerData& data) {
  ensureTravelerSpace(d, 18);
  d.SetX(kMargin);
  d.SetFillColor(kAmberFill);
  d.SetDrawColor(kAmberLine);
  d.SetLineWidth(0.3);
  font(d, FontStyle::Bold, 8, kAmberText);
  // The heading draws the top and sides of the amber box, the messages draw the sides, and the
  // last one closes the bottom. The fill colour set above serves the messages too.
  d.Cell(kPortraitWidth, 5.5, fmt::format("PRODUCTION WARNINGS ({})", data.Warnings.size()),
         {.border = shoppdf::kBorderLeft | shoppdf::kBorderTop | shoppdf::kBorderRight, .fill = true},
         Next::NewLine);
  font(d, FontStyle::Regular, 7.5, Rgb{120, 53, 15});
  for (std::size_t i = 0; i < data.Warnings.size(); ++i) {
    const auto& w = data.Warnings[i];
    ensureTravelerSpace(d, 7);
    std::string severity = upperASCII(clean(w.Severity));
    // A warning without a severity is shown as WARN. The operator's notes, with severity "note"
    // and key "operator", print as "[NOTE] (operator) " and then their text.
    if (severity.empty()) {
      severity = "WARN";
    }
    const std::string key = clean(w.ProfileKey);
    const std::string text = key.empty() ? fmt::format("[{}] {}", severity, clean(w.Message))
                                         : fmt::format("[{}] ({}) {}", severity, key, clean(w.Message));
    unsigned border = shoppdf::kBorderLeft | shoppdf::kBorderRight;
    if (i + 1 == data.Warnings.size()) {
      border |= shoppdf::kBorderBottom;
    }
    d.SetX(kMargin);
    d.MultiCell(kPortraitWidth, 4.4, text, {.border = border, .align = Align::Left, .fill = true});
  }
}

// ---- Nest pages ----

double entryEnd(const PackEntryDetail& e) {
  // An end that is not past the start counts as unset, and the length is used instead: start 100,
  // end 0 and length 250 give 350. The drawing's extent and the table both rely on this.
  return e.PackEndX > e.PackStartX ? e.PackEndX : e.PackStartX + e.Length;
}

// Draws the dark strip at the top of a nest page and returns its bottom edge, from which the page
// functions place everything else. `j` counts from 0 and is shown from 1.
double renderTravelerNestBanner(Document& d, const ShopTravelerData& data, std::size_t j, std::size_t n,
                                const ShopTravelerProfileNest& nest, const PackStickDetail& stick) {
  const std::string& u = data.LengthUnit;
  constexpr double U = kLandscapeWidth;
  std::string label = clean(nest.DisplayLabel);
  if (label.empty()) {
    label = clean(nest.ProfileKey);
  }
  label = cut(label, 52);
  std::string material = clean(nest.Material);
  if (nest.ThicknessMm > 0) {
    const std::string thick = formatTravelerThickness(nest.ThicknessMm, u);
    material = material.empty() ? thick : material + " | " + thick;
  }
  material = cut(material, 44);

  std::string counter;
  std::string stock;
  std::string remnant;
  if (nest.IsFlat) {
    counter = fmt::format("Sheet {} of {}", j + 1, n);
    stock = fmt::format("{} x {}", formatTravelerDim(stick.TubeLength, u), formatTravelerDim(stick.SheetWidth, u));
    const auto& rect = stick.UsableRemnantRect;
    // The remnant text takes the best figure available: the usable rectangle if it has an area,
    // else length by width, else the length alone.
    if (rect && rect->Width > 0 && rect->Height > 0) {
      remnant = fmt::format("{} x {}", formatTravelerDim(rect->Width, u), formatTravelerDim(rect->Height, u));
    } else if (stick.RemnantWidth > 0) {
      remnant = fmt::format("{} x {}", formatTravelerDim(stick.RemnantLength, u),
                            formatTravelerDim(stick.RemnantWidth, u));
    } else {
      remnant = formatTravelerDim(stick.RemnantLength, u);
    }
  } else {
    counter = fmt::format("Stick {} of {}", j + 1, n);
    stock = formatTravelerDim(stick.TubeLength, u);
    remnant = formatTravelerDim(stick.RemnantLength, u);
  }

  d.SetFillColor(kInk);
  d.Rect(kMargin, kMargin, U, 13.5, Paint::Fill);
  // Text sits 3 mm inside the strip on both sides: it starts at 17, and the two cells of each line
  // together span the width less 6, ending at 262.4 where the strip ends at 265.4.
  d.SetXY(17, 15.8);
  font(d, FontStyle::Bold, 10.5, kWhite);
  d.Cell(0.52 * U, 5, label);
  font(d, FontStyle::Bold, 10, Rgb{147, 197, 253});
  d.Cell(0.48 * U - 6, 5, counter, {.align = Align::Right}, Next::NewLine);
  d.SetXY(17, 21.3);
  font(d, FontStyle::Regular, 8, kRule);
  d.Cell(0.42 * U, 4.5, material);
  d.Cell(0.58 * U - 6, 4.5,
         fmt::format("Stock: {}   |   Util: {:.1f}%   |   Remnant: {}", stock, stick.EfficiencyPercent, remnant),
         {.align = Align::Right}, Next::NewLine);
  return kBannerEnd;
}

// Rows of a nest page's table, continued on further landscape pages.
void nestTable(Document& d, std::span<const Column> cols, const TableStyle& t, double breakSpace,
               std::size_t rows, const std::function<std::vector<std::string>(std::size_t)>& row) {
  tableHeader(d, cols, t);
  for (std::size_t i = 0; i < rows; ++i) {
    // A landscape page is 215.9 mm high, so rows must end by 197.9; with a break space of 5.6 no
    // row starts below 192.3. ensureTravelerSpace does not fit here because the continuation pages
    // must be landscape.
    if (d.Y() + breakSpace > d.PageHeight() - kBottomMargin) {
      d.AddPage(Orientation::Landscape);
      tableHeader(d, cols, t);
    }
    tableRow(d, cols, t, i, row(i));
  }
}

// Draws one stick as a bar to scale, then its cut table. The layers are painted in order: bar,
// chuck zone, parts, remnant, each covering what lies under it. Every stock position is multiplied
// by the one scale `s`, so the extent `L` must be settled before anything is drawn.
void renderTraveler1DStickPage(Document& d, const ShopTravelerData& data, std::size_t j, std::size_t n,
                               const ShopTravelerProfileNest& nest, const PackStickDetail& stick) {
  const std::string& u = data.LengthUnit;
  const double E = renderTravelerNestBanner(d, data, j, n, nest, stick);
  const std::vector<PackEntryDetail> none;
  // A stick without entries uses the named empty vector, so the reference stays valid for the
  // whole function and the table simply gets no rows.
  const auto& entries = stick.Entries ? *stick.Entries : none;

  // A negative or non-finite dead zone counts as 0, which keeps it from shifting the parts off the
  // bar.
  const double c = std::isfinite(stick.ChuckDeadZoneMm) ? std::max(0.0, stick.ChuckDeadZoneMm) : 0;
  double L = stick.TubeLength;
  // Written as a negation so that NaN is caught as well as 0 and below. The length is then rebuilt
  // from its parts: used 3500, dead zone 200 and remnant 2300 give 6000.
  if (!(L > 0)) {
    L = stick.UsedLength + c + stick.RemnantLength;
  }
  if (!std::isfinite(L)) {
    L = 0;
  }
  for (const auto& e : entries) {
    // Part positions are counted from the end of the dead zone, hence the added `c`. A part ending
    // at 5900 behind a 200 mm zone stretches a 6000 mm bar to 6100 rather than running past its
    // edge.
    L = grow(L, entryEnd(e) + c);
  }
  // The scale divides by L, so it must be positive here; a stick with no usable length is drawn as
  // 6000 mm.
  if (L <= 0) {
    L = 6000;
  }

  // T, M and B are the bar's top, text line and bottom, 28 mm apart from top to bottom. The bar is
  // inset 4 mm from both margins, from x = 18 and 243.4 wide. At 6000 mm of stock the scale is
  // about 0.0406, so a 1500 mm part is about 60.9 mm wide on paper.
  const double T = E + 16;
  const double W = kLandscapeWidth - 8;
  const double M = T + 14;
  const double B = T + 28;
  const double s = W / L;

  d.SetDrawColor(kLabel);
  d.SetLineWidth(0.25);
  d.Line(18, T - 4.5, 18 + W, T - 4.5);
  d.Line(18, T - 6.2, 18, T - 2.8);
  d.Line(18 + W, T - 6.2, 18 + W, T - 2.8);
  d.SetXY(18, T - 9.5);
  font(d, FontStyle::Bold, 7.5, kSlate);
  d.Cell(W, 4.2, "Stock Length: " + formatTravelerDim(L, u), {.align = Align::Center});

  d.SetFillColor(kShade);
  d.SetDrawColor(kSlate);
  d.SetLineWidth(0.45);
  d.Rect(18, T, W, 28, Paint::FillStroke);

  if (stick.ChuckDeadZoneMm > 0) {
    const double Z = std::min(c, L) * s;
    d.SetFillColor(Rgb{226, 232, 240});
    d.SetDrawColor(kLabel);
    d.SetLineWidth(0.3);
    d.Rect(18, T, Z, 28, Paint::FillStroke);
    d.SetDrawColor(kHatch);
    d.SetLineWidth(0.2);
    // Hatches the zone with 45 degree lines, 3.5 mm apart, each clipped to the box. Starting at
    // -28, the bar's height, lets lines enter through the left edge and fill the upper corner. In
    // a zone 10 mm wide the line at -7 runs from 7 mm above the bottom at the left edge to 17 mm
    // above it at the right.
    for (double off = -28; off < Z; off += 3.5) {
      const double left = std::max(0.0, off);
      const double e = std::min(Z, 28 + off);
      if (e > left) {
        d.Line(18 + left, B - std::max(0.0, -off), 18 + e, B - (e - off));
      }
    }
    font(d, FontStyle::Bold, 6.2, kMuted);
    // The word fits inside from 14 mm of paper width. A 200 mm zone on a 6000 mm stick is only
    // about 8.1 mm wide, so its label goes under the bar, with the measure added.
    if (Z >= 14) {
      d.SetXY(18, M - 2);
      d.Cell(Z, 4, "CHUCK", {.align = Align::Center});
    } else {
      d.SetXY(16, B + 1.2);
      d.Cell(24, 3.6, "CHUCK " + formatTravelerDim(stick.ChuckDeadZoneMm, u));
    }
  }

  for (const auto& e : entries) {
    // Start and end are repaired in pack coordinates, shifted by the dead zone, then clipped to
    // the bar. With a 200 mm zone on 6000 mm, a part from 0 to 1500 covers 200 to 1700 and is
    // drawn from x = 26.1, 60.9 mm wide. The floor of 0.5 mm keeps a very short part visible.
    const double a = std::max(0.0, e.PackStartX);
    const double b = e.PackEndX > a ? e.PackEndX : a + e.Length;
    const double x0 = std::min(a + c, L);
    const double x1 = std::max(b + c, x0);
    const double P = std::max(0.5, (std::min(x1, L) - x0) * s);
    const double X = 18 + x0 * s;
    d.SetFillColor(kPartFill);
    d.SetDrawColor(kPartLine);
    d.SetLineWidth(0.35);
    d.Rect(X, T, P, 28, Paint::FillStroke);
    // The code's font follows the part's width between 5.5 and 8.5: 30 mm gives 6.6, and 60.9 mm
    // reaches the cap. The length is added below it only from 12 mm of width.
    const double F = std::max(5.5, std::min(8.5, 0.22 * P));
    font(d, FontStyle::Bold, F, kInk);
    d.SetXY(X, M - 4.2);
    d.Cell(P, 4.2, travelerPartCode(nest, e), {.align = Align::Center});
    if (P >= 12) {
      font(d, FontStyle::Regular, std::max(5.2, F - 1.2), kSlate);
      d.SetXY(X, M + 0.6);
      d.Cell(P, 3.8, formatTravelerDim(e.Length, u), {.align = Align::Center});
    }
    if (e.SharesCommonStartCut || e.SharesCommonEndCut) {
      // The tag sits 0.8 mm inside the part's right edge. On a part too narrow for its 6.5 mm it
      // starts 0.5 mm from the left edge instead and overhangs on the right.
      const double K = std::max(X + 0.5, X + P - 6.5 - 0.8);
      d.SetFillColor(kAmberFill);
      d.SetDrawColor(kAmberLine);
      d.SetLineWidth(0.2);
      d.Rect(K, T + 0.8, 6.5, 3.6, Paint::FillStroke);
      font(d, FontStyle::Bold, 5.5, kAmberText);
      d.SetXY(K, T + 0.9);
      d.Cell(6.5, 3.6, "CL", {.align = Align::Center});
    }
  }

  if (stick.RemnantLength > 0) {
    // The remnant is measured back from the bar's right end and limited to the bar. 2300 mm of
    // 6000 starts at 3700 and is about 93.3 mm wide; below 24 mm the label moves under the bar,
    // aligned to its right end.
    const double R = std::min(stick.RemnantLength, L);
    const double rx = 18 + (L - R) * s;
    d.SetFillColor(kRemnantFill);
    d.SetDrawColor(kRemnantLine);
    d.SetLineWidth(0.35);
    d.SetDash(2, 1.5);
    d.Rect(rx, T, R * s, 28, Paint::FillStroke);
    // The dash pattern stays with the document, so it is cleared before anything else is outlined.
    d.ClearDash();
    font(d, FontStyle::Bold, 6.5, kRemnantText);
    const std::string label = "REMNANT " + formatTravelerDim(stick.RemnantLength, u);
    if (R * s >= 24) {
      d.SetXY(rx, M - 2);
      d.Cell(R * s, 4, label, {.align = Align::Center});
    } else {
      d.SetXY(18 + W - 42, B + 1.2);
      d.Cell(42, 3.6, label, {.align = Align::Right});
    }
  }

  // The gap of 10 mm leaves room for the chuck and remnant labels printed just under the bar.
  d.SetXY(kMargin, B + 10);
  const Column cols[] = {{"Seq", 14, Align::Right},          {"Part-ID", 22, Align::Left},
                         {"Part Name", 84, Align::Left},     {"Start - End", 52, Align::Left},
                         {"Length", 30, Align::Right},       {"Roll deg", 25.4, Align::Right},
                         {"[ ] Cut", 24, Align::Center}};
  const TableStyle t{kDark, 7.4, 5.6, 7.4, 5.2};
  // Called once per row. "Start - End" shows pack coordinates without the dead zone, while the
  // drawing adds it. "Seq" is the place on this stick and is independent of the part code.
  nestTable(d, cols, t, 5.6, entries.size(), [&](std::size_t i) -> std::vector<std::string> {
    const auto& e = entries[i];
    std::string name = clean(e.Name);
    if (e.SharesCommonStartCut || e.SharesCommonEndCut) {
      name += " [CL]";
    }
    return {fmt::format("{}", i + 1),
            travelerPartCode(nest, e),
            cut(name, 46),
            cut(fmt::format("{} - {}", formatTravelerDim(e.PackStartX, u), formatTravelerDim(entryEnd(e), u)), 28),
            formatTravelerDim(e.Length, u),
            fmt::format("{:.1f}", e.RollOffsetDeg),
            "[   ]"};
  });
}

// Draws one sheet to scale with its remnant, parts, holes and guillotine cuts, then the part
// table. The order matters because each layer paints over the last: parts over the remnant, holes
// over their part, cut lines on top.
void renderTraveler2DSheetPage(Document& d, const ShopTravelerData& data, std::size_t j, std::size_t n,
                               const ShopTravelerProfileNest& nest, const PackStickDetail& stick) {
  const std::string& u = data.LengthUnit;
  const double E = renderTravelerNestBanner(d, data, j, n, nest, stick);
  const std::vector<PackEntryDetail> none;
  const auto& entries = stick.Entries ? *stick.Entries : none;

  double X = std::isfinite(stick.TubeLength) ? stick.TubeLength : 0;
  double Y = std::isfinite(stick.SheetWidth) ? stick.SheetWidth : 0;
  for (const auto& e : entries) {
    // Fewer than three points make no polygon, so such a part counts with both its pack size and
    // its bounding box, whichever reaches further. A real outline counts by its points alone.
    if (e.OutlinePoints.size() < 3) {
      X = grow(grow(X, e.PackStartX + e.Length), e.BboxMinX + e.BboxWidth);
      Y = grow(grow(Y, e.PackStartY + e.Width), e.BboxMinY + e.BboxHeight);
    } else {
      for (const auto& p : e.OutlinePoints) {
        X = grow(X, p.X);
        Y = grow(Y, p.Y);
      }
    }
  }
  // Both extents are divisors for the scale, so a sheet without usable sizes is drawn as 1000 x
  // 500.
  if (X <= 0) {
    X = 1000;
  }
  if (Y <= 0) {
    Y = 500;
  }

  constexpr double kAreaW = kLandscapeWidth - 14;  // 237.4
  constexpr double kAreaH = 98;
  // One scale for both axes keeps the shapes true; the tighter axis decides. A 2500 x 1250 sheet
  // allows 0.095 across and 0.0784 down, so it is drawn 196 x 98 mm and centred across the area.
  const double s = std::min(kAreaW / X, kAreaH / Y);
  const double A = X * s;
  const double H = Y * s;
  const double Lx = 24 + (kAreaW - A) / 2;
  const double Ty = E + 6 + (kAreaH - H) / 2;
  const double By = Ty + H;
  // Sheet Y grows upward while page Y grows downward, so Y is measured back from the bottom edge.
  // For the 1250 mm sheet above, By is 131.5 and a point at Y 1250 lands on 33.5, the top edge.
  auto at = [&](double x, double y) { return Point{Lx + x * s, By - y * s}; };

  d.SetFillColor(kShade);
  d.SetDrawColor(kSlate);
  d.SetLineWidth(0.45);
  d.Rect(Lx, Ty, A, H, Paint::FillStroke);
  font(d, FontStyle::Bold, 7.5, kSlate);
  d.SetXY(Lx, Ty - 4.8);
  d.Cell(A, 4.2, "X = " + formatTravelerDim(X, u), {.align = Align::Center});
  d.SetXY(kMargin, Ty + H / 2 - 2.5);
  // The cell runs from the left margin to 1.5 mm before the sheet. The area starts at x = 24 so
  // that some width is left for this label even when the sheet fills it.
  d.Cell(Lx - 15.5, 5, "Y=" + formatTravelerDim(Y, u), {.align = Align::Right});

  if (const auto& r = stick.UsableRemnantRect; r && r->Width > 0 && r->Height > 0) {
    const double rx = Lx + r->X * s;
    // Rect takes its upper corner, which after the flip belongs to the remnant's highest Y.
    const double ry = By - (r->Y + r->Height) * s;
    d.SetFillColor(kRemnantFill);
    d.SetDrawColor(kRemnantLine);
    d.SetLineWidth(0.35);
    d.SetDash(2, 1.5);
    d.Rect(rx, ry, r->Width * s, r->Height * s, Paint::FillStroke);
    d.ClearDash();
    font(d, FontStyle::Bold, std::max(5.5, std::min(8.0, 0.18 * r->Width * s)), kRemnantText);
    d.SetXY(rx, ry + r->Height * s / 2 - 2.2);
    d.Cell(r->Width * s, 4.4,
           fmt::format("REMNANT {} x {}", formatTravelerDim(r->Width, u), formatTravelerDim(r->Height, u)),
           {.align = Align::Center});
  }

  for (const auto& e : entries) {
    d.SetFillColor(kPartFill);
    d.SetDrawColor(kPartLine);
    d.SetLineWidth(0.3);
    // Both branches fill in the part's box and centre in page coordinates, and the label below is
    // sized and placed from them.
    double bx0 = 0;
    double by0 = 0;
    double bx1 = 0;
    double by1 = 0;
    double cx = 0;
    double cy = 0;
    if (e.OutlinePoints.size() > 2) {
      std::vector<Point> pts;
      for (const auto& p : e.OutlinePoints) {
        // Non-finite points are dropped one by one, so the rest of the outline is still drawn. The
        // label centre is the mean of the kept points, which leans toward the side with more of
        // them.
        if (std::isfinite(p.X) && std::isfinite(p.Y)) {
          pts.push_back(at(p.X, p.Y));
        }
      }
      d.Polygon(pts, Paint::FillStroke);
      if (!pts.empty()) {
        bx0 = bx1 = pts[0].x;
        by0 = by1 = pts[0].y;
        for (const auto& p : pts) {
          bx0 = std::min(bx0, p.x);
          bx1 = std::max(bx1, p.x);
          by0 = std::min(by0, p.y);
          by1 = std::max(by1, p.y);
          cx += p.x;
          cy += p.y;
        }
        cx /= static_cast<double>(pts.size());
        cy /= static_cast<double>(pts.size());
      }
    } else {
      // The bounding box is used only when both its sides are positive; position and size then
      // come from the same source. A side that is still not positive becomes 20 mm of stock, so
      // the part remains visible.
      const bool box = e.BboxWidth > 0 && e.BboxHeight > 0;
      const double x = box ? e.BboxMinX : e.PackStartX;
      const double y = box ? e.BboxMinY : e.PackStartY;
      double w = box ? e.BboxWidth : e.Length;
      double h = box ? e.BboxHeight : e.Width;
      w = w > 0 ? w : 20;
      h = h > 0 ? h : 20;
      const Point tl = at(x, y + h);
      d.Rect(tl.x, tl.y, w * s, h * s, Paint::FillStroke);
      bx0 = tl.x;
      by0 = tl.y;
      bx1 = tl.x + w * s;
      by1 = tl.y + h * s;
      cx = (bx0 + bx1) / 2;
      cy = (by0 + by1) / 2;
    }
    if (!e.HolePaths.empty()) {
      // Holes are filled white after the part, which makes them look cut out, and before the
      // label, so the code stays readable.
      d.SetFillColor(kWhite);
      d.SetDrawColor(kPartLine);
      d.SetLineWidth(0.25);
      for (const auto& hole : e.HolePaths) {
        if (hole.size() <= 2) {
          continue;
        }
        std::vector<Point> pts;
        for (const auto& p : hole) {
          if (std::isfinite(p.X) && std::isfinite(p.Y)) {
            pts.push_back(at(p.X, p.Y));
          }
        }
        d.Polygon(pts, Paint::FillStroke);
      }
    }
    const std::string code = travelerPartCode(nest, e);
    const double bw = bx1 - bx0;
    const double bh = by1 - by0;
    const double chars = static_cast<double>(code.size());
    // The smallest of the cap 9, a width rule and a height rule, but at least 5.5. A
    // three-character code on a 20 x 10 mm part gets min(9, 19.6, 8.5) = 8.5.
    double size = std::max(5.5, std::min({9.0, bw / std::max(0.75 * chars, 1.0) * 2.2, bh * 0.85}));
    if (!std::isfinite(size)) {
      size = 5.5;
    }
    font(d, FontStyle::Bold, size, kInk);
    // The cell is at least 12 mm wide and centred on the part, so the code of a tiny part
    // overhangs evenly on both sides.
    const double cw = std::max(bw, 12.0);
    d.SetXY(cx - cw / 2, cy - 2);
    d.Cell(cw, 4, code, {.align = Align::Center});
  }

  if (!stick.GuillotineCuts.empty()) {
    d.SetDrawColor(Rgb{220, 38, 38});
    d.SetLineWidth(0.35);
    font(d, FontStyle::Bold, 6.5, Rgb{185, 28, 28});
    for (const auto& g : stick.GuillotineCuts) {
      const Point p0 = at(g.StartX, g.StartY);
      const Point p1 = at(g.EndX, g.EndY);
      d.SetDash(2.5, 1.5);
      d.Line(p0.x, p0.y, p1.x, p1.y);
      d.ClearDash();
      std::string axis = upperASCII(std::string(base::TrimSpace(g.Axis)));
      // The two long names are shortened to a letter. An empty axis is worked out from the line:
      // equal X at both ends, within 0.001, means a cut at a fixed X. Any other text is printed as
      // given and placed like a Y cut.
      if (axis == "VERTICAL_X") {
        axis = "X";
      } else if (axis == "HORIZONTAL_Y") {
        axis = "Y";
      } else if (axis.empty()) {
        axis = std::abs(g.StartX - g.EndX) < 0.001 ? "X" : "Y";
      }
      const std::string label = fmt::format("{}={}", clean(axis), formatTravelerDim(g.CoordinateMm, u));
      // X labels sit under the sheet, 22 mm wide and centred on the cut; the others stand to the
      // right of the sheet at the height of the cut's start. The line's start sets the place,
      // CoordinateMm the printed figure.
      if (axis == "X") {
        d.SetXY(Lx + g.StartX * s - 11, By + 0.8);
        d.Cell(22, 3.6, label, {.align = Align::Center});
      } else {
        d.SetXY(Lx + A + 1, By - g.StartY * s - 1.8);
        d.Cell(22, 3.6, label);
      }
    }
  }

  // The table starts at 27.5 + 6 + 98 + 6.5 = 138 whatever the sheet's drawn height, because the
  // drawing area has a fixed height.
  d.SetXY(kMargin, E + 6 + kAreaH + 6.5);
  const Column cols[] = {{"Part-ID", 22, Align::Left},
                         {"Part Name", 90, Align::Left},
                         {"Position / Rot", 62, Align::Left},
                         {"Size", 53.4, Align::Left},
                         {"[ ] Cut", 24, Align::Center}};
  const TableStyle t{kDark, 7.2, 5.4, 7.2, 5};
  nestTable(d, cols, t, 5.5, entries.size(), [&](std::size_t i) -> std::vector<std::string> {
    const auto& e = entries[i];
    // Size follows the same box-or-pack choice as the drawing, while the position is the pack
    // start in both cases.
    const bool box = e.BboxWidth > 0 && e.BboxHeight > 0;
    return {travelerPartCode(nest, e), cut(clean(e.Name), 48),
            cut(fmt::format("({}, {}) {:.0f} deg", formatTravelerDim(e.PackStartX, u),
                            formatTravelerDim(e.PackStartY, u), e.PackRotation),
                32),
            cut(fmt::format("{} x {}", formatTravelerDim(box ? e.BboxWidth : e.Length, u),
                            formatTravelerDim(box ? e.BboxHeight : e.Width, u)),
                28),
            "[   ]"};
  });
}

// ---- Closing page ----

void renderTravelerFileIndexAndSignOff(Document& d, const ShopTravelerData& data) {
  renderTravelerSectionTitle(d, "G-CODE FILE INDEX & INTEGRITY CHECKSUMS");
  if (!data.Files.empty()) {
    const Column cols[] = {{"Archive Path", 43, Align::Left}, {"Profile", 27, Align::Left},
                           {"Size", 14, Align::Right},        {"SHA-256", 76.9, Align::Left},
                           {"Load", 9, Align::Center},        {"Cut", 9, Align::Center},
                           {"QC", 9, Align::Center}};
    const TableStyle t{kDark, 7.2, 5.8, 7, 5.6};
    tableHeader(d, cols, t);
    for (std::size_t i = 0; i < data.Files.size(); ++i) {
      const auto& f = data.Files[i];
      if (ensureTravelerSpace(d, 6.2)) {
        tableHeader(d, cols, t);
      }
      // Kept because the tick boxes are drawn at absolute positions after the row's cells have
      // moved the cursor on.
      const double top = d.Y();
      std::string profile = clean(f.DisplayLabel);
      if (profile.empty()) {
        profile = clean(f.ProfileKey);
      }
      tableRowStyle(d, i, t);
      tableCell(d, cols[0], t.rowHeight, cut(clean(f.Path), 29), false);
      tableCell(d, cols[1], t.rowHeight, cut(profile, 17), false);
      tableCell(d, cols[2], t.rowHeight, fmt::format("{:.1f} KB", static_cast<double>(f.Bytes) / 1024), false);
      // A SHA-256 digest is 64 hex digits. Courier advances 0.6 of the font size per character, so
      // at 5.4 points they take about 73.2 mm and fit the 76.9 mm column whole.
      d.SetFont(FontFamily::Courier, FontStyle::Regular, 5.4);
      tableCell(d, cols[3], t.rowHeight, cut(clean(f.SHA256), 64), false);
      d.SetFont(FontFamily::Helvetica, FontStyle::Regular, t.rowSize);
      // The three tick cells are filled first and their squares drawn afterwards, since a later
      // fill would cover a square. This X marks where the first of those cells begins.
      double x = d.X();
      for (std::size_t k = 4; k < std::size(cols); ++k) {
        tableCell(d, cols[k], t.rowHeight, "", k + 1 == std::size(cols));
      }
      d.SetDrawColor(kMuted);
      d.SetLineWidth(0.25);
      for (std::size_t k = 4; k < std::size(cols); ++k) {
        // A 3 mm square centred in its cell: 3 mm free on both sides of the 9 mm column, 1.3 above
        // and below in the 5.6 mm row.
        d.Rect(x + 3, top + 1.3, 3, 3, Paint::Stroke);
        x += cols[k].width;
      }
      // Puts the cursor back at the start of the next row; the 5.6 must match the table's row
      // height.
      d.SetXY(kMargin, top + 5.6);
    }
  } else {
    // Depends only on the file list, so an export manifest without files brings up this notice
    // too.
    d.SetFillColor(Rgb{241, 245, 249});
    d.SetDrawColor(kHatch);
    d.SetLineWidth(0.3);
    font(d, FontStyle::Italic, 8.5, kSlate);
    d.SetX(kMargin);
    d.MultiCell(kPortraitWidth, 5.5,
                "Standalone Shop Traveler preview - run Whole-BOM (.zip) export to generate G-code files and "
                "SHA-256 checksums.",
                {.border = shoppdf::kBorderAll, .align = Align::Left, .fill = true});
  }

  d.SetY(d.Y() + 8);
  // Keeps the checklist and the signatures on one page: title 7.5, five checks of 5.8, a gap of 10
  // and 12 for the signature lines make 58.5 mm.
  ensureTravelerSpace(d, 68);
  renderTravelerSectionTitle(d, "SHOP-FLOOR SIGN-OFF CHECKLIST");
  static constexpr const char* kChecks[] = {
      "Material grade & thickness verified against buy list",
      "Plasma consumables & amperage verified on power supply",
      "Dry-run / kerf & pierce height verified before first pierce",
      "All parts stenciled with Part-ID, counted & deburred",
      "Usable remnants labeled with dimensions & returned to rack",
  };
  for (const char* check : kChecks) {
    const double y = d.Y();
    d.SetDrawColor(kDark);
    d.SetLineWidth(0.3);
    d.Rect(15, y + 1.2, 3.2, 3.2, Paint::Stroke);
    d.SetXY(21, y);
    font(d, FontStyle::Regular, 8.5, kDark);
    d.Cell(180.9, 5.8, check, {}, Next::NewLine);
  }
  const double y0 = d.Y() + 10;
  struct Signature {
    const char* caption;
    double x;
    double length;
  };
  // Positions and lengths fill the printable width with 8 mm gaps: 14 to 80, 88 to 154, and 162 to
  // 201.9.
  static constexpr Signature kSignatures[] = {
      {"Operator Signature", 14, 66}, {"QC / Inspector Signature", 88, 66}, {"Date", 162, 39.9}};
  for (const auto& sig : kSignatures) {
    d.SetDrawColor(kMuted);
    d.SetLineWidth(0.3);
    d.Line(sig.x, y0 + 7, sig.x + sig.length, y0 + 7);
    d.SetXY(sig.x, y0 + 8);
    font(d, FontStyle::Regular, 7.5, kLabel);
    d.Cell(sig.length, 4, sig.caption);
  }
}

}  // namespace

// Does not know "imperial", which NormalizeTravelerSessionMeta has already turned into "in".
// Whatever is not recognised here is printed in millimetres.
bool isImperialLength(std::string_view unit) {
  const std::string u = base::ToLowerASCII(base::TrimSpace(unit));
  return u == "in" || u == "inch" || u == "inches";
}

// For stock and part sizes: 1219.2 mm prints as "48.00 in" or "1219 mm".
std::string formatTravelerDim(double mm, std::string_view unit) {
  return isImperialLength(unit) ? fmt::format("{:.2f} in", mm / 25.4) : fmt::format("{:.0f} mm", mm);
}

// For kerf, where whole millimetres would say nothing: 1.5 mm prints as "0.059 in" or "1.50 mm".
std::string formatTravelerFineDim(double mm, std::string_view unit) {
  return isImperialLength(unit) ? fmt::format("{:.3f} in", mm / 25.4) : fmt::format("{:.2f} mm", mm);
}

std::string formatTravelerThickness(double mm, std::string_view unit) {
  // The negated test also sends NaN to the dash. 3 mm prints as "0.118 in" or "3.0 mm".
  if (!(mm > 0)) {
    return "-";
  }
  return isImperialLength(unit) ? fmt::format("{:.3f} in", mm / 25.4) : fmt::format("{:.1f} mm", mm);
}

// 2540 mm per minute prints as "100 ipm" or "2540 mm/m"; zero, negative or NaN gives a dash.
std::string formatTravelerSpeed(double mmPerMin, std::string_view unit) {
  if (!(mmPerMin > 0)) {
    return "-";
  }
  return isImperialLength(unit) ? fmt::format("{:.0f} ipm", mmPerMin / 25.4) : fmt::format("{:.0f} mm/m", mmPerMin);
}

// Prefers the plan's own part code for the solid. Without one, the zero-based entry index gives
// the code, so index 0 becomes "P1"; a negative index falls back to the first part of the name,
// and an empty name to "P?". Drawings and tables both call this, which keeps their codes the same.
std::string travelerPartCode(const ShopTravelerProfileNest& nest, const vexoapi::PackEntryDetail& entry) {
  if (auto it = nest.PartCodeBySolidID.find(entry.SolidID);
      it != nest.PartCodeBySolidID.end() && !base::TrimSpace(it->second).empty()) {
    return SanitizePDFText(base::TrimSpace(it->second));
  }
  if (entry.EntryIndex < 0) {
    const std::string name = SanitizePDFText(entry.Name);
    return name.empty() ? "P?" : truncatePDFText(name, 8);
  }
  return fmt::format("P{}", entry.EntryIndex + 1);
}

base::Result<std::string> RenderShopTravelerPDF(const ShopTravelerData* data, std::string_view logoBytes,
                                                std::string_view logoContentType) {
  if (data == nullptr) {
    return base::Fail("shop traveler data is nil");
  }
  // The summary functions dereference the plan without looking, so a missing one has to be refused
  // before any drawing.
  if (!data->Plan) {
    return base::Fail("shop traveler plan is nil");
  }
  Document d({.orientation = Orientation::Portrait,
              .size = shoppdf::kLetter,
              .left_margin = kMargin,
              .top_margin = kMargin,
              .right_margin = kMargin,
              .auto_page_break = true,
              .bottom_margin = kBottomMargin,
              .total_pages_alias = "{nb}"});
  const std::string title = travelerTitle(*data);
  // The title is captured by value, since the document holds on to this callback. It is installed
  // before the first AddPage so that the first page is covered too.
  d.SetFooter([title](Document& doc) { renderTravelerFooter(doc, title); });
  d.AddPage();

  const double headerEnd = renderTravelerHeader(d, *data, title, logoBytes, logoContentType);
  // The header returns its lower edge because its two columns leave the cursor at the end of the
  // right one, which may be the shorter.
  d.SetY(headerEnd + 4);
  renderTravelerKPIBar(d, *data);
  d.SetY(d.Y() + 4);
  renderTravelerBuyList(d, *data);
  d.SetY(d.Y() + 4);
  renderTravelerConsumables(d, *data);
  if (!data->Warnings.empty()) {
    d.SetY(d.Y() + 4);
    renderTravelerWarnings(d, *data);
  }

  // Pages follow plan order. A profile without sticks adds none, and `n` counts the sticks of one
  // profile only, so numbering restarts with each.
  for (const auto& nest : data->Profiles) {
    const std::size_t n = nest.Sticks.size();
    for (std::size_t j = 0; j < n; ++j) {
      d.AddPage(Orientation::Landscape);
      if (nest.IsFlat) {
        renderTraveler2DSheetPage(d, *data, j, n, nest, nest.Sticks[j]);
      } else {
        renderTraveler1DStickPage(d, *data, j, n, nest, nest.Sticks[j]);
      }
    }
  }

  // Portrait is asked for explicitly because the page before may have been landscape, and the
  // closing tables are laid out for 187.9 mm.
  d.AddPage(Orientation::Portrait);
  renderTravelerFileIndexAndSignOff(d, *data);

  // The drawing calls above are not checked one by one; the document is asked once at the end, and
  // a failure returns an error instead of a partial PDF.
  if (!d.Ok()) {
    return base::Fail(base::Wrap(d.Err(), "shop traveler pdf render error"));
  }
  return d.Output();
}

}  // namespace spindrake::shopsuite
