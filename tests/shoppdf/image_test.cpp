/*
 * Checks how image headers are read and how PNG and JPEG pictures get into a Document. The header
 * test works on bytes alone, while the others register a picture, draw it if it was accepted and
 * ask for the PDF with Output. One test also renders the written page and compares its pixels. The
 * table tests use a new Document for each case, because a refused picture leaves an error that
 * makes Output fail.
 */
#include <cstdint>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "shoppdf/document.h"
#include "shoppdf/image_header.h"

namespace spindrake::shoppdf {
namespace {

using ::testing::HasSubstr;
using testing::SolidJPEG;
using testing::SolidPNG;

TEST(DecodeImageConfig, TellsFormatAndSizeFromTheHeader) {
  std::string badCRC = SolidPNG(4, 3, {1, 2, 3});
  // The signature takes 8 bytes, the length and type of IHDR 8 more and its data 13, so byte 29 is
  // the first of the header's CRC. The sizes stay right and only the checksum is wrong.
  badCRC[29] ^= 0x01;
  std::string zeroWide = testing::TinyGIF();
  // The width follows the six signature bytes, low byte first, so clearing byte 6 turns 1 into 0.
  zeroWide[6] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    std::string format;  // empty: an error containing `error`
    int w, h;
    std::string error;
  } cases[] = {
      {"png", SolidPNG(40, 10, {9, 9, 9}), "png", 40, 10, ""},
      {"png with alpha", SolidPNG(7, 5, {9, 9, 9}, 0), "png", 7, 5, ""},
      {"baseline jpeg", SolidJPEG(33, 17, {9, 9, 9}), "jpeg", 33, 17, ""},
      {"progressive jpeg", SolidJPEG(20, 30, {9, 9, 9}, true), "jpeg", 20, 30, ""},
      {"gif", testing::TinyGIF(), "gif", 1, 1, ""},
      {"empty", "", "", 0, 0, "unknown format"},
      {"text", "not an image at all", "", 0, 0, "unknown format"},
      {"png signature only", SolidPNG(4, 3, {1, 2, 3}).substr(0, 8), "", 0, 0, "png: truncated"},
      {"png header checksum", badCRC, "", 0, 0, "checksum"},
      {"jpeg start only", SolidJPEG(8, 8, {0, 0, 0}).substr(0, 2), "", 0, 0, "jpeg: truncated"},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "", 0, 0, "no frame header"},
      {"gif without size", "GIF89a", "", 0, 0, "gif: truncated"},
      {"gif of width 0", zeroWide, "", 0, 0, "bad image size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeImageConfig(c.bytes);
    if (c.format.empty()) {
      // An assertion, not an expectation, because error() below needs a result that failed.
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
  }
}

TEST(Images, SoundPicturesRegisterWithTheirNaturalSize) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageType type;
    int pw, ph;
    // Pixels / dpi * 25.4, with 72 dpi where the file names none: 144 pixels give 50.8 mm, and 300
    // pixels at 300 dpi give 25.4 mm.
    double w, h;  // mm
  } cases[] = {
      {"png at 72 dpi", SolidPNG(72, 36, {0, 0, 0}), ImageType::PNG, 72, 36, 25.4, 12.7},
      {"png at 300 dpi", SolidPNG(300, 150, {0, 0, 0}, 255, 300), ImageType::PNG, 300, 150, 25.4, 12.7},
      {"png with alpha", SolidPNG(36, 36, {0, 0, 0}, 0), ImageType::PNG, 36, 36, 12.7, 12.7},
      {"jpeg", SolidJPEG(144, 72, {0, 0, 0}), ImageType::JPEG, 144, 72, 50.8, 25.4},
      {"progressive jpeg", SolidJPEG(20, 40, {0, 0, 0}, true), ImageType::JPEG, 20, 40, 20 / 72.0 * 25.4,
       40 / 72.0 * 25.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    doc.AddPage();
    ASSERT_TRUE(doc.RegisterImage("pic", c.bytes, c.type)) << doc.Err().message();
    auto info = doc.GetImageInfo("pic");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pixel_width, c.pw);
    EXPECT_EQ(info->pixel_height, c.ph);
    // The margin takes up rounding, such as that of a PNG's resolution to whole pixels per metre.
    EXPECT_NEAR(info->width, c.w, 0.05);
    EXPECT_NEAR(info->height, c.h, 0.05);
    doc.Image("pic", 10, 10, 0, 0);
    auto pdf = doc.Output();
    ASSERT_TRUE(pdf) << pdf.error().message();
  }
}

// The logo as the reader sees it: transparency over white, a JPEG's colour,
// and a second registration of a name keeping the first picture.
TEST(Images, DrawnPicturesShowTheirPixels) {
  Document doc;
  doc.AddPage();
  ASSERT_TRUE(doc.RegisterImage("half", SolidPNG(40, 20, {22, 163, 74}, 0), ImageType::PNG));
  ASSERT_TRUE(doc.RegisterImage("jpeg", SolidJPEG(40, 20, {0, 90, 200}), ImageType::JPEG));
  // Registering a known name again succeeds even with other data and another type. Were the red
  // square to replace the picture, the colour check on the JPEG below would fail.
  EXPECT_TRUE(doc.RegisterImage("jpeg", SolidPNG(4, 4, {255, 0, 0}), ImageType::PNG));
  doc.Image("half", 20, 20, 40, 20);
  // Height 0 is worked out from the picture's shape: 40 x 20 pixels at 40 mm wide are 20 mm high,
  // from y = 60 to 80. The check at y = 82 therefore has to find white paper.
  doc.Image("jpeg", 20, 60, 40, 0);
  auto pdf = doc.Output();
  ASSERT_TRUE(pdf) << pdf.error().message();
  const auto path = testing::WriteFile(testing::OutputDir("images"), "drawn.pdf", *pdf);
  // Soft masks came with PDF 1.4, so the transparent picture must raise the document to that
  // version.
  EXPECT_THAT(testing::Poppler("pdfinfo", "", path).out, HasSubstr("PDF version:     1.4")) << "for the soft mask";
  const auto r = testing::Rasterize(path, 1, 100);
  // The tolerance leaves room for JPEG loss and for the colour conversion in rendering.
  auto near = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) < 14 && std::abs(a.g - b.g) < 14 && std::abs(a.b - b.b) < 14; };
  // The picture spans x = 20 to 60 mm and its halves meet at 40, so 30 and 50 lie in the middle of
  // each, well away from blended edges.
  EXPECT_TRUE(near(r.At(30, 30, 100), {255, 255, 255})) << "the transparent half";
  EXPECT_TRUE(near(r.At(50, 30, 100), {22, 163, 74})) << "the opaque half";
  EXPECT_TRUE(near(r.At(40, 70, 100), {0, 90, 200})) << "the JPEG, 40 x 20";
  EXPECT_TRUE(near(r.At(40, 82, 100), {255, 255, 255})) << "below it";
}

TEST(Images, UnsoundPicturesAreRefusedWithTheReason) {
  const std::string png = SolidPNG(30, 20, {200, 10, 10});
  const std::string jpeg = SolidJPEG(64, 64, {200, 10, 10});
  std::string badData = png;
  // The last 12 bytes are IEND and the 4 before them the CRC of IDAT, so a byte 20 from the end
  // still belongs to the IDAT data, which then no longer matches its CRC.
  badData[png.size() - 20] ^= 0x5A;  // inside the compressed pixels
  // The image data cut short, then the end marker: the header is sound.
  const size_t scan = jpeg.find("\xFF\xDA");
  // Must stop the test here, since the cut below is computed from this position.
  ASSERT_NE(scan, std::string::npos);
  // The scan header of a three-component JPEG takes 14 bytes with its marker, so 16 leave two
  // bytes of coded pixels before the end marker.
  const std::string badJPEGScan = jpeg.substr(0, scan + 16) + "\xFF\xD9";
  struct Case {
    const char* name;
    std::string bytes;
    ImageType type;
    // A part of the expected message; some cases give only the format's prefix and so do not
    // depend on the wording after it.
    std::string error;
  } cases[] = {
      {"truncated png", png.substr(0, png.size() - 30), ImageType::PNG, "image \"logo\": png:"},
      {"png without end chunk", png.substr(0, png.size() - 12), ImageType::PNG, "png:"},
      {"damaged png pixels", badData, ImageType::PNG, "png:"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), ImageType::JPEG, "image \"logo\": jpeg:"},
      {"damaged jpeg data", badJPEGScan, ImageType::JPEG, "jpeg:"},
      {"gif", testing::TinyGIF(), ImageType::PNG, "GIF images cannot be embedded; use a PNG or JPEG image"},
      {"png said to be jpeg", png, ImageType::JPEG, "the data is PNG, not JPEG"},
      {"empty", "", ImageType::PNG, "unknown format"},
      {"too many pixels", SolidPNG(13000, 1, {0, 0, 0}), ImageType::PNG, "png:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    doc.AddPage();
    EXPECT_FALSE(doc.RegisterImage("logo", c.bytes, c.type));
    // A refused picture must not stay behind under its name.
    EXPECT_FALSE(doc.GetImageInfo("logo"));
    auto out = doc.Output();
    ASSERT_FALSE(out) << "the recorded error fails the document";
    EXPECT_THAT(out.error().message(), HasSubstr(c.error));
  }
}

// Every cut of a picture, and random damage to it, gives an error or a
// readable document, never a crash: the PDF library's own PNG reader
// aborts the process on such data.
TEST(Images, DamagedDataNeverCrashes) {
  // The order matters: the random rounds below take the first two as PNG and the last two as JPEG
  // by index.
  const std::string sources[] = {
      SolidPNG(24, 12, {10, 120, 230}),
      SolidPNG(16, 16, {10, 120, 230}, 40),
      SolidJPEG(24, 24, {230, 120, 10}),
      SolidJPEG(24, 24, {230, 120, 10}, true),
  };
  auto tryOne = [](const std::string& bytes, ImageType type) {
    Document doc;
    doc.AddPage();
    const bool ok = doc.RegisterImage("x", bytes, type);
    if (ok) {
      doc.Image("x", 10, 10, 20, 0);
    }
    auto out = doc.Output();
    // Output must succeed exactly when registration did. An accepted picture that breaks the
    // document later is as much a failure as a refused one that leaves no error.
    EXPECT_EQ(ok, bool(out));
    return ok;
  };
  for (const std::string& src : sources) {
    // Taken from the whole source, because a short cut may have lost the signature.
    const ImageType type = src.starts_with("\x89PNG") ? ImageType::PNG : ImageType::JPEG;
    // Runs from the empty string to one byte short of the whole, so each cut lacks something and
    // must be refused.
    for (size_t n = 0; n < src.size(); ++n) {
      EXPECT_FALSE(tryOne(src.substr(0, n), type)) << "cut at " << n << " of " << src.size();
    }
  }
  // The fixed seed repeats the same random numbers in each run, so a failure can be reproduced.
  std::mt19937 rng(68);
  int accepted = 0;
  // The sources take turns, which gives each 150 of the 600 rounds.
  for (int round = 0; round < 600; ++round) {
    const std::string& src = sources[round % 4];
    std::string bytes = src;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          // erase stops at the end of the string, so a count reaching past it is fine: with 3
          // bytes left, 8 removes 3.
          bytes.erase(at, 1 + rng() % 8);
          break;
        default:
          bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
          break;
      }
      // The next edit takes a remainder by the size, which must not be 0.
      if (bytes.empty()) {
        bytes = "x";
      }
    }
    accepted += tryOne(bytes, round % 4 < 2 ? ImageType::PNG : ImageType::JPEG);
  }
  // Some damage is harmless, such as a byte overwritten with its own value, so the limit is half
  // the rounds and not zero.
  EXPECT_LT(accepted, 300) << "most damage is noticed";
}

}  // namespace
}  // namespace spindrake::shoppdf
