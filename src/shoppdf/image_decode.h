#pragma once
// Full checks of PNG and JPEG data before it reaches the PDF library, whose
// own PNG reader aborts the process on damaged data and whose JPEG reader
// embeds whatever follows a frame header.
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::shoppdf::detail {

// Larger pictures are refused: a logo's file is small, but a few megabytes of
// PNG can inflate to gigabytes of pixels.
inline constexpr int kMaxImageSide = 12000;
inline constexpr long long kMaxImagePixels = 24'000'000;

// 8-bit pixels, rows top to bottom without padding.
struct RasterImage {
  int width = 0;
  int height = 0;
  int channels = 0;    // 1 (grey) or 3 (RGB)
  std::string pixels;  // width * height * channels bytes
  std::string alpha;   // width * height bytes; empty when fully opaque
  double dpi_x = 0;    // 0 when the file states no resolution
  double dpi_y = 0;
};

// Decodes the whole PNG (palette, low depths and transparency expanded,
// 16-bit reduced to 8, interlacing undone). Damaged or truncated data, or a
// missing end chunk, is an error.
base::Result<RasterImage> DecodePNG(std::string_view bytes);

struct JPEGInfo {
  int width = 0;
  int height = 0;
  int components = 0;
  double dpi_x = 0;  // 0 when the file states no resolution
  double dpi_y = 0;
};

// Decodes the whole JPEG and discards the pixels. Any damage the decoder
// notices, even one it would paper over with grey, is an error.
base::Result<JPEGInfo> CheckJPEG(std::string_view bytes);

// Decodes the whole JPEG, checked as CheckJPEG does, into grey or RGB pixels
// at 1/scaleDenom of its size (1, 2, 4 or 8). Other colour spaces (CMYK)
// are an error.
base::Result<RasterImage> DecodeJPEG(std::string_view bytes, int scaleDenom);

}  // namespace spindrake::shoppdf::detail
