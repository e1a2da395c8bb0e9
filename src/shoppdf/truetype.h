#pragma once
// A TrueType font file, read once: the glyph of each character, the glyph
// advances, the figures of a PDF font descriptor, and the font program of
// just the glyphs a document draws.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shoppdf::detail {

class TrueTypeFont {
 public:
  // Reads the tables the methods below need; the bytes are kept.
  static base::Result<std::unique_ptr<TrueTypeFont>> Parse(std::string_view bytes);

  // The glyph of a character of the Basic Multilingual Plane, from the
  // font's Unicode character map; 0 (no glyph) otherwise.
  std::uint16_t Glyph(char32_t cp) const { return cp < glyphOf_.size() ? glyphOf_[cp] : 0; }
  // A glyph's advance in thousandths of the em, cut to a whole number as PDF
  // font widths are written.
  int Advance(std::uint16_t gid) const { return gid < advances_.size() ? advances_[gid] : 0; }
  std::uint16_t NumGlyphs() const { return numGlyphs_; }

  // In thousandths of the em, for the font descriptor.
  struct Metrics {
    int ascent = 0;
    int descent = 0;
    int capHeight = 0;
    int xHeight = 0;
    std::array<int, 4> bbox{};  // x min, y min, x max, y max
    double italicAngle = 0;
    bool fixedPitch = false;
    bool bold = false;
  };
  const Metrics& metrics() const { return metrics_; }

  // A font program with the outlines of `glyphs` (and of the parts of
  // composite ones) at their own glyph ids, every other glyph empty, and
  // none of the tables a PDF reader does not use (kerning, layout, names).
  // `glyphs` is a mark per glyph id.
  std::string Subset(const std::vector<bool>& glyphs) const;

  // The outline data of a glyph (empty for a glyph without one).
  std::string_view OutlineForTest(std::uint16_t gid) const { return glyph(gid); }

 private:
  TrueTypeFont() = default;

  struct Table {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  std::string_view table(std::string_view tag) const;
  // The outline of a glyph, empty for one without.
  std::string_view glyph(std::uint16_t gid) const;

  std::string bytes_;
  std::vector<std::pair<std::string, Table>> tables_;  // by tag, as the file lists them
  std::uint16_t unitsPerEm_ = 1000;
  std::uint16_t numGlyphs_ = 0;
  std::uint16_t numHMetrics_ = 0;
  std::vector<std::uint32_t> loca_;  // numGlyphs_ + 1 offsets into glyf
  std::vector<std::uint16_t> glyphOf_;  // by code point of the BMP
  std::vector<int> advances_;           // by glyph id
  Metrics metrics_;
};

}  // namespace spindrake::shoppdf::detail
