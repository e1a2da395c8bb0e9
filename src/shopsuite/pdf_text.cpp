/*
 * Prepares text, numbers and logos for the shop PDFs. Text is first reduced to a small set of
 * characters, then may be shortened by character count or by measured width, in whole characters
 * so that no UTF-8 sequence is split. The number helpers turn odd input into a printable default
 * instead of failing. A logo is identified by its header, registered with the document and scaled
 * into its box, and one that cannot be used gives a width of 0.
 */
#include "shopsuite/pdf_text.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/text_space.h"
#include "base/utf8.h"
#include "shoppdf/image_header.h"

namespace spindrake::shopsuite {

namespace {

// The characters of `text` (invalid bytes count one each).
std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    i += base::DecodeRune(text.substr(i)).second;
  }
  return n;
}

// The bytes of the first n characters.
std::string_view firstRunes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < text.size(); --n) {
    i += base::DecodeRune(text.substr(i)).second;
  }
  return text.substr(0, i);
}

}  // namespace

std::string SanitizePDFText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [r, width] = base::DecodeRune(text.substr(i));
    // Width 1 marks a byte that does not decode. A U+FFFD really present in the text is three
    // bytes wide and becomes "?" further down.
    const bool invalid = r == base::kRuneError && width == 1;
    i += width;
    if (invalid) {
      out.push_back('?');
      continue;
    }
    switch (r) {
      case U'\u2018':
      case U'\u2019':
        out.push_back('\'');
        continue;
      case U'\u201C':
      case U'\u201D':
        out.push_back('"');
        continue;
      case U'\u2013':
      case U'\u2014':
        out.push_back('-');
        continue;
      case U'\u2026':
        out.append("...");
        continue;
      case U'\u2022':
        out.push_back('*');
        continue;
      // Needs its own case, as U+00A0 lies just below the range kept further down.
      case U'\u00A0':
        out.push_back(' ');
        continue;
      case U'\u20AC':
        out.append("EUR ");
        continue;
      case U'\u00A3':
        out.append("GBP ");
        continue;
      default:
        break;
    }
    if (r == '\t' || r == '\n' || r == '\r' || (r >= 32 && r <= 126) || (r >= 0xA1 && r <= 0xFF)) {
      base::AppendRune(out, r);
    } else {
      out.push_back('?');
    }
  }
  // Trimmed last because replacements can leave blanks at the ends: a lone euro sign gives "EUR ",
  // returned as "EUR".
  return std::string(base::TrimSpace(out));
}

// With n = 10, a text of 12 characters keeps its first 7 and gains "...". When n is below 3, a
// longer text becomes "..." alone.
std::string truncatePDFText(std::string_view text, std::size_t n) {
  if (runeCount(text) <= n) {
    return std::string(text);
  }
  return std::string(firstRunes(text, n >= 3 ? n - 3 : 0)) + "...";
}

std::string fitPDFText(const shoppdf::Document& doc, std::string_view text, double width) {
  if (width <= 0) {
    return std::string(text);
  }
  // One pass measures every start of the text; the longest start that
  // fits with the ellipsis is then found by search, not by measuring again.
  const std::vector<double> widths = doc.PrefixWidths(text);
  // Entry k is the width of the first k characters, so the last entry is the whole text, tested
  // without room for an ellipsis.
  if (widths.back() <= width) {
    return std::string(text);
  }
  const double room = width - doc.TextWidth("...");
  // Finds the first start that is too wide; the one before it fits. With widths 0, 2, 4, 6, 8 and
  // room 5 it stops at index 3, so n is 2. The search relies on the widths not decreasing.
  const auto fits = std::upper_bound(widths.begin(), widths.end(), room);
  // Even the empty start is too wide when the ellipsis alone exceeds the width.
  if (fits == widths.begin()) {
    return "...";
  }
  const auto n = static_cast<std::size_t>(fits - widths.begin() - 1);
  return std::string(firstRunes(text, n)) + "...";
}

// The header's format wins over a content type that disagrees. Bytes whose header does not decode
// are refused whatever the content type says.
std::optional<shoppdf::ImageType> detectSupportedLogoType(std::string_view bytes, std::string_view contentType) {
  auto config = shoppdf::DecodeImageConfig(bytes);
  if (!config) {
    return std::nullopt;
  }
  const std::string format = base::ToLowerASCII(config->format);
  if (format == "jpg" || format == "jpeg") {
    return shoppdf::ImageType::JPEG;
  }
  if (format == "png") {
    return shoppdf::ImageType::PNG;
  }
  const std::string type = base::ToLowerASCII(contentType);
  if (type.find("png") != std::string::npos) {
    return shoppdf::ImageType::PNG;
  }
  if (type.find("jpeg") != std::string::npos || type.find("jpg") != std::string::npos) {
    return shoppdf::ImageType::JPEG;
  }
  return std::nullopt;
}

// The factor multiplies a weight in kg: 10 kg prints as about 22.05 lb.
std::pair<std::string, double> WeightUnitAndFactor(std::string_view weightUnit) {
  const std::string unit = base::ToLowerASCII(base::TrimSpace(weightUnit));
  if (unit == "lb" || unit == "lbs") {
    return {"lb", 2.20462262185};
  }
  return {"kg", 1};
}

std::string formatDurationSec(double seconds) {
  // Beyond a century of runtime the figure means nothing; it only must not overflow.
  constexpr double kMaxSeconds = 100.0 * 366 * 24 * 3600;
  // Infinity and not-a-number become 0, not the upper limit.
  const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kMaxSeconds) : 0;
  // Rounding before the split avoids "0m 60s": 59.6 becomes 60 and prints "1m 0s". From an hour
  // on, spare seconds are dropped, so 3719 prints "1h 1m".
  const auto total = static_cast<std::int64_t>(std::round(s));
  const std::int64_t minutes = total / 60;
  if (minutes < 60) {
    return fmt::format("{}m {}s", minutes, total % 60);
  }
  return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

std::string formatQuoteDate(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return "";
  }
  // An RFC 3339 time starts with its own calendar date.
  if (base::ParseRFC3339(trimmed)) {
    return std::string(trimmed.substr(0, 10));
  }
  // Ten characters are taken before sanitizing, so the result can be longer when one of them
  // expands, as an ellipsis does.
  return SanitizePDFText(firstRunes(trimmed, 10));
}

std::string SanitizeCurrency(std::string_view symbol) {
  std::string s = SanitizePDFText(symbol);
  if (s.empty()) {
    return "$";
  }
  // Also restores the blank that sanitizing trimmed, so a euro sign ends as "EUR ".
  if (runeCount(s) >= 2) {
    s.push_back(' ');
  }
  return s;
}

std::string FormatMoney(std::string_view prefix, Money amount) {
  // The sign is taken off first, because / and % would both carry it: -360 splits into 3 and 60
  // and prints as "-$3.60".
  const std::int64_t c = amount.cents < 0 ? -amount.cents : amount.cents;
  return fmt::format("{}{}{}.{:02d}", amount.cents < 0 ? "-" : "", prefix, c / 100, c % 100);
}

double drawLogo(shoppdf::Document& d, const std::string& name, std::string_view what, std::string_view logo,
                std::string_view contentType, double x, double y, double maxW, double maxH) {
  if (logo.empty()) {
    return 0;
  }
  auto type = detectSupportedLogoType(logo, contentType);
  if (!type) {
    base::Logf("shoppdf: skipping invalid {} ({}, {} bytes)", what, contentType, logo.size());
    return 0;
  }
  if (!d.RegisterImage(name, logo, *type)) {
    return 0;
  }
  auto info = d.GetImageInfo(name);
  // Both sizes are divisors below.
  if (!info || info->width <= 0 || info->height <= 0) {
    return 0;
  }
  // The smaller ratio keeps the proportions and fits both sides: 200 x 100 in a 50 x 20 box scales
  // by 0.2 to 40 x 20. Small logos are enlarged the same way.
  const double s = std::min(maxW / info->width, maxH / info->height);
  d.Image(name, x, y, info->width * s, info->height * s);
  return info->width * s;
}

}  // namespace spindrake::shopsuite
