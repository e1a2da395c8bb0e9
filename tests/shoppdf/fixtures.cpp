/*
 * Builds small PNG, JPEG and GIF images in memory and inspects PDF files by running the poppler
 * command-line tools on them. The image makers return encoded bytes as a string. On the reading
 * side, Poppler runs a tool through the shell and hands back its exit code and both outputs, which
 * Text, PageSizes and Words check and parse, while Rasterize starts pdftoppm itself and loads the
 * picture it leaves on disk. A test can take a folder from OutputDir, store a PDF with WriteFile
 * and pass the returned path to these readers.
 */
#include "fixtures.h"

#include <zlib.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <regex>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace spindrake::shoppdf::testing {

namespace fs = std::filesystem;

// Dividing points by this gives millimetres: 72 pt / 2.8346 = 25.4 mm.
constexpr double kPtPerMM = 72.0 / 25.4;

namespace {

// Appends the most significant byte first, as PNG stores its integers: 300 becomes 00 00 01 2C.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// The length counts only the data, but the CRC covers the type and the data, so both are joined in
// one body first. The type must have four characters. Length, type and CRC make a chunk 12 bytes
// longer than its data.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

}  // namespace

std::string SolidPNG(int w, int h, Rgb colour, int alpha, int dpi) {
  const bool withAlpha = alpha < 255;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < w; ++x) {
      raw.push_back(static_cast<char>(colour.r));
      raw.push_back(static_cast<char>(colour.g));
      raw.push_back(static_cast<char>(colour.b));
      if (withAlpha) {
        // Integer division puts the middle column of an odd width in the opaque half: for a width
        // of 7, columns 0 to 2 get alpha and 3 to 6 get 255.
        raw.push_back(static_cast<char>(x < w / 2 ? alpha : 255));
      }
    }
  }
  // compressBound is the worst case for this input, so compress has room enough. packedSize goes
  // in as the capacity and comes back as the length really used, to which the string is then cut.
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf packedSize = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // Bit depth 8, the colour type, then compression, filter and interlace methods 0. With the two
  // sizes this gives the 13 bytes an IHDR must have.
  ihdr += std::string{8, static_cast<char>(withAlpha ? 6 : 2), 0, 0, 0};
  chunk(png, "IHDR", ihdr);
  if (dpi > 0) {
    std::string phys;
    // PNG stores the resolution in pixels per metre, and adding 0.5 rounds to the nearest: 300 dpi
    // gives 11811.02, stored as 11811.
    const auto perMetre = static_cast<uint32_t>(dpi / 0.0254 + 0.5);
    put32(phys, perMetre);
    put32(phys, perMetre);
    // Unit 1 means the metre; 0 would state only the pixel's aspect ratio. The chunk has to stand
    // before IDAT.
    phys.push_back(1);
    chunk(png, "pHYs", phys);
  }
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

std::string PaddedPNG(int w, int h, Rgb colour, std::size_t size) {
  std::string png = SolidPNG(w, h, colour);
  // An empty chunk is 12 bytes: length, type and CRC. IEND must stay last, so it is taken off here
  // and put back after the padding.
  const std::string end = png.substr(png.size() - 12);  // the IEND chunk
  png.resize(png.size() - 12);
  EXPECT_GE(size, png.size() + 24);
  // The 24 bytes are the frame of this chunk and the IEND to come. With 88 bytes of picture and a
  // size of 200, 88 bytes of filler give 88 + (12 + 88) + 12 = 200. The lower-case first letter of
  // the type marks the chunk as one a decoder may ignore.
  chunk(png, "spAd", std::string(size - png.size() - 24, 'x'));
  return png + end;
}

std::string SolidJPEG(int w, int h, Rgb colour, bool progressive) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the memory itself and leaves it to the
  // caller to free.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before; quality and progression
  // come after, since this call would reset them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) {
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  // All rows are alike, so one buffer serves for every scanline.
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; ++x) {
    row[x * 3] = static_cast<JSAMPLE>(colour.r);
    row[x * 3 + 1] = static_cast<JSAMPLE>(colour.g);
    row[x * 3 + 2] = static_cast<JSAMPLE>(colour.b);
  }
  JSAMPROW rowp = row.data();
  while (cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, &rowp, 1);
  }
  // Finishing writes out the rest of the data and sets the final buf and size, so neither may be
  // read before.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

std::string TinyGIF() {
  static const unsigned char kGIF[] = {
      'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0,
      0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B,
  };
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(kGIF), sizeof kGIF);
}

Run Poppler(const std::string& tool, const std::string& args, const fs::path& file, const std::string& after) {
  Run run;
  const fs::path errFile = file.string() + "." + tool + ".stderr";
  // args and after reach the shell unquoted, so they can hold several options; the two paths are
  // quoted against spaces. popen returns only standard output, so the error output takes the way
  // over a file.
  const std::string cmd = tool + " " + args + " '" + file.string() + "' " + after + " 2>'" + errFile.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return run;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    run.out.append(buf, n);
  }
  const int status = pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1, the same value as when popen
  // fails.
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (auto err = base::ReadFile(errFile)) {
    run.err = *err;
  }
  fs::remove(errFile);
  // 127 is the shell's own status for a command it cannot find.
  if (run.exit == 127) {
    ADD_FAILURE() << tool << " is not installed (scripts/setup installs poppler-utils)";
  }
  return run;
}

std::string Text(const fs::path& pdf, int page) {
  // Page 3 gives "-f 3 -l 3 "; page 0 gives no range and so the whole document.
  const std::string range = page > 0 ? fmt::format("-f {} -l {} ", page, page) : "";
  auto run = Poppler("pdftotext", range + "-layout", pdf, "-");
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "") << "the reader complained";
  return run.out;
}

std::vector<std::string> PageSizes(const fs::path& pdf) {
  // The page range makes pdfinfo print a size line for each page instead of one for the first.
  // Past 1000 pages the count check below would fail.
  auto run = Poppler("pdfinfo", "-f 1 -l 1000", pdf);
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "") << "the reader complained";
  std::vector<std::string> out;
  static const std::regex re(R"re(Page +(\d+) size: +([\d.]+ x [\d.]+) pts)re");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), re), end; it != end; ++it) {
    out.push_back((*it)[2].str());
  }
  static const std::regex pages(R"re(Pages: +(\d+))re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(run.out, m, pages));
  // Compares the size lines found with the page count pdfinfo states, so a line the pattern misses
  // does not go unnoticed.
  EXPECT_EQ(m[1].str(), std::to_string(out.size()));
  return out;
}

std::vector<Word> Words(const fs::path& pdf, int page) {
  auto run = Poppler("pdftotext", fmt::format("-f {} -l {} -bbox", page, page), pdf, "-");
  EXPECT_EQ(run.exit, 0) << run.err;
  std::vector<Word> out;
  // The text is taken as it stands in the markup, with entities such as &amp; not decoded.
  static const std::regex re(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), re), end; it != end; ++it) {
    const auto& m = *it;
    out.push_back({m[5].str(), std::stod(m[1].str()) / kPtPerMM, std::stod(m[2].str()) / kPtPerMM,
                   std::stod(m[3].str()) / kPtPerMM, std::stod(m[4].str()) / kPtPerMM});
  }
  return out;
}

// The result points into the given vector, so it holds only while that vector lives unchanged.
// Callers must be ready for null, as the recorded failure does not stop the test.
const Word* Find(const std::vector<Word>& words, const std::string& text) {
  for (const Word& w : words) {
    if (w.text == text) {
      return &w;
    }
  }
  ADD_FAILURE() << "no word " << text;
  return nullptr;
}

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Show(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

fs::path OutputDir(const std::string& name) {
  const char* env = std::getenv("SPINDRAKE_TEST_OUTPUT");
  // A variable set to nothing counts as unset.
  const fs::path dir = fs::path(env != nullptr && *env != '\0' ? env : SHOPPDF_TEST_OUTPUT) / name;
  static std::set<fs::path> fresh;  // emptied once per run, so no page of an earlier run stays
  if (fresh.insert(dir).second) {
    fs::remove_all(dir);
  }
  fs::create_directories(dir);
  return dir;
}

fs::path WriteFile(const fs::path& dir, const std::string& name, const std::string& bytes) {
  const fs::path p = dir / name;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // tool opens the path.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

Raster Rasterize(const fs::path& pdf, int page, int dpi) {
  Raster r;
  // With -singlefile the tool adds just ".ppm" to this prefix and no page number, so the name to
  // read back is known.
  const fs::path prefix = pdf.string() + ".p" + std::to_string(page);
  const std::string args = "-r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                           std::to_string(page) + " -singlefile";
  const std::string cmd = "pdftoppm " + args + " '" + pdf.string() + "' '" + prefix.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "pdftoppm failed: " << cmd;
    return r;
  }
  auto bytes = base::ReadFile(prefix.string() + ".ppm");
  fs::remove(prefix.string() + ".ppm");
  if (!bytes) {
    ADD_FAILURE() << "no raster of page " << page;
    return r;
  }
  std::istringstream in(*bytes);
  std::string magic;
  int maxval = 0;
  in >> magic >> r.width >> r.height >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more could swallow
  // pixels whose value happens to be that of a space or newline.
  in.get();
  if (magic != "P6" || maxval != 255) {
    ADD_FAILURE() << "unexpected raster format " << magic;
    return r;
  }
  const size_t at = static_cast<size_t>(in.tellg());
  r.rgb.assign(bytes->begin() + static_cast<std::ptrdiff_t>(at), bytes->end());
  if (r.rgb.size() < static_cast<size_t>(r.width) * r.height * 3) {
    ADD_FAILURE() << "short raster";
    // An empty size makes At answer every position as outside, so it does not index the missing
    // bytes.
    r.width = r.height = 0;
  }
  return r;
}

// dpi must be the one given to Rasterize. At 100 dpi, 30 mm is 118.11 and so pixel 118. A pixel
// outside the picture gives -1 in each channel, which no real pixel has.
Rgb Raster::At(double x_mm, double y_mm, int dpi) const {
  const int px = static_cast<int>(x_mm / 25.4 * dpi);
  const int py = static_cast<int>(y_mm / 25.4 * dpi);
  if (px < 0 || py < 0 || px >= width || py >= height) {
    return Rgb{-1, -1, -1};
  }
  const size_t i = (static_cast<size_t>(py) * width + px) * 3;
  return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

}  // namespace spindrake::shoppdf::testing
