/*
 * Turns millimetre drawing calls into PDF page content through libharu, with Document forwarding
 * to an Impl that holds the pages, position, style, fonts, pictures and first error. Text goes
 * from UTF-8 through shape(), which settles the characters to draw, then through width() or wrap()
 * for measuring, and cell() places it with drawText(). Shapes set their graphics state first, then
 * build a path and paint it. Style is what the caller asked for and each page's Applied is what
 * its content stream already says, so operators are written when the two differ. Output() comes
 * last: it draws the footers on the finished pages, and write() then completes fonts, compresses
 * pages and serializes.
 */
#include "shoppdf/document.h"

#include <hpdf.h>
// libharu's structures: the page's content stream, for dash lengths that are
// not whole points and for text in our own fonts, and the document's version.
#include <hpdf_doc.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "shoppdf/flate.h"
#include "shoppdf/fonts.h"
#include "shoppdf/image_decode.h"
#include "shoppdf/image_header.h"

namespace spindrake::shoppdf {

// Named rather than anonymous: the Impl below holds these types, and an
// anonymous type inside it is flagged when files are compiled in batches.
namespace document_detail {

// An inch is 25.4 mm or 72 points, so a Letter page 215.9 mm wide comes to 612 points.
constexpr double kPtPerMM = 72.0 / 25.4;
// The largest number PDF readers are required to take.
constexpr double kMaxPt = 32767;
constexpr double kDefaultDPI = 72;

// Clamps after the conversion, so the limit is in points. std::clamp lets NaN through, which is
// why the drawing methods filter their coordinates with allFinite first.
HPDF_REAL pt(double mm) { return static_cast<HPDF_REAL>(std::clamp(mm * kPtPerMM, -kMaxPt, kMaxPt)); }

bool allFinite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Maps a colour channel to the 0 to 1 range PDF uses: 128 gives about 0.502, and out-of-range
// input is pulled in, so 300 gives 1.
HPDF_REAL unit(int channel) { return static_cast<HPDF_REAL>(std::clamp(channel, 0, 255) / 255.0); }

detail::Face faceOf(FontFamily family, FontStyle style) {
  if (family == FontFamily::Courier) {
    return detail::Face::MonoRegular;
  }
  switch (style) {
    case FontStyle::Bold:
      return detail::Face::SansBold;
    case FontStyle::Italic:
      return detail::Face::SansItalic;
    case FontStyle::BoldItalic:
      return detail::Face::SansBoldItalic;
    case FontStyle::Regular:
      break;
  }
  return detail::Face::SansRegular;
}

// The drawing state the caller has asked for. Setters change it without writing to a page; the
// apply methods write it when something is drawn. The defaults matter, because Output() resets to
// Style{} before each page's footer.
struct Style {
  detail::Face face = detail::Face::SansRegular;
  double size = 12;  // points
  Rgb text;
  Rgb fill;
  Rgb draw;
  // In millimetres, as are the dash lengths. A dash_on of 0 means a solid line.
  double line_width = 0.2;
  double dash_on = 0;
  double dash_off = 0;
};

// What a page's graphics state holds, so that operators are not repeated.
struct Applied {
  // Empty means the page has not been told yet, so the first use on a page writes the operator
  // even for a default value. Text and fills share this one PDF colour, so a filled cell with text
  // in another colour switches it back and forth.
  std::optional<Rgb> non_stroke;  // fill and text colour
  std::optional<Rgb> stroke;
  std::optional<double> line_width;
  std::optional<std::pair<double, double>> dash;
};

// Width and height are in mm and already swapped for landscape. Applied is kept per page because
// each PDF page starts with a fresh graphics state.
struct Page {
  HPDF_Page handle = nullptr;
  Orientation orientation = Orientation::Portrait;
  double width = 0;
  double height = 0;
  Applied applied;
};

struct Picture {
  // Belongs to the libharu document and goes away with it in HPDF_Free, so nothing here releases
  // it.
  HPDF_Image image = nullptr;
  ImageInfo info;
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace document_detail
using namespace document_detail;

struct Document::Impl {
  DocumentOptions opts;
  HPDF_Doc doc = nullptr;
  base::Error err;

  std::vector<Page> pages;
  // Index into pages, with -1 before the first page. Output() moves it back over the earlier pages
  // to draw footers, so it is not necessarily the last page.
  int current = -1;
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  bool auto_break = true;
  double x = 0;
  double y = 0;
  // Height of the last cell drawn, used by Ln() when it is given no usable height.
  double last_h = 0;
  Style style;

  // Null until face() has loaded the entry. Measuring needs just this table; embedding a face in
  // the PDF waits until drawText() uses it.
  std::array<const detail::TrueTypeFont*, detail::kFaceCount> fonts{};
  // The faces drawn with, made on first use.
  std::array<std::optional<detail::EmbeddedFace>, detail::kFaceCount> embedded;
  std::map<std::string, Picture, std::less<>> pictures;

  std::function<void(Document&)> footer;
  bool in_footer = false;
  std::size_t measured = 0;  // characters measured for widths
  bool written = false;

  // libharu keeps `this` as the error callback's user data, so an Impl must stay at one address;
  // Document holds it by unique_ptr. When HPDF_New fails, the recorded error makes addPage() and
  // registerImage() return before they use the null doc.
  explicit Impl(DocumentOptions o) : opts(std::move(o)) {
    left = opts.left_margin;
    top = opts.top_margin;
    right = opts.right_margin;
    bottom = opts.bottom_margin;
    auto_break = opts.auto_page_break;
    x = left;
    y = top;
    doc = HPDF_New(&Impl::onLibraryError, this);
    if (doc == nullptr) {
      fail(base::Error("pdf: cannot create the document"));
      return;
    }
    HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  }

  ~Impl() {
    if (doc != nullptr) {
      HPDF_Free(doc);
    }
  }

  // libharu calls this from inside the failing call, which then returns normally. That is why many
  // library calls here ignore their status: the error is already in err and stops the next step
  // that checks it.
  static void onLibraryError(HPDF_STATUS code, HPDF_STATUS detail, void* self) {
    static_cast<Impl*>(self)->fail(base::Errorf("pdf library error {:#06x} (detail {})", code, detail));
  }

  void fail(base::Error e) {
    // Keeps the first error, since later ones are often just consequences of it.
    if (err.empty()) {
      err = std::move(e);
    }
  }

  // Whether drawing may go on: no error so far, and a page to draw on.
  bool ready() {
    if (!err.empty()) {
      return false;
    }
    if (current < 0) {
      fail(base::Error("pdf: nothing can be drawn before the first page"));
      return false;
    }
    return true;
  }

  Page& page() { return pages[current]; }

  // Before the first page this answers for the default format, so a landscape Letter document
  // reports 279.4 mm.
  double pageWidth() const {
    if (current >= 0) {
      return pages[current].width;
    }
    return opts.orientation == Orientation::Portrait ? opts.size.width : opts.size.height;
  }

  double pageHeight() const {
    if (current >= 0) {
      return pages[current].height;
    }
    return opts.orientation == Orientation::Portrait ? opts.size.height : opts.size.width;
  }

  // PDF measures y upwards from the bottom edge, callers measure down from the top: on portrait
  // Letter, 10 mm from the top becomes 269.4 mm from the bottom.
  double toPageY(double mm) const { return pageHeight() - mm; }

  // ---- pages ----

  void addPage(Orientation orientation) {
    if (!err.empty()) {
      return;
    }
    // The footers run after the page total is fixed for the alias, and Output() is looping over
    // pages at that time, so the page list must not grow then.
    if (in_footer) {
      fail(base::Error("pdf: a footer cannot add pages"));
      return;
    }
    HPDF_Page handle = HPDF_AddPage(doc);
    if (handle == nullptr) {
      fail(base::Error("pdf: cannot add a page"));
      return;
    }
    Page p;
    p.handle = handle;
    p.orientation = orientation;
    p.width = orientation == Orientation::Portrait ? opts.size.width : opts.size.height;
    p.height = orientation == Orientation::Portrait ? opts.size.height : opts.size.width;
    HPDF_Page_SetWidth(handle, pt(p.width));
    HPDF_Page_SetHeight(handle, pt(p.height));
    // This can reallocate the vector, so a Page reference taken before addPage() must not be used
    // after it. The libharu handle stays valid.
    pages.push_back(p);
    current = static_cast<int>(pages.size()) - 1;
    x = left;
    y = top;
  }

  // ---- graphics state ----

  void applyNonStroke(const Rgb& c) {
    // Compares with what this page was last told and writes the colour just when it differs. An
    // empty optional differs from any colour.
    Page& p = page();
    if (p.applied.non_stroke != c) {
      HPDF_Page_SetRGBFill(p.handle, unit(c.r), unit(c.g), unit(c.b));
      p.applied.non_stroke = c;
    }
  }

  void applyStroke() {
    Page& p = page();
    if (p.applied.stroke != style.draw) {
      HPDF_Page_SetRGBStroke(p.handle, unit(style.draw.r), unit(style.draw.g), unit(style.draw.b));
      p.applied.stroke = style.draw;
    }
    if (p.applied.line_width != style.line_width) {
      HPDF_Page_SetLineWidth(p.handle, pt(style.line_width));
      p.applied.line_width = style.line_width;
    }
    // Compared as a pair, so changing either length rewrites the pattern. On a new page even a
    // solid line writes "[] 0 d" once.
    const std::pair<double, double> dash{style.dash_on, style.dash_off};
    if (p.applied.dash != dash) {
      // libharu takes dash lengths in whole points only; 2 mm on, 1.5 mm off
      // needs fractions, so the operator is written directly.
      const std::string op = dash.first > 0 ? fmt::format("[{:.3f} {:.3f}] 0 d\n", pt(dash.first), pt(dash.second))
                                            : std::string("[] 0 d\n");
      // Appends to the page's content stream behind libharu's back. With 2 mm on and 1.5 mm off
      // the operator reads "[5.669 4.252] 0 d".
      auto* attr = static_cast<HPDF_PageAttr>(p.handle->attr);
      HPDF_Stream_WriteStr(attr->stream, op.c_str());
      p.applied.dash = dash;
    }
  }

  // Ends the current path by painting it, so the path must be complete and the state already set
  // by prepare() with the same mode.
  void paint(Paint how) {
    HPDF_Page h = page().handle;
    switch (how) {
      case Paint::Stroke:
        HPDF_Page_Stroke(h);
        break;
      case Paint::Fill:
        HPDF_Page_Fill(h);
        break;
      case Paint::FillStroke:
        HPDF_Page_FillStroke(h);
        break;
    }
  }

  // Has to run before the first path operator, because PDF does not allow colour, line width or
  // dash changes between building a path and painting it. Writes just the state the paint mode
  // needs.
  void prepare(Paint how) {
    if (how != Paint::Stroke) {
      applyNonStroke(style.fill);
    }
    if (how != Paint::Fill) {
      applyStroke();
    }
  }

  void line(double x1, double y1, double x2, double y2) {
    // ready() comes first, so drawing before the first page records an error, while a non-finite
    // coordinate is skipped without one.
    if (!ready() || !allFinite({x1, y1, x2, y2})) {
      return;
    }
    prepare(Paint::Stroke);
    HPDF_Page h = page().handle;
    HPDF_Page_MoveTo(h, pt(x1), pt(toPageY(y1)));
    HPDF_Page_LineTo(h, pt(x2), pt(toPageY(y2)));
    HPDF_Page_Stroke(h);
  }

  void rect(double rx, double ry, double w, double h, Paint how) {
    if (!ready() || !allFinite({rx, ry, w, h})) {
      return;
    }
    prepare(how);
    // PDF wants the lower-left corner, hence ry + h. On portrait Letter a box at y 20 that is 10
    // high starts 249.4 mm above the bottom edge.
    HPDF_Page_Rectangle(page().handle, pt(rx), pt(toPageY(ry + h)), pt(w), pt(h));
    paint(how);
  }

  void polygon(std::span<const Point> points, Paint how) {
    if (!ready()) {
      return;
    }
    // Dropping a non-finite point joins its two neighbours directly.
    std::vector<Point> kept;
    kept.reserve(points.size());
    for (const Point& p : points) {
      if (allFinite({p.x, p.y})) {
        kept.push_back(p);
      }
    }
    // Tested before prepare(), so a polygon with too few usable points leaves no trace in the
    // page.
    if (kept.size() < 2) {
      return;
    }
    prepare(how);
    HPDF_Page h = page().handle;
    HPDF_Page_MoveTo(h, pt(kept[0].x), pt(toPageY(kept[0].y)));
    for (size_t i = 1; i < kept.size(); ++i) {
      HPDF_Page_LineTo(h, pt(kept[i].x), pt(toPageY(kept[i].y)));
    }
    HPDF_Page_ClosePath(h);
    paint(how);
  }

  // ---- fonts and text ----

  const detail::TrueTypeFont* face(detail::Face f) {
    // One cached pointer per face. A face already loaded is still returned after an error, but
    // nothing new is loaded then, so the result can be null and callers must check it.
    auto& slot = fonts[static_cast<int>(f)];
    if (slot == nullptr && err.empty()) {
      auto loaded = detail::FontOf(f);
      if (!loaded) {
        fail(loaded.error());
        return nullptr;
      }
      slot = *loaded;
    }
    return slot;
  }

  // The advance of `cp` in the current face and size, in mm.
  double advanceMM(const detail::TrueTypeFont& f, char32_t cp) const {
    // Advances are in thousandths of the font size: 500 at 12 points is 6 points, or about 2.12
    // mm.
    return f.Advance(f.Glyph(cp)) * style.size / 1000.0 / kPtPerMM;
  }

  // The characters to draw: what the face lacks, controls and broken UTF-8
  // become "?"; tabs and (outside multi-cells) line breaks become spaces.
  std::u32string shape(std::string_view text, bool keepLineBreaks) {
    std::u32string out;
    const detail::TrueTypeFont* f = face(style.face);
    if (f == nullptr) {
      return out;
    }
    // Declared out here because `text` may be pointed at it below and is read until the loop ends.
    std::string replaced;
    // The alias is replaced in footers alone, since the page total is not settled earlier. With 12
    // pages, "of {nb}" becomes "of 12" and is measured and aligned in that form.
    if (in_footer && !opts.total_pages_alias.empty() && text.find(opts.total_pages_alias) != std::string_view::npos) {
      replaced = std::string(text);
      const std::string total = std::to_string(pages.size());
      // Steps past the inserted number so that it is not searched again, which keeps the loop
      // finite even for an alias that is itself a digit.
      for (size_t at = 0; (at = replaced.find(opts.total_pages_alias, at)) != std::string::npos; at += total.size()) {
        replaced.replace(at, opts.total_pages_alias.size(), total);
      }
      text = replaced;
    }
    // The byte count is an upper bound, as each character takes at least one byte.
    out.reserve(text.size());
    while (!text.empty()) {
      auto [r, n] = base::DecodeRune(text);
      text.remove_prefix(n);
      // The order of these tests matters: tabs and line breaks must be handled before the control
      // character test would turn them into "?". With breaks kept, CR is dropped so that CRLF
      // counts as one break; without, CRLF becomes two spaces. An error rune of length 1 is a
      // broken byte, while a properly encoded U+FFFD is longer and goes on to the glyph test.
      if (r == U'\n' && keepLineBreaks) {
        out.push_back(r);
      } else if (r == U'\r' && keepLineBreaks) {
        continue;
      } else if (r == U'\t' || r == U'\n' || r == U'\r') {
        out.push_back(U' ');
      } else if (r < 0x20 || (r >= 0x7F && r < 0xA0) || (r == base::kRuneError && n == 1) || f->Glyph(r) == 0) {
        out.push_back(U'?');
      } else {
        out.push_back(r);
      }
    }
    return out;
  }

  // Expects text that shape() has already processed, so that the "?" substitutes are measured too.
  double width(std::u32string_view s) {
    const detail::TrueTypeFont* f = face(style.face);
    if (f == nullptr || !err.empty()) {
      return 0;
    }
    double w = 0;
    for (char32_t c : s) {
      w += advanceMM(*f, c);
    }
    measured += s.size();
    return w;
  }

  std::vector<double> prefixWidths(std::string_view text) {
    const std::u32string s = shape(text, false);
    std::vector<double> out{0};
    const detail::TrueTypeFont* f = face(style.face);
    if (f == nullptr || !err.empty()) {
      return out;
    }
    out.reserve(s.size() + 1);
    for (char32_t c : s) {
      // Running sums: the width of characters a to b is out[b] - out[a], so a caller can try many
      // cuts without measuring again.
      out.push_back(out.back() + advanceMM(*f, c));
    }
    measured += s.size();
    return out;
  }

  detail::EmbeddedFace* embeddedFace(const detail::TrueTypeFont& f) {
    // The slot is picked by the current style's face, so `f` must be the font of that same face,
    // as drawText() passes it.
    auto& slot = embedded[static_cast<int>(style.face)];
    if (!slot && err.empty()) {
      auto made = detail::EmbeddedFace::New(doc, style.face, f);
      if (!made) {
        fail(made.error());
        return nullptr;
      }
      slot = std::move(*made);
    }
    return slot ? &*slot : nullptr;
  }

  // The text as libharu writes a Type 0 font's text, with glyph ids for
  // character codes.
  void drawText(double tx, double baseline, std::u32string_view s) {
    const detail::TrueTypeFont* f = face(style.face);
    // Leaving early for empty text keeps a face that draws nothing out of the file.
    if (f == nullptr || s.empty()) {
      return;
    }
    detail::EmbeddedFace* ef = embeddedFace(*f);
    if (ef == nullptr) {
      return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string codes;
    codes.reserve(4 * s.size() + 8);
    codes.push_back('<');
    for (char32_t c : s) {
      const std::uint16_t gid = f->Glyph(c);
      // Reports each glyph with its character to the embedded face, which write() finishes later.
      // Drawing after that point would come too late for the font.
      ef->Use(gid, c);
      // Writes the glyph id as four hex digits, highest first: 300 is 0x012C and becomes "012C".
      for (int shift = 12; shift >= 0; shift -= 4) {
        codes.push_back(kHex[(gid >> shift) & 0xF]);
      }
    }
    codes += "> Tj\n";
    HPDF_Page h = page().handle;
    applyNonStroke(style.text);
    HPDF_Page_BeginText(h);
    // Gives the name under which this page's resources list the font; the Tf operator written
    // below refers to it. The font is selected by hand because the face is our own dictionary, not
    // a font loaded through libharu.
    const char* name = HPDF_Page_GetLocalFontName(h, ef->dict());
    if (name == nullptr) {
      fail(base::Error("pdf: cannot add the font to the page"));
      return;
    }
    HPDF_Stream stream = static_cast<HPDF_PageAttr>(h->attr)->stream;
    HPDF_Stream_WriteEscapeName(stream, name);
    HPDF_Stream_WriteChar(stream, ' ');
    HPDF_Stream_WriteReal(stream, static_cast<HPDF_REAL>(style.size));
    HPDF_Stream_WriteStr(stream, " Tf\n");
    HPDF_Page_MoveTextPos(h, pt(tx), pt(toPageY(baseline)));
    HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(codes.data()), static_cast<HPDF_UINT>(codes.size()));
    HPDF_Page_EndText(h);
  }

  // ---- cells ----

  void cell(double w, double h, std::u32string_view text, CellStyle cs, Next next) {
    // `text` must already be shaped. Checking here before anything else means a skipped cell also
    // leaves the position and last_h alone.
    if (!ready() || !allFinite({w, h})) {
      return;
    }
    // Zero stretches the cell to the right margin: from x 10 on portrait Letter with a 10 mm
    // margin, 195.9 mm. The width still holds after a page break, as the new page has the same
    // format and x is restored.
    if (w == 0) {
      w = pageWidth() - right - x;
    }
    // With a 20 mm bottom margin, portrait Letter cells may reach 259.4 mm: one at y 255 that is 6
    // high breaks, one ending exactly on the limit stays. The test runs once, so a cell taller
    // than the page is drawn on the new page rather than breaking forever.
    if (auto_break && !in_footer && y + h > pageHeight() - bottom) {
      // addPage() puts x at the left margin, but a cell in the middle of a row must keep its
      // column.
      const double keepX = x;
      addPage(page().orientation);
      if (!err.empty()) {
        return;
      }
      x = keepX;
    }
    if (cs.fill || cs.border == kBorderAll) {
      // A full border is drawn as one rectangle, together with the fill if there is one. A partial
      // border gets just the fill here, and its sides are drawn afterwards so that the fill does
      // not cover them.
      const Paint how = !cs.fill ? Paint::Stroke : cs.border == kBorderAll ? Paint::FillStroke : Paint::Fill;
      rect(x, y, w, h, how);
    }
    if (cs.border != kBorderAll) {
      if (cs.border & kBorderLeft) {
        line(x, y, x, y + h);
      }
      if (cs.border & kBorderTop) {
        line(x, y, x + w, y);
      }
      if (cs.border & kBorderRight) {
        line(x + w, y, x + w, y + h);
      }
      if (cs.border & kBorderBottom) {
        line(x, y + h, x + w, y + h);
      }
    }
    if (!text.empty()) {
      const double tw = width(text);
      // In a cell 40 wide, text 12 wide starts at 1 for left, 27 for right and 14 for centre.
      // Nothing is clipped or wrapped: text wider than the cell runs past its edges.
      double dx = kCellInset;
      if (cs.align == Align::Right) {
        dx = w - kCellInset - tw;
      } else if (cs.align == Align::Center) {
        dx = (w - tw) / 2;
      }
      // The baseline that centres capitals and lower case in the cell.
      drawText(x + dx, y + 0.5 * h + 0.3 * style.size / kPtPerMM, text);
    }
    last_h = h;
    switch (next) {
      case Next::Right:
        x += w;
        break;
      case Next::NewLine:
        x = left;
        y += h;
        break;
      case Next::Below:
        y += h;
        break;
    }
  }

  // The lines [from, to) of `s` as a multi-cell `w` wide sets them: broken
  // at line breaks, and at the last space (else inside the word) where a
  // line would pass the cell's inner width.
  std::vector<std::pair<size_t, size_t>> wrap(double w, const std::u32string& s) {
    std::vector<std::pair<size_t, size_t>> lines;
    const detail::TrueTypeFont* f = face(style.face);
    if (f == nullptr) {
      return lines;
    }
    // The inset is taken off both sides, so a cell 40 wide leaves 38 for text.
    const double wmax = w - 2 * kCellInset;
    constexpr size_t kNone = std::u32string::npos;
    size_t i = 0;
    size_t j = 0;  // start of the current line
    size_t sep = kNone;
    double l = 0;
    while (i < s.size()) {
      const char32_t c = s[i];
      // Two breaks in a row give an empty range, which keeps blank lines.
      if (c == U'\n') {
        lines.emplace_back(j, i);
        ++i;
        sep = kNone;
        j = i;
        l = 0;
        continue;
      }
      // Recorded before the width test, so a space that itself overflows becomes the break and is
      // left out of both lines.
      if (c == U' ') {
        sep = i;
      }
      l += advanceMM(*f, c);
      // With room for four equal characters, "ab cd" overflows at index 4 with the space at 2: the
      // line is [0, 2), scanning restarts at 3 and the rest is [3, 5). Restarting measures the
      // characters after the space again for their new line.
      if (l > wmax) {
        if (sep == kNone) {
          // Without this step a character wider than the cell would overflow at the start of each
          // new line and the loop would not end.
          if (i == j) {
            ++i;  // one character wider than the cell still takes a line
          }
          lines.emplace_back(j, i);
        } else {
          lines.emplace_back(j, sep);
          i = sep + 1;
        }
        sep = kNone;
        j = i;
        l = 0;
      } else {
        ++i;
      }
    }
    // Also runs for empty text, giving one empty line, so a multi-cell without text still draws a
    // cell.
    lines.emplace_back(j, s.size());
    return lines;
  }

  // Of a multi-cell's text: without a trailing line break.
  std::u32string shapeLines(std::string_view text) {
    std::u32string s = shape(text, true);
    // Removes the whole run of trailing breaks, not just one: a text ending in two of them gets no
    // blank lines at its end.
    while (!s.empty() && s.back() == U'\n') {
      s.pop_back();
    }
    return s;
  }

  void multiCell(double w, double h, std::string_view text, CellStyle cs) {
    if (!ready() || !allFinite({w, h})) {
      return;
    }
    if (w == 0) {
      // Settled once for the wrapping and for the cells, which must agree on the width.
      // Next::Below leaves x unchanged, so it holds for each line.
      w = pageWidth() - right - x;
    }
    const std::u32string s = shapeLines(text);
    const auto lines = wrap(w, s);
    const unsigned sides = cs.border & (kBorderLeft | kBorderRight);
    for (size_t n = 0; n < lines.size(); ++n) {
      // For a full border over three lines the masks are 7 (left, top, right), 5 (left, right) and
      // 13 (left, right, bottom). A single line gets 15 and is outlined as one rectangle.
      unsigned b = sides;
      if (n == 0) {
        b |= cs.border & kBorderTop;
      }
      if (n + 1 == lines.size()) {
        b |= cs.border & kBorderBottom;
      }
      const auto [from, to] = lines[n];
      // Each line is a cell of its own, so an automatic page break can fall between lines.
      cell(w, h, std::u32string_view(s).substr(from, to - from), {b, cs.align, cs.fill}, Next::Below);
    }
    x = left;
  }

  // ---- images ----

  bool registerImage(std::string_view name, std::string_view bytes, ImageType type) {
    if (!err.empty()) {
      return false;
    }
    // A known name succeeds without a look at the new bytes or type.
    if (pictures.contains(name)) {
      return true;
    }
    const std::string quoted = base::Quote(name);
    auto config = DecodeImageConfig(bytes);
    if (!config) {
      fail(base::Wrapf(config.error(), "image {}: {}", quoted));
      return false;
    }
    // Tested before the type comparison, so that a GIF gets advice rather than a plain mismatch
    // message.
    if (config->format == "gif") {
      fail(base::Errorf("image {}: GIF images cannot be embedded; use a PNG or JPEG image", quoted));
      return false;
    }
    const std::string want = type == ImageType::PNG ? "png" : "jpeg";
    if (config->format != want) {
      fail(base::Errorf("image {}: the data is {}, not {}", quoted, upper(config->format), upper(want)));
      return false;
    }
    Picture pic;
    double dpiX = 0;
    double dpiY = 0;
    if (type == ImageType::PNG) {
      // PNG data is decoded here and handed to libharu as raw 8-bit samples, grey or RGB, with the
      // transparency as a separate grey image.
      auto raster = detail::DecodePNG(bytes);
      if (!raster) {
        fail(base::Wrapf(raster.error(), "image {}: {}", quoted));
        return false;
      }
      const HPDF_ColorSpace space = raster->channels == 1 ? HPDF_CS_DEVICE_GRAY : HPDF_CS_DEVICE_RGB;
      pic.image = HPDF_LoadRawImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(raster->pixels.data()),
                                           raster->width, raster->height, space, 8);
      if (pic.image != nullptr && !raster->alpha.empty()) {
        HPDF_Image mask = HPDF_LoadRawImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(raster->alpha.data()),
                                                   raster->width, raster->height, HPDF_CS_DEVICE_GRAY, 8);
        if (mask == nullptr || HPDF_Image_AddSMask(pic.image, mask) != HPDF_OK) {
          // A failed mask counts as a failed picture, so an image is not embedded with its
          // transparency lost. The null check below reports it.
          pic.image = nullptr;
        }
        // Soft masks came with PDF 1.4; libharu leaves the header at 1.3.
        doc->pdf_version = std::max(doc->pdf_version, HPDF_VER_14);
      }
      pic.info.pixel_width = raster->width;
      pic.info.pixel_height = raster->height;
      dpiX = raster->dpi_x;
      dpiY = raster->dpi_y;
    } else {
      auto jpeg = detail::CheckJPEG(bytes);
      if (!jpeg) {
        fail(base::Wrapf(jpeg.error(), "image {}: {}", quoted));
        return false;
      }
      // The JPEG data goes in as it is, without decoding to pixels, so the check above has to come
      // first.
      pic.image = HPDF_LoadJpegImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                            static_cast<HPDF_UINT>(bytes.size()));
      pic.info.pixel_width = jpeg->width;
      pic.info.pixel_height = jpeg->height;
      dpiX = jpeg->dpi_x;
      dpiY = jpeg->dpi_y;
    }
    if (pic.image == nullptr) {
      fail(base::Errorf("image {}: the PDF library cannot embed it", quoted));
      return false;
    }
    // Each axis uses its own resolution, or the default when none is stated: 600 pixels are 50.8
    // mm at 300 dpi and about 211.7 mm at 72.
    pic.info.width = pic.info.pixel_width / (dpiX > 0 ? dpiX : kDefaultDPI) * 25.4;
    pic.info.height = pic.info.pixel_height / (dpiY > 0 ? dpiY : kDefaultDPI) * 25.4;
    // Stored after the last check, so a name is present just when its picture was embedded.
    pictures.emplace(std::string(name), pic);
    return true;
  }

  void image(std::string_view name, double ix, double iy, double w, double h) {
    if (!ready() || !allFinite({ix, iy, w, h})) {
      return;
    }
    auto it = pictures.find(name);
    if (it == pictures.end()) {
      fail(base::Errorf("image {}: not registered", base::Quote(name)));
      return;
    }
    const ImageInfo& info = it->second.info;
    // The missing side follows from the natural proportions: a picture of 50.8 by 25.4 mm drawn
    // with w 100 and h 0 becomes 50 high.
    if (w == 0 && h == 0) {
      w = info.width;
      h = info.height;
    } else if (w == 0) {
      w = h * info.width / info.height;
    } else if (h == 0) {
      h = w * info.height / info.width;
    }
    HPDF_Page_DrawImage(page().handle, it->second.image, pt(ix), pt(toPageY(iy + h)), pt(w), pt(h));
  }

  // ---- output ----

  base::Result<std::string> write() {
    // Fonts are finished here rather than earlier because the footers may still have added glyphs.
    // Faces that drew nothing have an empty slot and are skipped.
    for (const auto& ef : embedded) {
      if (ef && err.empty()) {
        if (auto st = ef->Finish(doc); !st) {
          fail(st.error());
        }
      }
    }
    for (const Page& p : pages) {
      if (err.empty()) {
        // Must come after the last operator has been written to the page, since text appended to a
        // deflated stream would corrupt it.
        if (auto st = detail::DeflateInPlace(static_cast<HPDF_PageAttr>(p.handle->attr)->contents); !st) {
          fail(st.error());
        }
      }
    }
    // An earlier error skips the save. The second look at err catches one that the callback
    // recorded during the save itself.
    if (!err.empty() || HPDF_SaveToStream(doc) != HPDF_OK || !err.empty()) {
      return base::Fail(err.empty() ? base::Error("pdf: cannot write the document") : err);
    }
    std::string out;
    out.reserve(HPDF_GetStreamSize(doc));
    std::array<HPDF_BYTE, 64 * 1024> buf;
    for (;;) {
      // Holds the buffer size on the way in and the bytes read on the way out, so it is set anew
      // each round.
      HPDF_UINT32 n = buf.size();
      const HPDF_STATUS st = HPDF_ReadFromStream(doc, buf.data(), &n);
      // Appended before the status is looked at, because the last read can deliver bytes and
      // report the end of the stream together.
      out.append(reinterpret_cast<const char*>(buf.data()), n);
      if (st == HPDF_STREAM_EOF || n == 0) {
        break;
      }
      if (st != HPDF_OK) {
        return base::Fail(err.empty() ? base::Error("pdf: cannot read the written document") : err);
      }
    }
    return out;
  }
};

Document::Document(DocumentOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Document::~Document() = default;

void Document::AddPage() { impl_->addPage(impl_->opts.orientation); }
void Document::AddPage(Orientation orientation) { impl_->addPage(orientation); }
int Document::PageNo() const { return impl_->current + 1; }
int Document::PageCount() const { return static_cast<int>(impl_->pages.size()); }
double Document::PageWidth() const { return impl_->pageWidth(); }
double Document::PageHeight() const { return impl_->pageHeight(); }

void Document::SetFooter(std::function<void(Document&)> footer) { impl_->footer = std::move(footer); }

// Takes all three values or none. The current position does not move; the new left margin shows at
// the next line or page.
void Document::SetMargins(double left, double top, double right) {
  if (allFinite({left, top, right})) {
    impl_->left = left;
    impl_->top = top;
    impl_->right = right;
  }
}

void Document::SetAutoPageBreak(bool on, double bottom_margin) {
  // The switch takes effect even when the margin is not finite and the old one is kept.
  impl_->auto_break = on;
  if (std::isfinite(bottom_margin)) {
    impl_->bottom = bottom_margin;
  }
}

double Document::LeftMargin() const { return impl_->left; }
double Document::RightMargin() const { return impl_->right; }
double Document::X() const { return impl_->x; }
double Document::Y() const { return impl_->y; }

void Document::SetX(double x) {
  if (std::isfinite(x)) {
    impl_->x = x;
  }
}

void Document::SetY(double y) {
  if (std::isfinite(y)) {
    impl_->x = impl_->left;
    impl_->y = y;
  }
}

void Document::SetXY(double x, double y) {
  // SetY() must come first, because it puts x back at the left margin and would undo SetX().
  SetY(y);
  SetX(x);
}

void Document::Ln(double h) {
  impl_->x = impl_->left;
  // Does not break the page itself; the next cell tests the new position. Before any cell has been
  // drawn, last_h is 0 and y stays put.
  impl_->y += h < 0 || !std::isfinite(h) ? impl_->last_h : h;
}

void Document::SetFont(FontFamily family, FontStyle style, double size_pt) {
  impl_->style.face = faceOf(family, style);
  // A size that is not finite or not positive is ignored, but the face still changes.
  SetFontSize(size_pt);
  impl_->face(impl_->style.face);  // load now, so a failure shows where it happens
}

void Document::SetFontSize(double size_pt) {
  if (std::isfinite(size_pt) && size_pt > 0) {
    impl_->style.size = size_pt;
  }
}

double Document::FontSize() const { return impl_->style.size; }
void Document::SetTextColor(Rgb c) { impl_->style.text = c; }
void Document::SetFillColor(Rgb c) { impl_->style.fill = c; }
void Document::SetDrawColor(Rgb c) { impl_->style.draw = c; }

void Document::SetLineWidth(double mm) {
  if (std::isfinite(mm) && mm >= 0) {
    impl_->style.line_width = mm;
  }
}

void Document::SetDash(double on, double off) {
  // Unusable lengths fall back to a solid line instead of keeping the previous pattern. An `off`
  // of 0 is accepted.
  if (!allFinite({on, off}) || on <= 0 || off < 0) {
    ClearDash();
    return;
  }
  impl_->style.dash_on = on;
  impl_->style.dash_off = off;
}

void Document::ClearDash() {
  impl_->style.dash_on = 0;
  impl_->style.dash_off = 0;
}

// Const for the caller, yet it adds to the measured count and may load a face or record a font
// error through impl_.
double Document::TextWidth(std::string_view text) const {
  if (!impl_->err.empty()) {
    return 0;
  }
  return impl_->width(impl_->shape(text, false));
}

void Document::Cell(double w, double h, std::string_view text, CellStyle style, Next next) {
  // Checked before shaping, so a cell without a page reports the missing page rather than loading
  // a font first.
  if (!impl_->ready()) {
    return;
  }
  impl_->cell(w, h, impl_->shape(text, false), style, next);
}

void Document::MultiCell(double w, double h, std::string_view text, CellStyle style) {
  impl_->multiCell(w, h, text, style);
}

std::vector<double> Document::PrefixWidths(std::string_view text) const { return impl_->prefixWidths(text); }

std::size_t Document::MeasuredCharacters() const { return impl_->measured; }

std::vector<std::string> Document::WrapText(double w, std::string_view text) const {
  std::vector<std::string> out;
  // Unlike MultiCell(), a width of 0 does not mean up to the right margin here; it gives no lines.
  // No page is needed, so text can be fitted before the first one.
  if (!std::isfinite(w) || w <= 0) {
    return out;
  }
  const std::u32string s = impl_->shapeLines(text);
  for (const auto& [from, to] : impl_->wrap(w, s)) {
    std::string& line = out.emplace_back();
    for (size_t i = from; i < to; ++i) {
      base::AppendRune(line, s[i]);
    }
  }
  return out;
}

void Document::Line(double x1, double y1, double x2, double y2) { impl_->line(x1, y1, x2, y2); }
void Document::Rect(double x, double y, double w, double h, Paint paint) { impl_->rect(x, y, w, h, paint); }
void Document::Polygon(std::span<const Point> points, Paint paint) { impl_->polygon(points, paint); }

bool Document::RegisterImage(std::string_view name, std::string_view bytes, ImageType type) {
  return impl_->registerImage(name, bytes, type);
}

std::optional<ImageInfo> Document::GetImageInfo(std::string_view name) const {
  // An unknown name is a plain empty answer here, whereas Image() records an error for it.
  auto it = impl_->pictures.find(name);
  if (it == impl_->pictures.end()) {
    return std::nullopt;
  }
  return it->second.info;
}

void Document::Image(std::string_view name, double x, double y, double w, double h) {
  impl_->image(name, x, y, w, h);
}

bool Document::Ok() const { return impl_->err.empty(); }
const base::Error& Document::Err() const { return impl_->err; }
void Document::SetError(base::Error err) { impl_->fail(std::move(err)); }

base::Result<std::string> Document::Output() {
  Impl& d = *impl_;
  if (!d.err.empty()) {
    return base::Fail(d.err);
  }
  if (d.written) {
    return base::Fail("pdf: the document was already written");
  }
  // Set before the work starts, so a failed attempt also counts as the one write.
  d.written = true;
  if (d.pages.empty()) {
    // A PDF needs at least one page. This must happen before in_footer is set, as addPage()
    // refuses to work in a footer.
    d.addPage(d.opts.orientation);
  }
  if (d.footer) {
    const Style body = d.style;
    const int last = d.current;
    d.in_footer = true;
    // Goes back over finished pages by moving `current`. Each page's Applied still describes the
    // end of its stream, so the footer's operators continue correctly from the body's state. The
    // first error ends the loop.
    for (size_t i = 0; i < d.pages.size() && d.err.empty(); ++i) {
      d.current = static_cast<int>(i);
      d.style = Style{};
      d.x = d.left;
      d.y = d.top;
      d.footer(*this);
    }
    d.in_footer = false;
    d.style = body;
    d.current = last;
  }
  if (!d.err.empty()) {
    return base::Fail(d.err);
  }
  return d.write();
}

}  // namespace spindrake::shoppdf
