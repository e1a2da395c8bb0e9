/*
 * Turns millimetre sizes into page text and reads loosely typed values as numbers or as a unit
 * choice. The profile functions look a size up in a table of nominal inch labels and fall back to
 * millimetres, while the metric ones only round. The readers for template values mostly hand over
 * to their JSON counterparts, and input they cannot use gives 0 or false instead of an error.
 */
#include "server/display_format.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "fmt/format.h"

namespace spindrake::server {

namespace {

struct Nominal {
  double mm;
  const char* label;
};

constexpr std::array<Nominal, 21> kDimensions{{
    {3.175, "1/8\""},  {4.7625, "3/16\""}, {6.35, "1/4\""},  {7.9375, "5/16\""}, {9.525, "3/8\""},
    {12.7, "0.5\""},   {15.875, "5/8\""},  {19.05, "0.75\""}, {22.225, "7/8\""},  {25.4, "1\""},
    {31.75, "1.25\""}, {38.1, "1.5\""},    {44.45, "1.75\""}, {50.8, "2\""},      {63.5, "2.5\""},
    {76.2, "3\""},     {88.9, "3.5\""},    {101.6, "4\""},    {127, "5\""},       {152.4, "6\""},
    {203.2, "8\""},
}};

constexpr std::array<Nominal, 9> kGauges{{
    {1.5875, ".063\""},
    {1.984, ".078\""},
    {2.54, ".100\""},
    {3.175, ".125\""},
    {4.7625, ".188\""},
    {6.35, ".250\""},
    {7.9375, ".312\""},
    {9.525, ".375\""},
    {12.7, ".500\""},
}};

// 30.1 is within 0.2 of a whole number and becomes "30mm"; 5.5 is not, and with two decimals
// becomes "5.50mm".
std::string formatMillimetres(double x, int decimals) {
  const double r = std::round(x);  // halves away from zero
  if (std::fabs(x - r) < 0.2) {
    return fmt::format("{:.0f}mm", r);
  }
  return fmt::format("{:.{}f}mm", x, decimals);
}

// The first entry within tolerance wins, not the nearest, so table order matters: 3.97 is within
// 0.8 of both 3.175 and 4.7625 and is shown as 1/8". The larger of the fixed and the relative
// tolerance applies.
template <std::size_t N>
std::string formatNominal(double x, const std::array<Nominal, N>& table, double minTol, double relTol,
                          int decimals) {
  for (const Nominal& n : table) {
    if (std::fabs(x - n.mm) <= std::max(minTol, relTol * n.mm)) {
      return n.label;
    }
  }
  return formatMillimetres(x, decimals);
}

constexpr int kDimensionDecimals = 1;
constexpr int kThicknessDecimals = 2;

}  // namespace

// 50 is within 5% of 50.8 and shows as 2"; 60.3 misses 63.5, whose tolerance is 3.175, and shows
// as "60.3mm".
std::string formatProfileDimension(double mm) { return formatNominal(mm, kDimensions, 0.8, 0.05, kDimensionDecimals); }

std::string formatProfileThickness(double mm) { return formatNominal(mm, kGauges, 0.35, 0.1, kThicknessDecimals); }

namespace {

// Rounded half up to `decimals`, trailing zeros dropped: "50mm", "3.18mm".
std::string formatMetric(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // The nudge rounds a binary 3.17499… written as 3.175 up, as it was meant.
  const double r = std::round(x * scale + 1e-6) / scale;
  // The fewest digits that read back as r: no trailing zeros.
  return base::FormatFloat(r, 'f', -1) + "mm";
}

}  // namespace

std::string formatMetricDimension(double mm) { return formatMetric(mm, kDimensionDecimals); }

std::string formatMetricThickness(double mm) { return formatMetric(mm, kThicknessDecimals); }

bool isImperialUnitText(std::string_view text) {
  std::string t(base::TrimSpace(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return t == "in" || t == "inch" || t == "inches" || t == "imperial" || t == "g20";
}

bool isImperialUnit(const web::tmpl::Value& v) {
  // A JSON null counts as absent, just like a missing value.
  if (v.missing() || (v.json() != nullptr && v.json()->is_null())) {
    return false;
  }
  return isImperialUnitText(defaultTextForm(v));
}

bool isImperialUnit(const base::Json& v) { return isImperialUnit(web::tmpl::Value::Ref(v)); }

std::string defaultTextForm(const web::tmpl::Value& v) {
  if (v.missing()) {
    return "<nil>";
  }
  if (auto s = v.str()) {
    return std::string(*s);
  }
  return web::tmpl::TextForm(v);
}

// Unlike toFloat, this does not read text: "5" gives 0.
double numberValue(const base::Json& v) {
  if (v.is_number_float() || v.is_number_integer()) {
    return v.get<double>();
  }
  return 0;
}

double numberValue(const web::tmpl::Value& v) {
  const base::Json* j = v.json();
  return j == nullptr ? 0 : numberValue(*j);
}

double toFloat(const base::Json& v) {
  if (v.is_number()) {
    return v.get<double>();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      return 0;
    }
    // strtod sets errno only on failure, so a value left by an earlier call has to be cleared
    // first.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks; the number must be the whole text.
    if (end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])) != 0) {
      return 0;
    }
    // Overflow such as "1e999" gives 0, while underflow also sets ERANGE but keeps the tiny
    // result.
    if (errno == ERANGE && std::isinf(d)) {
      return 0;
    }
    return d;
  }
  return 0;
}

double toFloat(const web::tmpl::Value& v) {
  if (const base::Json* j = v.json()) {
    return toFloat(*j);
  }
  if (auto s = v.str()) {
    // Wrapped as JSON so that text from either source follows the same rules: "12.5" is read,
    // "12.5mm" and " 12.5" give 0.
    return toFloat(base::Json(std::string(*s)));
  }
  return 0;
}

double memberNumber(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return 0;
  }
  auto it = obj.find(key);
  return it == obj.end() ? 0 : numberValue(*it);
}

}  // namespace spindrake::server
