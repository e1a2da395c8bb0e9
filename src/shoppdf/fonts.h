#pragma once
// The embedded TrueType faces: read once per process, and embedded into a
// libharu document as a Type 0 font whose character codes are glyph ids
// (Identity-H), with the widths, the font program and the Unicode map of
// just the glyphs the document draws. libharu's own TrueType fonts map
// every character of the Basic Multilingual Plane in every document, which
// costs more than all the drawing.
#include <hpdf.h>

#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"
#include "shoppdf/truetype.h"

namespace spindrake::shoppdf::detail {

enum class Face { SansRegular, SansBold, SansItalic, SansBoldItalic, MonoRegular };
inline constexpr int kFaceCount = 5;

// The face's font, read from the embedded files on first use and kept for
// the life of the process; safe to call from any thread.
base::Result<const TrueTypeFont*> FontOf(Face face);

// One face in one document.
class EmbeddedFace {
 public:
  // Adds the font's dictionary to the document; what it holds is written
  // by Finish, once everything is drawn.
  static base::Result<EmbeddedFace> New(HPDF_Doc doc, Face face, const TrueTypeFont& font);

  HPDF_Dict dict() const { return dict_; }
  // Marks a glyph drawn, standing for the character `cp`.
  void Use(std::uint16_t gid, char32_t cp);
  // The descendant font with the widths, the font descriptor with the
  // font program, and the map back to Unicode, of the glyphs drawn.
  base::Status Finish(HPDF_Doc doc) const;

 private:
  EmbeddedFace(HPDF_Dict dict, Face face, const TrueTypeFont* font, std::string name)
      : dict_(dict), face_(face), font_(font), name_(std::move(name)) {}

  HPDF_Dict dict_ = nullptr;  // owned by the document
  Face face_;
  const TrueTypeFont* font_;
  std::string name_;                        // the subset's name, "ABCDEF+LiberationSans"
  std::vector<bool> used_;                  // by glyph id
  std::map<std::uint16_t, char32_t> text_;  // the character each glyph drawn stands for
};

}  // namespace spindrake::shoppdf::detail
