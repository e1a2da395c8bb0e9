#pragma once
// A PDF document for the shop paperwork (quotes, travelers), over libharu.
//
// Positions and sizes are millimetres from the page's top-left corner, font
// sizes are points, colours are RGB from 0 to 255. There is a current
// position: a cell is a box of given width and height drawn there, with its
// text aligned in it and optionally filled and bordered, after which the
// position moves right, to the left margin of the next line, or straight
// below. A cell that would pass the bottom margin first starts a new page in
// the current page's format (automatic page break).
//
// Text is UTF-8. It is drawn with embedded TrueType faces, so documents look
// the same on every machine: Helvetica is Liberation Sans and Courier is
// Liberation Mono, whose advance widths match the originals, so layouts
// measured for those fonts still fit. The faces cover Latin (with Latin
// Extended), Greek, Cyrillic and the usual signs (€ – — • × ° µ …). A
// character the face lacks, a code point above U+FFFF, a control character
// and a byte that is not valid UTF-8 are each drawn (and measured) as "?".
//
// Errors: the first failure (a bad image, a font that cannot be loaded, a
// failure of the PDF library, an error set by the caller) is recorded; from
// then on drawing does nothing, TextWidth answers 0, and Output returns that
// error. A drawing call with a coordinate that is not finite is skipped (and
// the non-finite points of a polygon are left out), since it would corrupt
// the page; coordinates far off the page are clamped to what PDF readers take.
//
// One document is used by one thread at a time; documents are independent.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shoppdf {

enum class Orientation { Portrait, Landscape };

// A page format, given in portrait (width below height), in mm.
struct PageSize {
  double width;
  double height;
};
inline constexpr PageSize kLetter{215.9, 279.4};

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class FontFamily { Helvetica, Courier };
// Courier has only its regular face; its other styles draw that face.
enum class FontStyle { Regular, Bold, Italic, BoldItalic };

enum class Align { Left, Center, Right };

// The sides of a cell to draw, combined with |.
enum Border : unsigned {
  kBorderNone = 0,
  kBorderLeft = 1,
  kBorderTop = 2,
  kBorderRight = 4,
  kBorderBottom = 8,
  kBorderAll = 15,
};

struct CellStyle {
  unsigned border = kBorderNone;
  Align align = Align::Left;
  bool fill = false;
};

// Where the position goes after a cell: to its right edge; to the left
// margin, one cell height down; or one cell height down at the same x.
enum class Next { Right, NewLine, Below };

enum class Paint { Stroke, Fill, FillStroke };

struct Point {
  double x;
  double y;
};

enum class ImageType { PNG, JPEG };

struct ImageInfo {
  int pixel_width = 0;
  int pixel_height = 0;
  // The natural size in mm, at the resolution the file states, else 72 dpi.
  double width = 0;
  double height = 0;
};

struct DocumentOptions {
  Orientation orientation = Orientation::Portrait;  // of pages added without one
  PageSize size = kLetter;
  double left_margin = 10;
  double top_margin = 10;
  double right_margin = 10;
  bool auto_page_break = true;
  double bottom_margin = 20;
  // Replaced by the total number of pages in the text the footer draws.
  std::string total_pages_alias = "{nb}";
};

class Document {
 public:
  // Text sits this far inside a cell's left or right edge.
  static constexpr double kCellInset = 1.0;

  explicit Document(DocumentOptions options = {});
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // ---- Pages ----
  // Starts a page (in the default orientation, or the one given) and puts
  // the position at the top-left margins. Style carries over.
  void AddPage();
  void AddPage(Orientation orientation);
  int PageNo() const;  // the current page, from 1; 0 before the first
  int PageCount() const;
  // Of the current page (of the default format before the first page).
  double PageWidth() const;
  double PageHeight() const;

  // Drawn on every page when the document is written, when the number of
  // pages is known: PageNo() is that page's number, the style starts from
  // the defaults (Helvetica 12, black, line width 0.2, solid), there is no
  // automatic page break, and the alias is replaced in every text drawn.
  void SetFooter(std::function<void(Document&)> footer);

  // ---- Margins and position ----
  void SetMargins(double left, double top, double right);
  void SetAutoPageBreak(bool on, double bottom_margin);
  double LeftMargin() const;
  double RightMargin() const;
  double X() const;
  double Y() const;
  void SetX(double x);
  void SetY(double y);  // also puts x back at the left margin
  void SetXY(double x, double y);
  // To the left margin, `h` down (the last cell's height when h < 0).
  void Ln(double h = -1);

  // ---- Style (kept across pages) ----
  void SetFont(FontFamily family, FontStyle style, double size_pt);
  void SetFontSize(double size_pt);
  double FontSize() const;  // points
  void SetTextColor(Rgb c);
  void SetFillColor(Rgb c);
  void SetDrawColor(Rgb c);
  void SetLineWidth(double mm);
  // Dashed lines and outlines, `on` and `off` mm; both 0 (or ClearDash) for solid.
  void SetDash(double on, double off);
  void ClearDash();

  // ---- Text ----
  // Width in mm of `text` in the current font and size, as it would be drawn.
  double TextWidth(std::string_view text) const;
  // The widths in mm of the first 0, 1, ..., n characters of `text` (n + 1
  // values, not decreasing), measured in one pass, outside the footer; only
  // {0} when the document failed or has no font.
  std::vector<double> PrefixWidths(std::string_view text) const;
  // How many characters the width measurements have taken so far: what
  // text fitting costs, for checks of how that grows with the text.
  std::size_t MeasuredCharacters() const;
  // A cell `w` wide (0: to the right margin) and `h` high at the position.
  void Cell(double w, double h, std::string_view text, CellStyle style = {}, Next next = Next::Right);
  // Wraps `text` at spaces (inside a word when a word alone is too long) and
  // at line breaks into cells `h` high, one below the other; of the border,
  // the top goes on the first line, the bottom on the last, the sides on
  // all. Ends at the left margin below the last line.
  void MultiCell(double w, double h, std::string_view text, CellStyle style = {});
  // The lines MultiCell would set `text` in, `w` wide (> 0), in the current
  // font, as they would be drawn.
  std::vector<std::string> WrapText(double w, std::string_view text) const;

  // ---- Shapes (draw colour and line width for outlines, fill colour inside) ----
  void Line(double x1, double y1, double x2, double y2);
  void Rect(double x, double y, double w, double h, Paint paint);
  void Polygon(std::span<const Point> points, Paint paint);

  // ---- Images ----
  // Checks the bytes (their header must say `type`; GIF is refused), decodes
  // them and keeps the picture under `name`. A second registration of a
  // name keeps the first picture. False, with the error recorded, when the
  // bytes are not a sound image of that type.
  bool RegisterImage(std::string_view name, std::string_view bytes, ImageType type);
  std::optional<ImageInfo> GetImageInfo(std::string_view name) const;
  // Draws a registered picture with its top-left corner at (x, y); a width
  // or height of 0 follows from the other and the picture's proportions,
  // both 0 draw it at its natural size.
  void Image(std::string_view name, double x, double y, double w, double h);

  // ---- Errors and output ----
  bool Ok() const;
  const base::Error& Err() const;  // empty while Ok()
  void SetError(base::Error err);  // kept only when no error is recorded yet
  // Draws the footers and writes the document; the recorded error instead,
  // when there is one. A document is written once.
  base::Result<std::string> Output();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spindrake::shoppdf
