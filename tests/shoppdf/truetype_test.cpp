// The embedded faces as the documents read them: the glyph and advance of
// every character, and the font program of a document's glyphs.

#include <gtest/gtest.h>
#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_fontdef.h>
#include <hpdf_streams.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "shoppdf/fonts.h"
#include "shoppdf/truetype.h"

namespace spindrake::shoppdf::detail {
namespace {

constexpr Face kFaces[] = {Face::SansRegular, Face::SansBold, Face::SansItalic, Face::SansBoldItalic,
                           Face::MonoRegular};

// Layouts were measured with the PDF library's reading of these fonts: each
// character keeps the glyph and the advance it had there.
TEST(TrueType, GlyphsAndAdvancesAreThePDFLibrarys) {
  const char* files[] = {"fonts/LiberationSans-Regular.ttf", "fonts/LiberationSans-Bold.ttf",
                         "fonts/LiberationSans-Italic.ttf", "fonts/LiberationSans-BoldItalic.ttf",
                         "fonts/LiberationMono-Regular.ttf"};
  HPDF_Doc doc = HPDF_New(nullptr, nullptr);
  ASSERT_NE(doc, nullptr);
  for (int i = 0; i < kFaceCount; ++i) {
    SCOPED_TRACE(files[i]);
    auto ours = FontOf(kFaces[i]);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    auto bytes = assets::EmbeddedDataFile(files[i]);
    ASSERT_TRUE(bytes.has_value());
    HPDF_Stream stream = HPDF_MemStream_New(doc->mmgr, 64 * 1024);
    ASSERT_EQ(HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(bytes->data()),
                                static_cast<HPDF_UINT>(bytes->size())),
              HPDF_OK);
    HPDF_FontDef theirs = HPDF_TTFontDef_Load(doc->mmgr, stream, HPDF_FALSE);
    ASSERT_NE(theirs, nullptr);
    int mismatches = 0;
    for (char32_t cp = 0; cp <= 0xFFFF && mismatches < 5; ++cp) {
      const auto gid = HPDF_TTFontDef_GetGlyphid(theirs, static_cast<HPDF_UINT16>(cp));
      const int advance = HPDF_TTFontDef_GetCharWidth(theirs, static_cast<HPDF_UNICODE>(cp));
      if ((*ours)->Glyph(cp) != gid || (*ours)->Advance((*ours)->Glyph(cp)) != advance) {
        ++mismatches;
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": glyph " << std::dec
                      << (*ours)->Glyph(cp) << " vs " << gid << ", advance "
                      << (*ours)->Advance((*ours)->Glyph(cp)) << " vs " << advance;
      }
    }
    HPDF_FontDef_Free(theirs);
  }
  HPDF_Free(doc);
}

// A document's font program holds the glyphs it draws, with the parts of
// composite glyphs, at their own ids, and nothing past the last of them.
TEST(TrueType, SubsetKeepsTheGlyphsDrawnWhereTheyWere) {
  auto font = FontOf(Face::SansRegular);
  ASSERT_TRUE(font.has_value()) << font.error().message();
  const TrueTypeFont& f = **font;
  // A composite accented letter, with a letter of its own.
  std::uint16_t composite = 0;
  for (char32_t cp : {U'é', U'Å', U'ñ', U'ö'}) {
    const std::string_view g = f.OutlineForTest(f.Glyph(cp));
    if (g.size() >= 2 && (static_cast<unsigned char>(g[0]) & 0x80) != 0) {
      composite = f.Glyph(cp);
      break;
    }
  }
  ASSERT_NE(composite, 0) << "no composite glyph among the accented letters";
  const std::uint16_t a = f.Glyph(U'A');
  std::vector<bool> used(f.NumGlyphs(), false);
  used[composite] = true;
  used[a] = true;

  auto subset = TrueTypeFont::Parse(f.Subset(used));
  ASSERT_TRUE(subset.has_value()) << subset.error().message();
  const TrueTypeFont& s = **subset;
  EXPECT_LT(s.NumGlyphs(), f.NumGlyphs());
  EXPECT_GE(s.NumGlyphs(), std::max(composite, a) + 1);
  for (std::uint16_t g : {composite, a, std::uint16_t{0}}) {
    EXPECT_EQ(s.OutlineForTest(g), f.OutlineForTest(g)) << "glyph " << g;
    EXPECT_EQ(s.Advance(g), f.Advance(g)) << "glyph " << g;
  }
  // The parts of the composite come along; the glyphs not drawn stay empty.
  int parts = 0;
  for (std::uint16_t g = 1; g < s.NumGlyphs(); ++g) {
    if (g == composite || g == a) {
      continue;
    }
    if (!s.OutlineForTest(g).empty()) {
      ++parts;
      EXPECT_EQ(s.OutlineForTest(g), f.OutlineForTest(g));
    }
  }
  EXPECT_GE(parts, 1);
  EXPECT_TRUE(s.OutlineForTest(f.Glyph(U'B')).empty());
  EXPECT_LT(f.Subset(used).size(), 30000U) << "the program of three glyphs, not of the whole face";
}

}  // namespace
}  // namespace spindrake::shoppdf::detail
