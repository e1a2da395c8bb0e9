#pragma once
// Small images made in the test, and the poppler tools run on written PDFs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shoppdf/document.h"

namespace spindrake::shoppdf::testing {

// A PNG of one colour; with `alpha` below 255 the left half is that
// transparent (colour type 6), else it is RGB (colour type 2). `dpi` > 0
// adds a resolution chunk.
std::string SolidPNG(int w, int h, Rgb colour, int alpha = 255, int dpi = 0);

// SolidPNG(w, h, colour) grown to exactly `size` bytes by a private chunk
// that decoders skip (size must leave room for the picture and the chunk).
std::string PaddedPNG(int w, int h, Rgb colour, std::size_t size);

// A baseline (or progressive) JPEG of one colour.
std::string SolidJPEG(int w, int h, Rgb colour, bool progressive = false);

// A valid 1 x 1 GIF.
std::string TinyGIF();

struct Run {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs a poppler tool ("pdfinfo", "pdftotext", ...) as `tool args file
// after`, capturing both outputs.
Run Poppler(const std::string& tool, const std::string& args, const std::filesystem::path& file,
            const std::string& after = "");

// The text of a written PDF (pdftotext -layout), of one page when page > 0;
// a complaint of the reader fails the test.
std::string Text(const std::filesystem::path& pdf, int page = 0);

// Each page's size in points, as pdfinfo reads it ("612 x 792").
std::vector<std::string> PageSizes(const std::filesystem::path& pdf);

// Words with their boxes in mm from the top-left corner (pdftotext -bbox).
struct Word {
  std::string text;
  double x0, y0, x1, y1;
};
std::vector<Word> Words(const std::filesystem::path& pdf, int page = 1);
// The first word of that text; a test failure when there is none.
const Word* Find(const std::vector<Word>& words, const std::string& text);

bool Near(Rgb a, Rgb b, int tolerance = 12);
std::string Show(Rgb c);

// A folder for files of one test, under the test's output folder.
std::filesystem::path OutputDir(const std::string& name);

// Writes `bytes` there as `name`.
std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& bytes);

// Page `page` (from 1) drawn at `dpi` as RGB pixels (pdftoppm).
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  Rgb At(double x_mm, double y_mm, int dpi) const;
};
Raster Rasterize(const std::filesystem::path& pdf, int page, int dpi);

}  // namespace spindrake::shoppdf::testing
