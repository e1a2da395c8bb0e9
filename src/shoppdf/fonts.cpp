/*
 * Embeds TrueType faces into libharu documents by writing the PDF font objects itself. FontOf
 * parses a face and keeps it for the process; EmbeddedFace::New then places an empty font
 * dictionary in the document, so pages can refer to it while drawing goes on. Use collects the
 * glyphs drawn, and Finish turns that record into the subset program, widths and Unicode map, and
 * fills the dictionary. Finish therefore has to come after the last Use and get the document that
 * New was given. Parsed fonts and recent subsets are shared between documents, while names and
 * glyph records belong to one document.
 */
#include "shoppdf/fonts.h"

// libharu's own structures: the document's object table and tag counter,
// and the objects a font is made of.
#include <hpdf_doc.h>
#include <hpdf_objects.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "assets/assets.h"
#include "shoppdf/flate.h"

namespace spindrake::shoppdf::detail {

namespace {

struct FaceFile {
  const char* path;
  const char* name;  // PostScript name
};

FaceFile fileOf(Face face) {
  switch (face) {
    case Face::SansRegular:
      return {"fonts/LiberationSans-Regular.ttf", "LiberationSans"};
    case Face::SansBold:
      return {"fonts/LiberationSans-Bold.ttf", "LiberationSans-Bold"};
    case Face::SansItalic:
      return {"fonts/LiberationSans-Italic.ttf", "LiberationSans-Italic"};
    case Face::SansBoldItalic:
      return {"fonts/LiberationSans-BoldItalic.ttf", "LiberationSans-BoldItalic"};
    case Face::MonoRegular:
      return {"fonts/LiberationMono-Regular.ttf", "LiberationMono"};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new face lacks a case.
  return {"", ""};
}

// After the once_flag has run, either font is set or err tells why not. Neither changes again, so
// both can be read without a lock.
struct LoadedFont {
  std::once_flag once;
  std::unique_ptr<TrueTypeFont> font;
  base::Error err;
};

std::array<LoadedFont, kFaceCount>& loadedFonts() {
  static std::array<LoadedFont, kFaceCount> fonts;
  return fonts;
}

// The subset prefix of an embedded font ("HPDFAA+", "HPDFAB+", ...), counted
// per document.
std::string nextTag(HPDF_Doc doc) {
  if (doc->ttfont_tag[0] == 0) {
    std::memcpy(doc->ttfont_tag, "HPDFAA", 6);
  } else {
    // Counts up like an odometer from the last letter: HPDFAA becomes HPDFAB, while HPDFAZ turns
    // its Z into A and carries to give HPDFBA. The counter is libharu's own field in the document,
    // so tags drawn from it here and by the library do not collide.
    for (int i = 5; i >= 0; --i) {
      doc->ttfont_tag[i] += 1;
      if (doc->ttfont_tag[i] <= 'Z') {
        break;
      }
      doc->ttfont_tag[i] = 'A';
    }
  }
  return std::string(reinterpret_cast<const char*>(doc->ttfont_tag), 6);
}

// A dictionary of the document's object table (referred to, not copied).
HPDF_Dict indirectDict(HPDF_Doc doc) {
  HPDF_Dict d = HPDF_Dict_New(doc->mmgr);
  if (d == nullptr || HPDF_Xref_Add(doc->xref, d) != HPDF_OK) {
    return nullptr;  // the table frees what it cannot take
  }
  return d;
}

// A compressed stream of the object table.
HPDF_Dict compressedStream(HPDF_Doc doc, std::string_view bytes) {
  HPDF_Dict d = HPDF_DictStream_New(doc->mmgr, doc->xref);
  if (d == nullptr || !SetDeflated(d, bytes)) {
    return nullptr;
  }
  return d;
}

// A subset's font program, compressed, and its size before.
struct SubsetProgram {
  std::string packed;
  // Size of the program before compression, kept because Finish has to state it as Length1 and the
  // raw bytes are gone by then.
  std::size_t size = 0;
};

// The last programs made, by font and glyphs drawn: a shop's documents draw
// the same glyphs again and again, and subsetting and compressing the font
// is most of what embedding a face costs. The bytes are the same as made
// anew.
base::Result<std::shared_ptr<const SubsetProgram>> subsetProgram(const TrueTypeFont& font,
                                                                 const std::vector<bool>& used) {
  struct Entry {
    // The address serves as the key, which holds because the fonts FontOf hands out stay in place
    // until the process ends.
    const TrueTypeFont* font;
    std::vector<bool> used;
    std::shared_ptr<const SubsetProgram> program;
  };
  static constexpr std::size_t kKept = 16;
  static std::mutex mu;
  static std::vector<Entry> kept;  // guarded by mu; the latest last
  {
    std::lock_guard lock(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->font == &font && it->used == used) {
        // Taken before the rotate, after which the iterator stands at another entry. Rotating
        // moves the hit to the back: with A, B, C kept and A found, the order becomes B, C, A, so
        // B is the next to go.
        auto program = it->program;
        std::rotate(it, it + 1, kept.end());
        return program;
      }
    }
  }
  // Subsetting and compressing run without the lock, so other threads are not held up. Two threads
  // that miss on the same key both make the program and both store it; a later search takes the
  // first match.
  auto made = std::make_shared<SubsetProgram>();
  const std::string raw = font.Subset(used);
  made->size = raw.size();
  auto packed = Deflate(raw);
  if (!packed) {
    return base::Fail(packed.error());
  }
  made->packed = std::move(*packed);
  std::lock_guard lock(mu);
  if (kept.size() == kKept) {
    // The front is the entry unused for longest. A document still using its program is unaffected,
    // since the shared_ptr it holds keeps the bytes alive.
    kept.erase(kept.begin());
  }
  kept.push_back({&font, used, made});
  return std::shared_ptr<const SubsetProgram>(std::move(made));
}

// Four digits match the two-byte codes declared by the codespace range in the map: glyph 36 is
// written as 0024.
std::string hex4(unsigned v) { return fmt::format("{:04X}", v & 0xFFFFU); }

// The map from the glyphs drawn back to their characters, so that readers
// can copy and search the text.
std::string toUnicodeCMap(const std::map<std::uint16_t, char32_t>& text) {
  std::string s =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  auto it = text.begin();
  while (it != text.end()) {
    // The count stands ahead of the entries in the output, so a block is gathered first and
    // written once its length is known. For 250 glyphs the blocks hold 100, 100 and 50; an empty
    // map gives no block at all.
    std::size_t n = 0;
    std::string block;
    for (; it != text.end() && n < 100; ++it, ++n) {  // at most 100 entries a block
      block += "<" + hex4(it->first) + "> <" + hex4(static_cast<unsigned>(it->second)) + ">\n";
    }
    s += std::to_string(n) + " beginbfchar\n" + block + "endbfchar\n";
  }
  s += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return s;
}

}  // namespace

base::Result<const TrueTypeFont*> FontOf(Face face) {
  LoadedFont& slot = loadedFonts()[static_cast<int>(face)];
  // A failed load also counts as done: the error stays in the slot and each later call for that
  // face returns it without trying again.
  std::call_once(slot.once, [&] {
    const FaceFile file = fileOf(face);
    auto bytes = assets::EmbeddedDataFile(file.path);
    if (!bytes) {
      slot.err = base::Wrapf(bytes.error(), "load font {}: {}", file.path);
      return;
    }
    auto font = TrueTypeFont::Parse(*bytes);
    if (!font) {
      slot.err = base::Wrapf(font.error(), "load font {}: {}", file.path);
      return;
    }
    slot.font = std::move(*font);
  });
  if (!slot.font) {
    return base::Fail(slot.err);
  }
  return slot.font.get();
}

base::Result<EmbeddedFace> EmbeddedFace::New(HPDF_Doc doc, Face face, const TrueTypeFont& font) {
  HPDF_Dict dict = indirectDict(doc);
  if (dict == nullptr) {
    return base::Fail(fmt::format("pdf: cannot add the font {}", fileOf(face).name));
  }
  EmbeddedFace out(dict, face, &font, nextTag(doc) + "+" + fileOf(face).name);
  // One flag for each glyph of the font; Use takes this size as the limit for valid glyph ids.
  out.used_.assign(font.NumGlyphs(), false);
  return out;
}

void EmbeddedFace::Use(std::uint16_t gid, char32_t cp) {
  // Ids past the font's last glyph are ignored. The first character drawn with a glyph wins: if
  // glyph 3 is used for U+0020 and later for U+00A0, copied text gives U+0020 for both.
  if (gid < used_.size() && !used_[gid]) {
    used_[gid] = true;
    text_.emplace(gid, cp);
  }
}

base::Status EmbeddedFace::Finish(HPDF_Doc doc) const {
  auto failed = [this] { return base::Fail(fmt::format("pdf: cannot write the font {}", name_)); };
  HPDF_MMgr mm = doc->mmgr;
  const TrueTypeFont::Metrics& m = font_->metrics();

  auto program = subsetProgram(*font_, used_);
  if (!program) {
    return failed();
  }
  // The cached bytes are already compressed, so they go in through SetCompressed; compressedStream
  // would compress them a second time.
  HPDF_Dict file = HPDF_DictStream_New(doc->mmgr, doc->xref);
  if (file == nullptr || !SetCompressed(file, (*program)->packed) ||
      HPDF_Dict_AddNumber(file, "Length1", static_cast<HPDF_INT32>((*program)->size)) != HPDF_OK) {
    return failed();
  }

  HPDF_Dict descriptor = indirectDict(doc);
  if (descriptor == nullptr) {
    return failed();
  }
  // Nonsymbolic (32), with fixed pitch (1), italic (64) and force bold
  // (262144) as the face is.
  int flags = 32;
  if (m.fixedPitch) {
    flags |= 1;
  }
  if (m.italicAngle != 0) {
    flags |= 64;
  }
  if (m.bold) {
    flags |= 262144;
  }
  HPDF_Array bbox = HPDF_Array_New(mm);
  if (bbox == nullptr) {
    return failed();
  }
  for (int v : m.bbox) {
    HPDF_Array_AddNumber(bbox, v);
  }
  if (HPDF_Dict_AddName(descriptor, "Type", "FontDescriptor") != HPDF_OK ||
      HPDF_Dict_AddName(descriptor, "FontName", name_.c_str()) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "Flags", flags) != HPDF_OK ||
      HPDF_Dict_Add(descriptor, "FontBBox", bbox) != HPDF_OK ||
      HPDF_Dict_AddReal(descriptor, "ItalicAngle", static_cast<HPDF_REAL>(m.italicAngle)) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "Ascent", m.ascent) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "Descent", m.descent) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "CapHeight", m.capHeight) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "XHeight", m.xHeight) != HPDF_OK ||
      HPDF_Dict_AddNumber(descriptor, "StemV", m.bold ? 120 : 80) != HPDF_OK ||
      HPDF_Dict_Add(descriptor, "FontFile2", file) != HPDF_OK) {
    return failed();
  }

  // Widths of the glyphs drawn, runs of consecutive ids together.
  HPDF_Array widths = HPDF_Array_New(mm);
  if (widths == nullptr) {
    return failed();
  }
  // The map is sorted by glyph id, so one pass finds the runs. Glyphs 3, 4, 5 and 9 give 3 [w3 w4
  // w5] 9 [w9]. The inner loop takes at least one glyph each time, so the outer loop moves on.
  for (auto it = text_.begin(); it != text_.end();) {
    const std::uint16_t first = it->first;
    HPDF_Array run = HPDF_Array_New(mm);
    if (run == nullptr) {
      return failed();
    }
    std::uint16_t next = first;
    for (; it != text_.end() && it->first == next; ++it, ++next) {
      HPDF_Array_AddNumber(run, font_->Advance(it->first));
    }
    HPDF_Array_AddNumber(widths, first);
    HPDF_Array_Add(widths, run);
  }

  HPDF_Dict cid = indirectDict(doc);
  HPDF_Dict system = HPDF_Dict_New(mm);
  if (cid == nullptr || system == nullptr || HPDF_Dict_Add(system, "Registry", HPDF_String_New(mm, "Adobe", nullptr)) != HPDF_OK ||
      HPDF_Dict_Add(system, "Ordering", HPDF_String_New(mm, "Identity", nullptr)) != HPDF_OK ||
      HPDF_Dict_AddNumber(system, "Supplement", 0) != HPDF_OK) {
    return failed();
  }
  // Codes, CIDs and glyph ids are one and the same number here, through Identity-H and the
  // Identity map. The subset program must therefore keep the font's own glyph numbering. DW, the
  // width of glyph 0, applies to ids that W does not list.
  if (HPDF_Dict_AddName(cid, "Type", "Font") != HPDF_OK || HPDF_Dict_AddName(cid, "Subtype", "CIDFontType2") != HPDF_OK ||
      HPDF_Dict_AddName(cid, "BaseFont", name_.c_str()) != HPDF_OK ||
      HPDF_Dict_Add(cid, "CIDSystemInfo", system) != HPDF_OK ||
      HPDF_Dict_Add(cid, "FontDescriptor", descriptor) != HPDF_OK ||
      HPDF_Dict_AddNumber(cid, "DW", font_->Advance(0)) != HPDF_OK || HPDF_Dict_Add(cid, "W", widths) != HPDF_OK ||
      HPDF_Dict_AddName(cid, "CIDToGIDMap", "Identity") != HPDF_OK) {
    return failed();
  }

  HPDF_Dict unicode = compressedStream(doc, toUnicodeCMap(text_));
  HPDF_Array descendants = HPDF_Array_New(mm);
  if (unicode == nullptr || descendants == nullptr || HPDF_Array_Add(descendants, cid) != HPDF_OK) {
    return failed();
  }
  // Filled in last, in the dictionary New put into the document, so whatever already refers to it
  // now reaches the complete font.
  if (HPDF_Dict_AddName(dict_, "Type", "Font") != HPDF_OK || HPDF_Dict_AddName(dict_, "Subtype", "Type0") != HPDF_OK ||
      HPDF_Dict_AddName(dict_, "BaseFont", name_.c_str()) != HPDF_OK ||
      HPDF_Dict_AddName(dict_, "Encoding", "Identity-H") != HPDF_OK ||
      HPDF_Dict_Add(dict_, "DescendantFonts", descendants) != HPDF_OK ||
      HPDF_Dict_Add(dict_, "ToUnicode", unicode) != HPDF_OK) {
    return failed();
  }
  return {};
}

}  // namespace spindrake::shoppdf::detail
