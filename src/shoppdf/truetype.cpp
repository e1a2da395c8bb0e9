/*
 * Parses a TrueType file and writes a smaller font from it. Parse keeps a copy of the file,
 * records where each table lies and fills the lookup arrays for glyph offsets, advances and
 * characters, along with the descriptor figures. table and glyph return views into that copy,
 * which are valid as long as the font object lives. Subset builds a new font file from them in
 * memory and relies on the table sizes Parse has checked, without checking them again.
 */
#include "shoppdf/truetype.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace spindrake::shoppdf::detail {

namespace {

// TrueType stores its numbers big-endian. These readers do not check the length, so the caller has
// to make sure of the bytes first.
std::uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
std::int16_t s16(std::string_view s, std::size_t at) { return static_cast<std::int16_t>(u16(s, at)); }
std::uint32_t u32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(s, at)) << 16) | u16(s, at + 2);
}

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, static_cast<std::uint16_t>(v >> 16));
  put16(s, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
void append16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}
void append32(std::string& s, std::uint32_t v) {
  append16(s, static_cast<std::uint16_t>(v >> 16));
  append16(s, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The sum of the big-endian 32-bit words, the last one padded with zeros.
std::uint32_t checksum(std::string_view s) {
  // Overflow wraps modulo 2^32, as the format defines. The five bytes 00 00 00 01 02 sum to 1 +
  // 0x02000000.
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    sum += u32(s, i);
  }
  if (i < s.size()) {
    std::uint32_t last = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      last = (last << 8) | (i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U);
    }
    sum += last;
  }
  return sum;
}

// Integer division cuts toward zero: at 2048 units per em, 1491 gives 728 and -431 gives -210.
int thousandths(int units, int unitsPerEm) { return units * 1000 / unitsPerEm; }

// Composite glyph flags.
constexpr std::uint16_t kArgsAreWords = 0x0001;
constexpr std::uint16_t kHaveScale = 0x0008;
constexpr std::uint16_t kMoreComponents = 0x0020;
constexpr std::uint16_t kHaveXYScale = 0x0040;
constexpr std::uint16_t kHaveTwoByTwo = 0x0080;

// The glyph ids a composite glyph is made of; none for a simple glyph.
std::vector<std::uint16_t> components(std::string_view g) {
  std::vector<std::uint16_t> out;
  // An outline starts with a 10-byte header whose first field is the contour count; a negative
  // count marks a composite.
  if (g.size() < 10 || s16(g, 0) >= 0) {
    return out;
  }
  std::size_t at = 10;
  for (;;) {
    if (at + 4 > g.size()) {
      break;
    }
    const std::uint16_t flags = u16(g, at);
    out.push_back(u16(g, at + 2));
    // Each part has flags and a glyph id, then two arguments as words or bytes, then at most one
    // of three sizes of transform. Flags 0x0021 mean an 8-byte record with another one after it.
    at += 4 + ((flags & kArgsAreWords) ? 4 : 2);
    if (flags & kHaveScale) {
      at += 2;
    } else if (flags & kHaveXYScale) {
      at += 4;
    } else if (flags & kHaveTwoByTwo) {
      at += 8;
    }
    if (!(flags & kMoreComponents)) {
      break;
    }
  }
  return out;
}

}  // namespace

std::string_view TrueTypeFont::table(std::string_view tag) const {
  for (const auto& [t, where] : tables_) {
    if (t == tag) {
      return std::string_view(bytes_).substr(where.offset, where.length);
    }
  }
  return {};
}

std::string_view TrueTypeFont::glyph(std::uint16_t gid) const {
  if (gid >= numGlyphs_) {
    return {};
  }
  const std::string_view glyf = table("glyf");
  // loca_ holds one entry more than there are glyphs, so gid + 1 is in range for the last glyph
  // too. Equal offsets are how the format marks a glyph without an outline, such as a space.
  const std::uint32_t from = loca_[gid];
  const std::uint32_t to = loca_[gid + 1];
  if (to <= from || to > glyf.size()) {
    return {};
  }
  return glyf.substr(from, to - from);
}

base::Result<std::unique_ptr<TrueTypeFont>> TrueTypeFont::Parse(std::string_view bytes) {
  auto bad = [](std::string_view what) { return base::Fail(fmt::format("truetype: {}", what)); };
  std::unique_ptr<TrueTypeFont> f(new TrueTypeFont());
  f->bytes_ = std::string(bytes);
  const std::string_view b = f->bytes_;
  if (b.size() < 12) {
    return bad("too short");
  }
  const std::uint16_t count = u16(b, 4);
  if (b.size() < 12 + std::size_t{16} * count) {
    return bad("table directory cut short");
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t rec = 12 + std::size_t{16} * i;
    const Table t{u32(b, rec + 8), u32(b, rec + 12)};
    // Written as a subtraction because both fields are 32 bits wide and their sum could wrap to a
    // small number.
    if (t.offset > b.size() || t.length > b.size() - t.offset) {
      return bad("a table lies outside the file");
    }
    f->tables_.emplace_back(std::string(b.substr(rec, 4)), t);
  }
  const std::string_view head = f->table("head");
  const std::string_view hhea = f->table("hhea");
  const std::string_view maxp = f->table("maxp");
  const std::string_view hmtx = f->table("hmtx");
  const std::string_view loca = f->table("loca");
  const std::string_view cmap = f->table("cmap");
  if (head.size() < 54 || hhea.size() < 36 || maxp.size() < 6 || f->table("glyf").empty() || cmap.size() < 4) {
    return bad("a required table is missing");
  }
  f->unitsPerEm_ = u16(head, 18);
  if (f->unitsPerEm_ == 0) {
    return bad("no units per em");
  }
  f->numGlyphs_ = u16(maxp, 4);
  f->numHMetrics_ = std::min(u16(hhea, 34), f->numGlyphs_);
  // A font with zero glyphs also ends here, so past this check glyph 0 exists, which Subset relies
  // on.
  if (f->numHMetrics_ == 0 || hmtx.size() < std::size_t{4} * f->numHMetrics_) {
    return bad("no horizontal metrics");
  }
  const bool longLoca = s16(head, 50) != 0;
  if (loca.size() < (std::size_t{f->numGlyphs_} + 1) * (longLoca ? 4 : 2)) {
    return bad("glyph locations cut short");
  }
  f->loca_.resize(std::size_t{f->numGlyphs_} + 1);
  for (std::size_t i = 0; i < f->loca_.size(); ++i) {
    // The short form stores half the offset: 0x0123 stands for byte 0x0246.
    f->loca_[i] = longLoca ? u32(loca, 4 * i) : std::uint32_t{u16(loca, 2 * i)} * 2;
  }
  // Glyphs past the last full metric share its advance.
  f->advances_.resize(f->numGlyphs_);
  for (std::uint16_t g = 0; g < f->numGlyphs_; ++g) {
    const std::uint16_t m = std::min<std::uint16_t>(g, f->numHMetrics_ - 1);
    f->advances_[g] = static_cast<int>(std::uint32_t{u16(hmtx, 4 * std::size_t{m})} * 1000 / f->unitsPerEm_);
  }

  // The Unicode map of the Basic Multilingual Plane (Windows, format 4).
  std::string_view sub;
  const std::uint16_t subtables = u16(cmap, 2);
  for (std::uint16_t i = 0; i < subtables && 4 + std::size_t{8} * (i + 1) <= cmap.size(); ++i) {
    const std::size_t rec = 4 + std::size_t{8} * i;
    const std::uint32_t off = u32(cmap, rec + 4);
    if (u16(cmap, rec) == 3 && u16(cmap, rec + 2) == 1 && off + 4 <= cmap.size() && u16(cmap, off) == 4) {
      sub = cmap.substr(off, std::min<std::size_t>(u16(cmap, off + 2), cmap.size() - off));
      break;
    }
  }
  if (sub.size() < 14) {
    return bad("no Unicode character map");
  }
  const std::size_t segs = u16(sub, 6) / 2;
  // Format 4 holds four parallel arrays of 16-bit values, with two padding bytes after the first.
  // With 2 segments they start at 14, 20, 24 and 28, and the subtable needs at least 32 bytes.
  const std::size_t ends = 14;
  const std::size_t starts = ends + 2 * segs + 2;
  const std::size_t deltas = starts + 2 * segs;
  const std::size_t ranges = deltas + 2 * segs;
  if (sub.size() < ranges + 2 * segs) {
    return bad("character map cut short");
  }
  f->glyphOf_.assign(0x10000, 0);
  for (std::size_t i = 0; i < segs; ++i) {
    const std::uint32_t start = u16(sub, starts + 2 * i);
    const std::uint32_t end = u16(sub, ends + 2 * i);
    const std::uint16_t delta = u16(sub, deltas + 2 * i);
    const std::uint16_t range = u16(sub, ranges + 2 * i);
    // c is 32 bits wide so that a segment ending at 0xFFFF ends the loop; a 16-bit counter would
    // wrap to 0 and go on.
    for (std::uint32_t c = start; c <= end; ++c) {
      std::uint16_t g = 0;
      if (range == 0) {
        // The sum wraps modulo 65536, which is how a negative delta works: 0x41 + 0xFFE3 gives
        // glyph 36.
        g = static_cast<std::uint16_t>(c + delta);
      } else {
        // The range offset counts from its own place in the array, so the position of that entry
        // is added in. An entry that is 0 or lies past the subtable leaves the character without a
        // glyph; delta applies only to the others.
        const std::size_t at = ranges + 2 * i + range + 2 * (c - start);
        if (at + 2 <= sub.size()) {
          g = u16(sub, at);
          if (g != 0) {
            g = static_cast<std::uint16_t>(g + delta);
          }
        }
      }
      // Ids the font does not have become 0, so an id taken from this map is below numGlyphs_.
      f->glyphOf_[c] = g < f->numGlyphs_ ? g : 0;
    }
  }

  Metrics& m = f->metrics_;
  const int upem = f->unitsPerEm_;
  m.ascent = thousandths(s16(hhea, 4), upem);
  m.descent = thousandths(s16(hhea, 6), upem);
  m.bbox = {thousandths(s16(head, 36), upem), thousandths(s16(head, 38), upem), thousandths(s16(head, 40), upem),
            thousandths(s16(head, 42), upem)};
  m.bold = (u16(head, 44) & 1) != 0;
  // Used unless an OS/2 table of version 2 or later gives the real height; xHeight stays 0 without
  // one.
  m.capHeight = m.ascent;
  if (const std::string_view os2 = f->table("OS/2"); os2.size() >= 90 && u16(os2, 0) >= 2) {
    m.xHeight = thousandths(s16(os2, 86), upem);
    m.capHeight = thousandths(s16(os2, 88), upem);
  }
  if (const std::string_view post = f->table("post"); post.size() >= 16) {
    // A signed 16.16 fixed-point number: 0xFFF40000 is -12 degrees.
    m.italicAngle = static_cast<double>(static_cast<std::int32_t>(u32(post, 4))) / 65536.0;
    m.fixedPitch = u32(post, 12) != 0;
  }
  return f;
}

std::string TrueTypeFont::Subset(const std::vector<bool>& glyphs) const {
  // The glyphs asked for, with .notdef and every part of a composite.
  std::vector<bool> keep(numGlyphs_, false);
  std::vector<std::uint16_t> todo{0};
  for (std::size_t g = 0; g < glyphs.size() && g < numGlyphs_; ++g) {
    if (glyphs[g]) {
      todo.push_back(static_cast<std::uint16_t>(g));
    }
  }
  std::uint16_t last = 0;
  while (!todo.empty()) {
    const std::uint16_t g = todo.back();
    todo.pop_back();
    // Several composites can share a part, and a malformed one can name itself; skipping glyphs
    // already kept makes the loop end.
    if (g >= numGlyphs_ || keep[g]) {
      continue;
    }
    keep[g] = true;
    last = std::max(last, g);
    for (std::uint16_t part : components(glyph(g))) {
      todo.push_back(part);
    }
  }
  // Glyph ids stay as they are, so the font ends at the last one kept.
  const std::uint16_t count = static_cast<std::uint16_t>(last + 1);
  const std::uint16_t hmetrics = std::min(numHMetrics_, count);

  std::string glyf;
  std::string loca;
  for (std::uint16_t g = 0; g < count; ++g) {
    // Written before the glyph's data, so a glyph that is not kept gets the same offset as the
    // next one and counts as empty. The padding below keeps the offsets on 4-byte boundaries.
    append32(loca, static_cast<std::uint32_t>(glyf.size()));
    if (keep[g]) {
      glyf.append(glyph(g));
      glyf.resize((glyf.size() + 3) & ~std::size_t{3}, '\0');
    }
  }
  append32(loca, static_cast<std::uint32_t>(glyf.size()));

  const std::string_view hmtxIn = table("hmtx");
  std::string hmtx(hmtxIn.substr(0, std::size_t{4} * hmetrics));
  for (std::uint16_t g = hmetrics; g < count; ++g) {
    // The side bearings of the glyphs past the full metrics.
    const std::size_t at = std::size_t{4} * numHMetrics_ + std::size_t{2} * (g - numHMetrics_);
    append16(hmtx, at + 2 <= hmtxIn.size() ? u16(hmtxIn, at) : 0);
  }

  std::string head(table("head"));
  put32(head, 8, 0);   // checkSumAdjustment, set below
  // The new loca has 32-bit offsets whatever the input used, and head has to say so. In the same
  // way the counts in hhea and maxp below must match the shortened tables.
  put16(head, 50, 1);  // long glyph locations
  std::string hhea(table("hhea"));
  put16(hhea, 34, hmetrics);
  std::string maxp(table("maxp"));
  put16(maxp, 4, count);
  // Version 3 of the post table names no glyphs.
  std::string post(table("post").substr(0, 32));
  post.resize(32, '\0');
  put32(post, 0, 0x00030000);

  std::map<std::string, std::string> out;  // sorted by tag, as the directory must be
  out["glyf"] = std::move(glyf);
  out["head"] = std::move(head);
  out["hhea"] = std::move(hhea);
  out["hmtx"] = std::move(hmtx);
  out["loca"] = std::move(loca);
  out["maxp"] = std::move(maxp);
  out["post"] = std::move(post);
  for (const char* tag : {"OS/2", "cmap", "cvt ", "fpgm", "prep"}) {
    if (const std::string_view t = table(tag); !t.empty()) {
      out[tag] = std::string(t);
    }
  }

  const auto tables = static_cast<std::uint16_t>(out.size());
  std::uint16_t selector = 0;
  // Finds the largest power of two not above the table count. Nine tables give selector 3, range
  // 128 and a last field of 144 - 128 = 16.
  while ((2U << selector) <= tables) {
    ++selector;
  }
  const std::uint16_t range = static_cast<std::uint16_t>(16U << selector);
  std::string font;
  append32(font, 0x00010000);
  append16(font, tables);
  append16(font, range);
  append16(font, selector);
  append16(font, static_cast<std::uint16_t>(tables * 16 - range));
  std::size_t offset = 12 + std::size_t{16} * tables;
  std::size_t headAt = 0;
  // The directory precedes the data, so offsets are worked out ahead with the same 4-byte padding
  // that the second loop applies; the two must stay alike.
  for (const auto& [tag, data] : out) {
    font.append(tag);
    append32(font, checksum(data));
    append32(font, static_cast<std::uint32_t>(offset));
    append32(font, static_cast<std::uint32_t>(data.size()));
    if (tag == "head") {
      headAt = offset;
    }
    offset += (data.size() + 3) & ~std::size_t{3};
  }
  for (const auto& [tag, data] : out) {
    font.append(data);
    font.resize((font.size() + 3) & ~std::size_t{3}, '\0');
  }
  // The sum over the file is taken while this field is still zero, and storing the difference
  // makes the finished file sum to 0xB1B0AFBA. That works because the field lies on a 4-byte
  // boundary and so counts as one word.
  put32(font, headAt + 8, 0xB1B0AFBAU - checksum(font));
  return font;
}

}  // namespace spindrake::shoppdf::detail
