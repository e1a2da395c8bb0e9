/*
 * Decodes PNG and JPEG data held in memory completely, so that damage shows up as an error result
 * instead of ending the process. Each public function prepares a state struct, runs an Inner
 * function that arms setjmp before the decoding calls, and then moves the results out; the
 * struct's destructor releases the library's objects on success and failure alike. Picture size is
 * checked after the header and before pixel buffers are allocated. CheckJPEG and DecodeJPEG share
 * runJPEG and differ in whether pixels are kept and at what scale.
 */
#include "shoppdf/image_decode.h"

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spindrake::shoppdf::detail {

// Both C libraries report errors by longjmp. The jumps land in the *Inner
// functions below, whose frames hold no object with a destructor; everything
// that changes between setjmp and longjmp lives in a state struct reached
// through an unchanged pointer.

namespace {

// ---- PNG ----

struct PNGState {
  // A view, not a copy: the caller's bytes have to stay in place while the state is in use.
  std::string_view in;
  size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[200] = {};
  std::string raw;
  std::vector<png_bytep> rows;
  int width = 0;
  int height = 0;
  int channels = 0;
  double dpi_x = 0;
  double dpi_y = 0;

  ~PNGState() {
    if (png != nullptr) {
      png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
  }
};

// libpng requires that this handler does not return. The text is copied into the state first, cut
// to fit the buffer, and the jump then makes decodePNGInner return false.
void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PNGState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(png, 1);
}

// Warnings do not refuse a picture, unlike those of the JPEG decoder. An empty handler keeps
// libpng from printing them to stderr.
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
  // pos never exceeds the size, so the subtraction cannot wrap, whereas pos + n might. With 100
  // bytes and pos at 90, a request for 12 exceeds the 10 left and fails; png_error does not come
  // back.
  if (n > st->in.size() - st->pos) {
    png_error(png, "unexpected end of data");
  }
  std::memcpy(data, st->in.data() + st->pos, n);
  st->pos += n;
}

bool decodePNGInner(PNGState* st) {
  if (setjmp(png_jmpbuf(st->png))) {
    return false;
  }
  png_set_read_fn(st->png, st, pngRead);
  // Has to precede png_read_info, which applies the limits while reading the header.
  png_set_user_limits(st->png, kMaxImageSide, kMaxImageSide);
  png_read_info(st->png, st->info);
  const png_uint_32 w = png_get_image_width(st->png, st->info);
  const png_uint_32 h = png_get_image_height(st->png, st->info);
  // The side limits alone do not suffice: 12000 by 12000 passes them but makes 144,000,000 pixels.
  // The product is formed in long long.
  if (static_cast<long long>(w) * h > kMaxImagePixels) {
    png_error(st->png, "image has too many pixels");
  }
  png_set_expand(st->png);
  png_set_strip_16(st->png);
  png_set_interlace_handling(st->png);
  // Makes the info struct describe the rows after the conversions requested above. A palette
  // picture with transparency reports four channels from here on, not one.
  png_read_update_info(st->png, st->info);
  st->width = static_cast<int>(w);
  st->height = static_cast<int>(h);
  st->channels = png_get_channels(st->png, st->info);
  const size_t rowBytes = png_get_rowbytes(st->png, st->info);
  // Guarantees 8-bit rows without padding, the layout splitAlpha steps through.
  if (rowBytes != static_cast<size_t>(st->width) * st->channels) {
    png_error(st->png, "unexpected row layout");
  }
  st->raw.resize(rowBytes * h);
  st->rows.resize(h);
  // The row pointers lead into raw, which must not be resized from here until the picture is read.
  for (png_uint_32 y = 0; y < h; ++y) {
    st->rows[y] = reinterpret_cast<png_bytep>(st->raw.data()) + y * rowBytes;
  }
  png_read_image(st->png, st->rows.data());
  png_read_end(st->png, nullptr);
  png_uint_32 rx = 0;
  png_uint_32 ry = 0;
  int unit = 0;
  // The file counts pixels per metre: 3780 gives 3780 * 0.0254 = 96.012 dpi. With an unknown unit
  // the values are only a ratio, and the resolution stays 0.
  if (png_get_pHYs(st->png, st->info, &rx, &ry, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    st->dpi_x = rx * 0.0254;
    st->dpi_y = ry * 0.0254;
  }
  return true;
}

// Splits interleaved colour and alpha; the alpha plane is dropped when every
// pixel is opaque.
void splitAlpha(std::string raw, int pixels, int channels, RasterImage& out) {
  const bool hasAlpha = channels == 2 || channels == 4;
  out.channels = hasAlpha ? channels - 1 : channels;
  if (!hasAlpha) {
    out.pixels = std::move(raw);
    return;
  }
  out.pixels.resize(static_cast<size_t>(pixels) * out.channels);
  out.alpha.resize(pixels);
  bool opaque = true;
  for (int i = 0; i < pixels; ++i) {
    const char* px = raw.data() + static_cast<size_t>(i) * channels;
    std::memcpy(out.pixels.data() + static_cast<size_t>(i) * out.channels, px, out.channels);
    out.alpha[i] = px[out.channels];
    // The cast matters where char is signed: there the byte 0xFF reads as -1 and would never equal
    // 255.
    opaque = opaque && static_cast<unsigned char>(px[out.channels]) == 0xFF;
  }
  if (opaque) {
    out.alpha.clear();
  }
}

// ---- JPEG ----

struct JPEGError {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is one to this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// cinfo points at err inside the same object, so a state must not be moved or copied once set up;
// runJPEG hands it round by unique_ptr.
struct JPEGState {
  std::string_view in;
  jpeg_decompress_struct cinfo{};
  JPEGError err{};
  bool created = false;
  int scaleDenom = 1;  // 1, 2, 4 or 8: decode at that fraction of the size
  bool keep = false;   // keep the pixels, RGB or grey, in `pixels`
  std::vector<JSAMPLE> row;
  std::string pixels;
  int outWidth = 0;
  int outHeight = 0;
  int outChannels = 0;
  JPEGInfo info;

  ~JPEGState() {
    if (created) {
      jpeg_destroy_decompress(&cinfo);
    }
  }
};

void jpegErrorExit(j_common_ptr c) {
  auto* err = reinterpret_cast<JPEGError*>(c->err);
  (*c->err->format_message)(c, err->message);
  std::longjmp(err->jump, 1);
}

// Level -1 is a warning about damaged data (a premature end, stray bytes):
// the decoder would go on with grey, we refuse the image.
void jpegEmit(j_common_ptr c, int level) {
  if (level < 0) {
    jpegErrorExit(c);
  }
}

bool checkJPEGInner(JPEGState* st) {
  // Armed before jpeg_create_decompress, since that call can already report an error. Until it has
  // returned, created stays false and the destructor leaves cinfo alone.
  if (setjmp(st->err.jump)) {
    return false;
  }
  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, reinterpret_cast<const unsigned char*>(st->in.data()),
               static_cast<unsigned long>(st->in.size()));
  jpeg_read_header(&st->cinfo, TRUE);
  const long long w = st->cinfo.image_width;
  const long long h = st->cinfo.image_height;
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) {
    std::snprintf(st->err.message, sizeof st->err.message, "image has too many pixels");
    return false;
  }
  st->info.width = static_cast<int>(w);
  st->info.height = static_cast<int>(h);
  st->info.components = st->cinfo.num_components;
  if (st->cinfo.saw_JFIF_marker && st->cinfo.X_density > 0 && st->cinfo.Y_density > 0) {
    // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 becomes 118 * 2.54 = 299.72 dpi.
    // Other units give only a ratio, so the factor 0 leaves the resolution unstated.
    const double perInch = st->cinfo.density_unit == 1 ? 1.0 : st->cinfo.density_unit == 2 ? 2.54 : 0.0;
    st->info.dpi_x = st->cinfo.X_density * perInch;
    st->info.dpi_y = st->cinfo.Y_density * perInch;
  }
  // These settings belong between jpeg_read_header, which sets the defaults, and
  // jpeg_start_decompress, which acts on them. The first two trade a little accuracy for speed.
  st->cinfo.dct_method = JDCT_IFAST;
  st->cinfo.do_fancy_upsampling = FALSE;
  st->cinfo.scale_num = 1;
  st->cinfo.scale_denom = static_cast<unsigned>(st->scaleDenom);
  if (st->keep && st->cinfo.num_components == 3) {
    st->cinfo.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&st->cinfo);
  // Scaled sizes are rounded up, so a width of 1001 at a quarter gives 251. Buffers are therefore
  // sized from the output fields, while info keeps the full size.
  const size_t rowBytes = static_cast<size_t>(st->cinfo.output_width) * st->cinfo.output_components;
  st->row.resize(rowBytes);
  if (st->keep) {
    st->outWidth = static_cast<int>(st->cinfo.output_width);
    st->outHeight = static_cast<int>(st->cinfo.output_height);
    st->outChannels = st->cinfo.output_components;
    st->pixels.resize(rowBytes * st->cinfo.output_height);
  }
  // When pixels are not kept, each line overwrites this one row; otherwise the pointer is moved to
  // the line's place in pixels.
  JSAMPROW rowp = st->row.data();
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    if (st->keep) {
      rowp = reinterpret_cast<JSAMPROW>(st->pixels.data()) + rowBytes * st->cinfo.output_scanline;
    }
    jpeg_read_scanlines(&st->cinfo, &rowp, 1);
  }
  // Reads on to the end marker. If the data stops short, the library warns of a premature end, and
  // jpegEmit turns that into a failure.
  jpeg_finish_decompress(&st->cinfo);
  return true;
}

// Runs the checking decoder over `bytes`, keeping the pixels when asked.
base::Result<std::unique_ptr<JPEGState>> runJPEG(std::string_view bytes, bool keep, int scaleDenom) {
  auto st = std::make_unique<JPEGState>();
  st->in = bytes;
  st->keep = keep;
  st->scaleDenom = scaleDenom;
  // jpeg_std_error fills in the whole handler table, so our two handlers are set after it.
  st->cinfo.err = jpeg_std_error(&st->err.mgr);
  st->err.mgr.error_exit = jpegErrorExit;
  st->err.mgr.emit_message = jpegEmit;
  if (!checkJPEGInner(st.get())) {
    return base::Fail(fmt::format("jpeg: {}", st->err.message));
  }
  return st;
}

}  // namespace

base::Result<RasterImage> DecodePNG(std::string_view bytes) {
  PNGState st;
  st.in = bytes;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (st.png == nullptr) {
    return base::Fail("png: cannot start the decoder");
  }
  st.info = png_create_info_struct(st.png);
  if (st.info == nullptr) {
    return base::Fail("png: cannot start the decoder");
  }
  if (!decodePNGInner(&st)) {
    return base::Fail(fmt::format("png: {}", st.message));
  }
  RasterImage out;
  out.width = st.width;
  out.height = st.height;
  out.dpi_x = st.dpi_x;
  out.dpi_y = st.dpi_y;
  // The pixel count fits an int, as decodePNGInner has refused more than 24,000,000.
  splitAlpha(std::move(st.raw), st.width * st.height, st.channels, out);
  return out;
}

base::Result<JPEGInfo> CheckJPEG(std::string_view bytes) {
  auto st = runJPEG(bytes, false, 1);
  if (!st) {
    return base::Fail(st.error());
  }
  return (*st)->info;
}

base::Result<RasterImage> DecodeJPEG(std::string_view bytes, int scaleDenom) {
  auto st = runJPEG(bytes, true, scaleDenom);
  if (!st) {
    return base::Fail(st.error());
  }
  JPEGState& j = **st;
  if (j.outChannels != 1 && j.outChannels != 3) {
    return base::Fail(fmt::format("jpeg: {} colour components cannot be scaled", j.outChannels));
  }
  RasterImage out;
  out.width = j.outWidth;
  out.height = j.outHeight;
  out.channels = j.outChannels;
  out.pixels = std::move(j.pixels);
  // The resolution is the one the file states, not divided by scaleDenom: a 300 dpi picture
  // decoded at half size still reports 300.
  out.dpi_x = j.info.dpi_x;
  out.dpi_y = j.info.dpi_y;
  return out;
}

}  // namespace spindrake::shoppdf::detail
