/*
 * Writes values in fixed text forms and reads some of them back: quoted strings, numbers,
 * durations, JSON values, UTC time stamps, URL escapes and form queries. A double without a given
 * precision is reduced to its shortest digits and a point position, which are then laid out in
 * fixed or exponent form; the JSON writer does the same in local buffers, after shortcuts for
 * common numbers. The parsers fail as a whole and never hand back a partial result. No call leaves
 * state behind for the next.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace spindrake::base {

namespace {

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) {
    return false;
  }
  if (r < 0x7f) {
    return true;
  }
  if (r >= 0x80 && r <= 0xa0) {
    return false;  // C1 controls and no-break space
  }
  switch (r) {
    case 0xad:
    case 0x2028:
    case 0x2029:
    case 0x3000:
    case 0xfeff:
      return false;
    default:
      break;
  }
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x202a && r <= 0x202f) || (r >= 0x2060 && r <= 0x206f) ||
      (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff ||
      r >= 0xf0000) {
    return false;
  }
  return true;
}

// Shortest round-trip digits of |v| and the decimal point position: v = 0.d1d2... * 10^dp.
struct Digits {
  // Holds at least one digit and no trailing zeros, except the lone "0" that stands for zero.
  // ExpForm reads d[0] without a check.
  std::string d;
  int dp = 0;
};

// Takes the digits from the scientific form: 1250 prints as "1.25e+03", which gives d = "125" and
// dp = 4. The sign is dropped here, so callers pass it on to the layout functions themselves.
Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto epos = s.find('e');
  std::string mant(s.substr(0, epos));
  int exp = std::stoi(std::string(s.substr(epos + 1)));
  Digits out;
  for (char c : mant) {
    if (c != '.') {
      out.d.push_back(c);
    }
  }
  while (out.d.size() > 1 && out.d.back() == '0') {
    out.d.pop_back();
  }
  out.dp = exp + 1;
  if (out.d == "0") {
    out.dp = 1;
  }
  return out;
}

// The exponent is dp - 1, because one digit moves in front of the point: "125" with dp 4 becomes
// "1.25e+03". It has at least two digits, which FormatFloatJSON counts on when it shortens "e-07".
std::string ExpForm(const Digits& g, bool neg) {
  std::string s = neg ? "-" : "";
  s.push_back(g.d[0]);
  if (g.d.size() > 1) {
    s.push_back('.');
    s.append(g.d, 1, std::string::npos);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  s += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  return s;
}

// Three layouts, by where the point falls in the digits. For "125", dp -1 gives "0.0125", dp 5
// gives "12500" and dp 2 gives "12.5".
std::string FixedForm(const Digits& g, bool neg) {
  std::string s = neg ? "-" : "";
  if (g.dp <= 0) {
    s += "0.";
    s.append(static_cast<size_t>(-g.dp), '0');
    s += g.d;
    return s;
  }
  if (static_cast<size_t>(g.dp) >= g.d.size()) {
    s += g.d;
    s.append(static_cast<size_t>(g.dp) - g.d.size(), '0');
    return s;
  }
  s.append(g.d, 0, static_cast<size_t>(g.dp));
  s.push_back('.');
  s.append(g.d, static_cast<size_t>(g.dp), std::string::npos);
  return s;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  return v > 0 ? "+Inf" : "-Inf";
}

constexpr char kHex[] = "0123456789ABCDEF";

enum class EscapeMode { kPathSegment, kQueryComponent };

// Bytes of multi-byte UTF-8 characters reach the default case, so "é" becomes "%C3%A9" in both
// modes. A path segment keeps '$', '&', '+', ':', '=' and '@' as they are; a query component
// escapes them.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == EscapeMode::kPathSegment) {
        return c == '/' || c == ';' || c == ',' || c == '?';
      }
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // This test must come before ShouldEscape, which would turn the space into "%20". A real '+'
    // is escaped as "%2B" in this mode, so QueryUnescape can tell the two apart.
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. In the message substr stops at the end of the text, so
      // a cut-off "%4" is quoted as it stands.
      if (i + 2 >= s.size()) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down for negative years as well. January of year 0 becomes year -1, which must land in
  // era -1; plain division would give era 0 and a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatRFC3339Impl(SysTime t, bool nano) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch becomes secs = -1 and frac = 500000000, written as 23:59:59.5 of the
  // day before.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", then "005" after
    // the trim.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  out += "Z";
  return out;
}

// Reads exactly n digits at pos, with no sign or blanks allowed, and sets `out` only on success.
// The value is not checked for overflow, so n must stay small; the callers here use 2 and 4.
bool ReadInt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // Width 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text is three
    // bytes wide and goes on as an ordinary rune.
    if (r == kRuneError && width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v, char fmtc, int prec) {
  if (!std::isfinite(v)) {
    return NonFinite(v);
  }
  bool neg = std::signbit(v);
  if (prec >= 0) {
    switch (fmtc) {
      case 'f':
        return fmt::format("{:.{}f}", v, prec);
      case 'e':
        return fmt::format("{:.{}e}", v, prec);
      default:
        // Precision counts significant digits in this form, so zero is raised to one.
        return fmt::format("{:.{}g}", v, prec == 0 ? 1 : prec);
    }
  }
  Digits g = ShortestDigits(v);
  switch (fmtc) {
    case 'f':
      return FixedForm(g, neg);
    case 'e':
      return ExpForm(g, neg);
    default: {
      // The exponent as scientific form shows it. 123456 has 5 and stays fixed, 1000000 has 6 and
      // becomes "1e+06"; 0.0001 stays fixed, 0.00001 becomes "1e-05".
      int exp = g.d == "0" ? 0 : g.dp - 1;
      // the shortest form decides with precision 6, as strconv does
      if (exp < -4 || exp >= 6) {
        return ExpForm(g, neg);
      }
      return FixedForm(g, neg);
    }
  }
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1); }

void AppendFloatJSON(std::string& out, double v) {
  const double a = std::fabs(v);
  // FormatFloatJSON handles exactly these values without calling back here. The two conditions
  // must stay in step, or the functions would call each other without end.
  if (!std::isfinite(v) || (a != 0 && (a < 1e-6 || a >= 1e21))) {
    out += FormatFloatJSON(v);
    return;
  }
  // Most numbers written are counts, prices and millimetres of at most
  // three decimals. Below 2^43 two such numbers are more than a float's
  // spacing apart, so the one that reads back as `v` is its shortest form.
  if (a < 8.0e12) {
    // Below 8.0e12 the product stays under 2^53, where a double holds whole numbers exactly.
    // Dividing back and comparing sends a number with more decimals, such as 0.0001, on to the
    // general code.
    const double thousandths = std::round(a * 1000);
    if (thousandths / 1000 == a) {
      auto n = static_cast<std::uint64_t>(thousandths);
      if (std::signbit(v)) {
        out.push_back('-');
      }
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, n / 1000);
      out.append(buf, static_cast<size_t>(res.ptr - buf));
      // 12.5 gives n = 12500, so "12" is written and frac is 500; ".500" is then trimmed to ".5".
      // As frac is not zero, the trim stops at a nonzero digit before it reaches the point.
      if (unsigned frac = static_cast<unsigned>(n % 1000); frac != 0) {
        char d[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                     static_cast<char>('0' + frac % 10)};
        size_t len = 4;
        while (d[len - 1] == '0') {
          --len;
        }
        out.append(d, len);
      }
      return;
    }
  }
  // Below 2^53 the shortest form, where it is not the exponent form, is
  // the 'f' form: its digits are the shortest and its integer part exact.
  if (a < 9007199254740992.0) {
    char buf[32];
    // Without a format argument to_chars picks the shorter of fixed and exponent notation. A
    // result such as "1e-05" is refused below, and the digits are laid out by hand instead.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    const auto n = static_cast<size_t>(res.ptr - buf);
    if (res.ec == std::errc() && std::string_view(buf, n).find('e') == std::string_view::npos) {
      out.append(buf, n);
      return;
    }
  }
  // The shortest digits, as ShortestDigits finds them, without a string.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = s.find('e');
  char d[32];
  size_t n = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.' && n < sizeof d) {
      d[n++] = c;
    }
  }
  while (n > 1 && d[n - 1] == '0') {
    --n;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left in place for it to
  // read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  const int dp = (n == 1 && d[0] == '0') ? 1 : exp + 1;
  const std::string_view digits(d, n);
  // FixedForm's layout.
  if (std::signbit(v)) {
    out.push_back('-');
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= n) {
    // From 2^53 on, the places after the shortest digits are filled with zeros: 1e20 has the digit
    // "1" and dp 21, so 20 zeros follow.
    out += digits;
    out.append(static_cast<size_t>(dp) - n, '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(dp));
  }
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) {
    return NonFinite(v);
  }
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e', -1);
    // "e-07" -> "e-7", as written JSON has it
    size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened. "e-10" and "e+21" stay as they
    // are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  std::string out;
  AppendFloatJSON(out, v);
  return out;
}

// Below one second the largest fitting unit is used with a fraction, so 1500 ns is "1.5µs". From
// one second on, the text is built from the seconds leftwards: 3723.5 s gives "3.5s", then
// "2m3.5s", then "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) {
    return "0s";
  }
  bool neg = v < 0;
  // Negating the smallest int64 would overflow, so one is added before the sign change and again
  // after it, in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // Splits off the lowest `prec` decimal digits of x and returns the rest. For x = 1500 and prec =
  // 3 it sets digits to ".5" and returns 1; `digits` is left untouched when they are all zero.
  auto frac = [](uint64_t x, int prec, std::string& digits) {
    // digits of x % 10^prec after the point, trailing zeros dropped
    std::string f;
    bool any = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(x % 10);
      any = any || digit != 0;
      if (any) {
        f.insert(f.begin(), static_cast<char>('0' + digit));
      }
      x /= 10;
    }
    if (!f.empty()) {
      digits = "." + f;
    }
    return x;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string fd;
    std::string unit;
    uint64_t whole = 0;
    if (u < 1000ULL) {
      whole = u;
      unit = "ns";
    } else if (u < 1000000ULL) {
      whole = frac(u, 3, fd);
      unit = "µs";
    } else {
      whole = frac(u, 6, fd);
      unit = "ms";
    }
    out = std::to_string(whole) + fd + unit;
  } else {
    std::string fd;
    uint64_t secs = frac(u, 9, fd);
    out = std::to_string(secs % 60) + fd + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      // Hours are not folded into days, and smaller units are kept even when zero: a whole hour is
      // "1h0m0s", 25 hours "25h0m0s".
      if (hours > 0) {
        out = std::to_string(hours) + "h" + out;
      }
    }
  }
  return neg ? "-" + out : out;
}

std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    // Integers stored as such are named like floating-point numbers, matching FormatJSONValueV,
    // which prints them through a double.
    default:
      return "float64";
  }
}

std::string FormatJSONValueV(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      // Strings go in without quotes, inside arrays and objects as well, so the array ["a b", "c"]
      // is written as [a b c] and cannot be split again.
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += " ";
        }
        first = false;
        out += FormatJSONValueV(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann objects are key-ordered
        if (!first) {
          out += " ";
        }
        first = false;
        out += k + ":" + FormatJSONValueV(e);
      }
      return out + "]";
    }
    default:
      // The number form is FormatFloatV's, so the integer 1000000 is written as "1e+06".
      return FormatFloatV(v.get<double>());
  }
}

std::string FormatRFC3339(SysTime t) { return FormatRFC3339Impl(t, false); }
std::string FormatRFC3339Nano(SysTime t) { return FormatRFC3339Impl(t, true); }

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", Quote(s))); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes first because the separators below are indexed directly. Twenty
  // characters are the shortest form: 19 for date and time, plus the zone letter.
  if (s.size() < 20 || !ReadInt(s, 0, 4, y) || s[4] != '-' || !ReadInt(s, 5, 2, mo) || s[7] != '-' ||
      !ReadInt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadInt(s, 11, 2, h) || s[13] != ':' ||
      !ReadInt(s, 14, 2, mi) || s[16] != ':' || !ReadInt(s, 17, 2, sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    // Digits after the ninth are read past but add nothing, so the fraction is cut off and not
    // rounded. ".5" adds 5 * 100000000 ns.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) {
      return bad();
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!ReadInt(s, pos + 1, 2, oh) || !ReadInt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(frac_ns)));
}

std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// A key with an empty value list writes nothing, so it is missing after a round trip through
// ParseQuery.
std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) {
        out.push_back('&');
      }
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<FormValues> ParseQuery(std::string_view query) {
  FormValues out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before unescaping, so an escaped "%3B" is still accepted inside a key or value.
    if (part.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query");
    }
    if (part.empty()) {
      continue;
    }
    // Splitting happens before unescaping, so escaped '=' and '&' stay part of the text. Only the
    // first '=' separates: "a=1=2" gives the value "1=2", and "a" alone gives an empty value,
    // which still counts as present.
    auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key) {
      return Fail(key.error());
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = QueryUnescape(part.substr(eq + 1));
      if (!v) {
        return Fail(v.error());
      }
      value = std::move(*v);
    }
    out[*key].push_back(std::move(value));
  }
  return out;
}

}  // namespace spindrake::base
