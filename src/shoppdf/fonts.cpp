#include "shoppdf/fonts.h"

// libharu's own structures: its public interface loads TrueType only from a
// file, and the document must not need a font on disk.
#include <hpdf_doc.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <hpdf_objects.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/assets.h"

namespace spindrake::shoppdf::detail {

namespace {

const char* fileOf(Face face) {
  switch (face) {
    case Face::SansRegular:
      return "fonts/LiberationSans-Regular.ttf";
    case Face::SansBold:
      return "fonts/LiberationSans-Bold.ttf";
    case Face::SansItalic:
      return "fonts/LiberationSans-Italic.ttf";
    case Face::SansBoldItalic:
      return "fonts/LiberationSans-BoldItalic.ttf";
    case Face::MonoRegular:
      return "fonts/LiberationMono-Regular.ttf";
  }
  return "";
}

// The subset prefix of an embedded font ("HPDFAA+", "HPDFAB+", ...), counted
// per document as libharu's file loader does.
void nextTag(HPDF_Doc doc) {
  if (doc->ttfont_tag[0] == 0) {
    std::memcpy(doc->ttfont_tag, "HPDFAA", 6);
    return;
  }
  for (int i = 5; i >= 0; --i) {
    doc->ttfont_tag[i] += 1;
    if (doc->ttfont_tag[i] <= 'Z') {
      return;
    }
    doc->ttfont_tag[i] = 'A';
  }
}

// libharu 2.3 gives its UTF-8 fonts a ToUnicode map written as a character-id
// map, which readers reject ("Invalid 'begincidrange' operator"). Character
// ids are the Unicode code points of the Basic Multilingual Plane, so the
// correct map is the identity, written as 256 ranges (a range may not cross
// the last byte) less the surrogates.
void writeIdentityToUnicode(HPDF_Font font) {
  auto* map = static_cast<HPDF_Dict>(HPDF_Dict_GetItem(font, "ToUnicode", HPDF_OCLASS_DICT));
  if (map == nullptr || map->stream == nullptr) {
    return;
  }
  std::string text =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<int> highs;
  for (int hi = 0; hi < 256; ++hi) {
    if (hi < 0xD8 || hi > 0xDF) {
      highs.push_back(hi);
    }
  }
  char line[40];
  for (size_t at = 0; at < highs.size(); at += 100) {  // at most 100 entries a block
    const size_t n = std::min<size_t>(100, highs.size() - at);
    text += std::to_string(n) + " beginbfrange\n";
    for (size_t i = at; i < at + n; ++i) {
      std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", highs[i], highs[i], highs[i]);
      text += line;
    }
    text += "endbfrange\n";
  }
  text += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  HPDF_MemStream_FreeData(map->stream);
  HPDF_Stream_Write(map->stream, reinterpret_cast<const HPDF_BYTE*>(text.data()),
                    static_cast<HPDF_UINT>(text.size()));
}

}  // namespace

base::Result<LoadedFace> LoadFace(HPDF_Doc doc, Face face) {
  const char* path = fileOf(face);
  auto bytes = assets::EmbeddedDataFile(path);
  if (!bytes) {
    return base::Fail(base::Wrapf(bytes.error(), "load font {}: {}", path));
  }
  HPDF_Stream stream = HPDF_MemStream_New(doc->mmgr, 64 * 1024);
  if (stream == nullptr) {
    return base::Fail(fmt::format("load font {}: out of memory", path));
  }
  if (HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(bytes->data()),
                        static_cast<HPDF_UINT>(bytes->size())) != HPDF_OK) {
    HPDF_Stream_Free(stream);
    return base::Fail(fmt::format("load font {}: out of memory", path));
  }
  // The definition takes the stream, and frees it when it fails.
  HPDF_FontDef def = HPDF_TTFontDef_Load(doc->mmgr, stream, HPDF_TRUE);
  if (def == nullptr) {
    return base::Fail(fmt::format("load font {}: not a usable TrueType font", path));
  }
  nextTag(doc);
  HPDF_TTFontDef_SetTagName(def, reinterpret_cast<char*>(doc->ttfont_tag));
  // Registration frees the definition when it fails.
  if (HPDF_Doc_RegisterFontDef(doc, def) != HPDF_OK) {
    return base::Fail(fmt::format("load font {}: already loaded", path));
  }
  HPDF_Font font = HPDF_GetFont(doc, def->base_font, "UTF-8");
  if (font == nullptr) {
    return base::Fail(fmt::format("load font {}: no Unicode encoding", path));
  }
  writeIdentityToUnicode(font);
  return LoadedFace{font, def};
}

bool HasGlyph(const LoadedFace& face, char32_t cp) {
  return cp <= 0xFFFF && HPDF_TTFontDef_GetGlyphid(face.def, static_cast<HPDF_UINT16>(cp)) != 0;
}

int GlyphAdvance(const LoadedFace& face, char32_t cp) {
  return HPDF_TTFontDef_GetCharWidth(face.def, static_cast<HPDF_UNICODE>(cp));
}

}  // namespace spindrake::shoppdf::detail
