#pragma once
// The embedded TrueType faces, loaded into a libharu document from memory
// with Unicode (UTF-8) encoding.
#include <hpdf.h>

#include "base/error.h"

namespace spindrake::shoppdf::detail {

enum class Face { SansRegular, SansBold, SansItalic, SansBoldItalic, MonoRegular };
inline constexpr int kFaceCount = 5;

struct LoadedFace {
  HPDF_Font font = nullptr;
  HPDF_FontDef def = nullptr;
};

// Loads `face` into `doc` (once per document: a second load of the same face
// fails). The document must have UTF encodings enabled.
base::Result<LoadedFace> LoadFace(HPDF_Doc doc, Face face);

// Whether the face has a glyph for `cp`; and its advance in 1/1000 em.
bool HasGlyph(const LoadedFace& face, char32_t cp);
int GlyphAdvance(const LoadedFace& face, char32_t cp);

}  // namespace spindrake::shoppdf::detail
