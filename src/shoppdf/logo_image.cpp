/*
 * Turns the bytes of a shop logo into a picture sized for the documents. FitLogoImage picks PNG or
 * JPEG by signature, has the image decoded or checked, and returns the input when its size already
 * fits. Otherwise fittedSize works out the new size, shrink averages the pixels and encodePNG or
 * encodeJPEG writes them again. Both encoders drive C libraries that report errors by longjmp, so
 * each keeps its state in a writer struct owned by the outer function, while an inner function
 * holds the setjmp and the library calls.
 */
#include "shoppdf/logo_image.h"

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "shoppdf/image_decode.h"

namespace spindrake::shoppdf {

namespace {

using detail::RasterImage;

constexpr std::string_view kLogoPNGSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kLogoJPEGSignature("\xFF\xD8\xFF", 3);

// Averages each output pixel over the source pixels it covers; `plane` has
// `c` bytes a pixel, rows without padding.
std::string shrinkPlane(const std::string& plane, int w, int h, int c, int nw, int nh) {
  // Maps each source column to one output column: with w = 5 and nw = 2, columns 0 to 2 go to
  // output 0 and columns 3 and 4 to output 1, so the counts are 3 and 2. This needs nw <= w and nh
  // <= h; when enlarging, some output pixel would cover no source pixel and the division by n
  // below would be by zero.
  std::vector<int> columnOf(w);
  std::vector<std::uint32_t> columnCount(nw, 0);
  for (int x = 0; x < w; ++x) {
    columnOf[x] = static_cast<int>(static_cast<long long>(x) * nw / w);
    ++columnCount[columnOf[x]];
  }
  std::string out(static_cast<size_t>(nw) * nh * c, '\0');
  std::vector<std::uint64_t> sums(static_cast<size_t>(nw) * c);
  for (int oy = 0; oy < nh; ++oy) {
    // The row bands meet without gap or overlap: h = 5 and nh = 2 give rows 0 to 1 and 2 to 4. The
    // product is formed in long long because it could overflow an int.
    const int y0 = static_cast<int>(static_cast<long long>(oy) * h / nh);
    const int y1 = static_cast<int>(static_cast<long long>(oy + 1) * h / nh);
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const auto* row = reinterpret_cast<const unsigned char*>(plane.data()) + static_cast<size_t>(y) * w * c;
      for (int x = 0; x < w; ++x) {
        std::uint64_t* sum = &sums[static_cast<size_t>(columnOf[x]) * c];
        for (int k = 0; k < c; ++k) {
          sum[k] += row[static_cast<size_t>(x) * c + k];
        }
      }
    }
    for (int ox = 0; ox < nw; ++ox) {
      const std::uint64_t n = static_cast<std::uint64_t>(columnCount[ox]) * (y1 - y0);
      for (int k = 0; k < c; ++k) {
        const size_t i = static_cast<size_t>(ox) * c + k;
        // Adding n / 2 rounds to the nearest value instead of down: a sum of 11 over 4 pixels
        // gives 13 / 4 = 3.
        out[static_cast<size_t>(oy) * nw * c + i] = static_cast<char>((sums[i] + n / 2) / n);
      }
    }
  }
  return out;
}

RasterImage shrink(const RasterImage& in, int nw, int nh) {
  RasterImage out;
  out.width = nw;
  out.height = nh;
  out.channels = in.channels;
  out.pixels = shrinkPlane(in.pixels, in.width, in.height, in.channels, nw, nh);
  if (!in.alpha.empty()) {
    out.alpha = shrinkPlane(in.alpha, in.width, in.height, 1, nw, nh);
  }
  return out;
}

// ---- PNG out ----

struct PNGWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  char message[200] = {};
  const RasterImage* image = nullptr;
  std::string interleaved;  // colour and alpha together, when there is alpha
  // These point into image->pixels or `interleaved`, so neither may be resized once they are set.
  std::vector<png_bytep> rows;

  ~PNGWriter() {
    if (png != nullptr) {
      png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
  }
};

// libpng requires that its error handler does not return. The text is copied into the writer
// first, where encodePNG finds it after the jump.
void pngWriteError(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PNGWriter*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", msg);
  png_longjmp(png, 1);
}

// Takes the place of libpng's default handler, which would print to stderr.
void pngWriteWarning(png_structp, png_const_charp) {}

void pngWriteData(png_structp png, png_bytep data, size_t n) {
  static_cast<PNGWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}

void pngFlush(png_structp) {}

// No object with a destructor lives in this frame (longjmp lands here).
bool encodePNGInner(PNGWriter* w) {
  if (setjmp(png_jmpbuf(w->png))) {
    return false;
  }
  const RasterImage& im = *w->image;
  const bool alpha = !im.alpha.empty();
  const int type = im.channels == 1 ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                                    : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  png_set_write_fn(w->png, w, pngWriteData, pngFlush);
  png_set_IHDR(w->png, w->info, static_cast<png_uint_32>(im.width), static_cast<png_uint_32>(im.height), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  png_write_image(w->png, w->rows.data());
  png_write_end(w->png, nullptr);
  return true;
}

base::Result<std::string> encodePNG(const RasterImage& im) {
  PNGWriter w;
  w.image = &im;
  const int c = im.channels + (im.alpha.empty() ? 0 : 1);
  const std::string* data = &im.pixels;
  if (!im.alpha.empty()) {
    const size_t pixels = static_cast<size_t>(im.width) * im.height;
    w.interleaved.resize(pixels * c);
    // The planes are separate in RasterImage, but PNG wants alpha beside the colour: for RGB, c is
    // 4, so pixel 2 has its colour in bytes 8 to 10 and its alpha in byte 11.
    for (size_t i = 0; i < pixels; ++i) {
      std::memcpy(&w.interleaved[i * c], &im.pixels[i * im.channels], im.channels);
      w.interleaved[i * c + im.channels] = im.alpha[i];
    }
    data = &w.interleaved;
  }
  w.rows.resize(im.height);
  for (int y = 0; y < im.height; ++y) {
    w.rows[y] = reinterpret_cast<png_bytep>(const_cast<char*>(data->data())) + static_cast<size_t>(y) * im.width * c;
  }
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, pngWriteError, pngWriteWarning);
  if (w.png == nullptr || (w.info = png_create_info_struct(w.png)) == nullptr) {
    return base::Fail("png: cannot start the encoder");
  }
  if (!encodePNGInner(&w)) {
    return base::Fail(fmt::format("png: {}", w.message));
  }
  return std::move(w.out);
}

// ---- JPEG out ----

struct JPEGWriteError {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is one to this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct JPEGWriter {
  jpeg_compress_struct cinfo{};
  JPEGWriteError err{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const RasterImage* image = nullptr;

  ~JPEGWriter() {
    if (created) {
      jpeg_destroy_compress(&cinfo);
    }
    // jpeg_mem_dest allocates this with malloc and leaves it to the caller to free.
    std::free(buffer);
  }
};

// Replaces the library's default handler, which would end the whole process.
void jpegWriteErrorExit(j_common_ptr c) {
  auto* err = reinterpret_cast<JPEGWriteError*>(c->err);
  (*c->err->format_message)(c, err->message);
  std::longjmp(err->jump, 1);
}

// No object with a destructor lives in this frame (longjmp lands here).
bool encodeJPEGInner(JPEGWriter* w) {
  if (setjmp(w->err.jump)) {
    return false;
  }
  const RasterImage& im = *w->image;
  // cinfo.err must be set by now, because this call can itself fail through it. `created` turns
  // true only afterwards, so the destructor leaves a struct alone whose setup failed.
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  jpeg_mem_dest(&w->cinfo, &w->buffer, &w->size);
  w->cinfo.image_width = static_cast<JDIMENSION>(im.width);
  w->cinfo.image_height = static_cast<JDIMENSION>(im.height);
  w->cinfo.input_components = im.channels;
  w->cinfo.in_color_space = im.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that comes first; the quality comes after, since
  // this call would overwrite it.
  jpeg_set_defaults(&w->cinfo);
  jpeg_set_quality(&w->cinfo, 90, TRUE);
  jpeg_start_compress(&w->cinfo, TRUE);
  const size_t rowBytes = static_cast<size_t>(im.width) * im.channels;
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(im.pixels.data())) + rowBytes * w->cinfo.next_scanline;
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  return true;
}

base::Result<std::string> encodeJPEG(const RasterImage& im) {
  auto w = std::make_unique<JPEGWriter>();
  w->image = &im;
  w->cinfo.err = jpeg_std_error(&w->err.mgr);
  w->err.mgr.error_exit = jpegWriteErrorExit;
  if (!encodeJPEGInner(w.get())) {
    return base::Fail(fmt::format("jpeg: {}", w->err.message));
  }
  return std::string(reinterpret_cast<const char*>(w->buffer), w->size);
}

// The size that fits the largest logo box, proportions kept.
std::pair<int, int> fittedSize(int w, int h) {
  // The smaller ratio wins, so both sides fit: 1700 x 1000 gives min(0.5, 0.472) and becomes 802 x
  // 472. The floor of 1 matters for thin pictures: 10000 x 5 would otherwise round to a height of
  // 0.
  const double s = std::min(static_cast<double>(kLogoMaxWidthPx) / w, static_cast<double>(kLogoMaxHeightPx) / h);
  return {std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s)))};
}

bool tooLarge(int w, int h) { return w > kLogoMaxWidthPx || h > kLogoMaxHeightPx; }

}  // namespace

base::Result<FittedLogo> FitLogoImage(std::string_view bytes) {
  if (bytes.starts_with(kLogoPNGSignature)) {
    // Small images are decoded too, so that damaged data is refused before the input is handed
    // back.
    auto image = detail::DecodePNG(bytes);
    if (!image) {
      return base::Fail(image.error());
    }
    if (!tooLarge(image->width, image->height)) {
      return FittedLogo{std::string(bytes), false};
    }
    const auto [nw, nh] = fittedSize(image->width, image->height);
    auto encoded = encodePNG(shrink(*image, nw, nh));
    if (!encoded) {
      return base::Fail(encoded.error());
    }
    return FittedLogo{std::move(*encoded), true};
  }
  if (bytes.starts_with(kLogoJPEGSignature)) {
    auto info = detail::CheckJPEG(bytes);
    if (!info) {
      return base::Fail(info.error());
    }
    // CMYK pictures are embedded as they are: the decoder gives no RGB for them.
    if (!tooLarge(info->width, info->height) || (info->components != 1 && info->components != 3)) {
      return FittedLogo{std::string(bytes), false};
    }
    const auto [nw, nh] = fittedSize(info->width, info->height);
    // The decoder's own reduction first, as far as it stays above the size.
    int denom = 8;
    // Halves the divisor until the reduced picture, its sides rounded up, is no smaller than the
    // target. For 3400 x 2000 the target is 802 x 472: 8 gives 425 x 250, which is too small, and
    // 4 gives 850 x 500, so shrink has only the last step to do.
    while (denom > 1 && ((info->width + denom - 1) / denom < nw || (info->height + denom - 1) / denom < nh)) {
      denom /= 2;
    }
    auto image = detail::DecodeJPEG(bytes, denom);
    if (!image) {
      return base::Fail(image.error());
    }
    // The min upholds shrink's condition that the output is no larger than its source, whatever
    // size the decoder returned.
    auto encoded = encodeJPEG(shrink(*image, std::min(nw, image->width), std::min(nh, image->height)));
    if (!encoded) {
      return base::Fail(encoded.error());
    }
    return FittedLogo{std::move(*encoded), true};
  }
  return base::Fail("not a PNG or JPEG image");
}

}  // namespace spindrake::shoppdf
