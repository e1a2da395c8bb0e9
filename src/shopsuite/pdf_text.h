#pragma once
// Text and number forms of the shop documents (quote and traveler PDFs).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shoppdf/document.h"
#include "shopsuite/money.h"

namespace spindrake::shopsuite {

// What every text drawn into a shop PDF passes through first: typographic
// quotes, dashes, the ellipsis, bullets and no-break spaces become their
// plain forms, the euro and pound signs "EUR " and "GBP "; tab, line breaks,
// printable ASCII and U+00A1..U+00FF stay; every other character (and each
// byte that is not UTF-8) becomes "?". Surrounding white space is removed.
// The result is UTF-8.
std::string SanitizePDFText(std::string_view text);

// More than n characters: the first n - 3 and "...".
std::string truncatePDFText(std::string_view text, std::size_t n);

// The text, or its longest start followed by "..." that fits `width` mm in
// the document's current font ("..." alone when nothing fits). A width of 0
// or less means no limit.
std::string fitPDFText(const shoppdf::Document& doc, std::string_view text, double width);

// "PNG" or "JPG" from the image header (the content type decides for a
// decodable header of another format); nothing for bytes of no known format.
std::optional<shoppdf::ImageType> detectSupportedLogoType(std::string_view bytes, std::string_view contentType);

// Draws the logo at (x, y) scaled to fit `maxW` x `maxH` mm, registered as
// `name`; returns its drawn width (0 when nothing was drawn). Bytes of no
// known format are skipped with a log line naming `what`.
double drawLogo(shoppdf::Document& d, const std::string& name, std::string_view what, std::string_view logo,
                std::string_view contentType, double x, double y, double maxW, double maxH);

// "lb" with kg->lb for "lb" or "lbs" (any case, blanks around), else "kg" and 1.
std::pair<std::string, double> WeightUnitAndFactor(std::string_view weightUnit);

// "12m 5s" under an hour, "1h 2m" from an hour; negative counts as 0.
std::string formatDurationSec(double seconds);

// The calendar date (yyyy-mm-dd) of an RFC 3339 time in its own offset;
// other text: its first ten characters, sanitized.
std::string formatQuoteDate(std::string_view text);

// The prefix of money amounts: the sanitized symbol, "$" when empty, with a
// blank after symbols of two or more characters ("USD ", "EUR ").
std::string SanitizeCurrency(std::string_view symbol);

// "$12.50", "-$3.60"; no thousands separators.
std::string FormatMoney(std::string_view prefix, Money amount);

}  // namespace spindrake::shopsuite
