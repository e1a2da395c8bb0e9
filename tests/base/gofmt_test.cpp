/*
 * Pins text formats to those of Go: quoted strings, floats, durations, RFC 3339 times, URL
 * escaping and printed JSON values. Most checks are tables of input and exact output. Where a
 * parser exists, the formatted text is also read back. The JSON number writer is compared with the
 * string-returning formatter over many generated values.
 */
#include "base/gofmt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace spindrake::base {
namespace {

using namespace std::chrono_literals;

// Printable Unicode stays as it is, while control characters and invisible ones such as U+2028 are
// escaped. Bytes that are not valid UTF-8 come out singly as \x escapes, so a lone 0xC3 reads as
// \xc3.
TEST(GoFmt, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\x07\x1b\x7f", R"("a\nb\tc\r\a\x1b\x7f")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\u2028\u00a0\ufeff", R"("\u2028\u00a0\ufeff")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(GoFmt, FloatForms) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string want;
  };
  // A precision of -1 asks for the fewest digits that read back as the same value. With 'g' and
  // that precision, exponent form starts at 1e21 for large values in FormatFloatV style output
  // only if the table says so; here 1e6 already gives "1e+06" and 0.00001 gives "1e-05".
  const Case cases[] = {
      {0, 'g', -1, "0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {-2.5, 'g', -1, "-2.5"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e21, 'g', -1, "1e+21"},
      {12.5, 'f', -1, "12.5"},
      {1e6, 'f', -1, "1000000"},
      {0.000123, 'f', -1, "0.000123"},
      {3, 'f', 2, "3.00"},
      {2.675, 'f', 1, "2.7"},
      {1234.5, 'e', -1, "1.2345e+03"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', -1, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << c.prec;
  }
  EXPECT_EQ(FormatFloatV(3.0), "3");
  // JSON output keeps plain digits up to, but not including, 1e21 and down to 1e-6. Outside that
  // range it uses an exponent without zero padding: "1e-7", where 'g' writes two digits.
  EXPECT_EQ(FormatFloatJSON(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloatJSON(1e21), "1e+21");
  EXPECT_EQ(FormatFloatJSON(1e-7), "1e-7");
  EXPECT_EQ(FormatFloatJSON(0.000001), "0.000001");
  EXPECT_EQ(FormatFloatJSON(-0.5), "-0.5");
}

// Written JSON appends its numbers in place; they read as the 'f' form.
TEST(GoFmt, AppendedJSONNumbersAreTheFixedForm) {
  std::vector<double> values = {0, -0.0, 1, -1, 0.1, 0.708, 1.0 / 3, 2.5e-6, 123456.789, 9.999999e20,
                                9007199254740993.0, 9007199254740991.0, 123456789012345.67, 1e15, 0.0001,
                                1e20, 0.000001, 85.37, 4.9e-324 * 1e300};
  // A fixed non-zero start makes the sequence repeatable, so a failing value comes back on the
  // next run. The shift-and-xor steps would stay at zero forever if started there.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v = 0;
    std::memcpy(&v, &x, sizeof v);
    // Arbitrary bits can also form infinities and NaN, which are skipped.
    if (std::isfinite(v)) {
      int exp = 0;
      // frexp keeps the sign and a fraction of magnitude 0.5 up to 1, and the new exponent runs
      // from -20 to 69. Magnitudes then lie between about 4.8e-7 and 5.9e20, which reaches just
      // below the 1e-6 boundary.
      values.push_back(std::ldexp(std::frexp(v, &exp), static_cast<int>(x % 90) - 20));
    }
  }
  // Prices and millimetres: values of a few decimals, near the largest too.
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double scale[] = {1, 10, 100, 1000, 10000};
    // For example, a remainder of 12345 divided by 100 gives 123.45. About one value in seven is
    // negative.
    const double v = static_cast<double>(x % 100000000) / scale[x % 5] * (x % 7 == 0 ? -1 : 1);
    values.push_back(v);
    // The integer stays below 2^53, so it converts exactly, and the division then gives up to
    // three decimals near 9e12.
    values.push_back(static_cast<double>(x % 9000000000000000ULL) / 1000);
  }
  for (double v : values) {
    // Starting from "x" shows that the function appends and does not overwrite.
    std::string out = "x";
    AppendFloatJSON(out, v);
    ASSERT_EQ(out, "x" + FormatFloatJSON(v)) << v;
    // Only this range is written without an exponent, so the comparison with 'f' is limited to it.
    if (const double a = std::fabs(v); a == 0 || (a >= 1e-6 && a < 1e21)) {
      ASSERT_EQ(out, "x" + FormatFloat(v, 'f', -1)) << v;
    }
  }
}

TEST(GoFmt, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second the unit drops to ms, µs or ns. From a minute upwards the smaller units are
  // kept even at zero, so 3600s reads "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {20s, "20s"},
      {300ms, "300ms"},
      {13999ms, "13.999s"},
      {14s, "14s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5µs"},
      {7ns, "7ns"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-2500ms, "-2.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(GoFmt, RFC3339RoundTripsAndOffsets) {
  // The offset is subtracted to reach UTC: 23:59:58.5 at +02:00 is 21:59:58.5Z. FormatRFC3339
  // drops the fraction, and the Nano form keeps it without trailing zeros.
  auto t = ParseRFC3339("2024-02-29T23:59:58.5+02:00");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(FormatRFC3339(*t), "2024-02-29T21:59:58Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-02-29T21:59:58.5Z");
  auto epoch = ParseRFC3339("1970-01-01T00:00:00Z");
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(epoch->time_since_epoch().count(), 0);
  // This lies 0.75 s before the epoch, so the count is negative. Rounding towards zero would give
  // the wrong second; the split has to round down.
  auto before = ParseRFC3339("1969-12-31T23:59:59.25Z");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*before), "1969-12-31T23:59:59.25Z");
  // Among the refused forms are month 13, a missing zone, a space in place of "T", a point without
  // digits and an offset without its colon.
  for (const char* bad : {"", "2024-02-29", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(GoFmt, URLEscaping) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  // The two escapers differ in the space, "%20" against "+", and in "$&+:=@", which a path segment
  // keeps but a query must escape.
  const Case cases[] = {
      {"abc-_.~", "abc-_.~", "abc-_.~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"é", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_EQ(*QueryUnescape("a+b"), "a b");
  // The message quotes the broken escape itself, which may be shorter than three characters when
  // the input ends early.
  auto bad = QueryUnescape("x%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("x%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(GoFmt, FormEncodingIsSortedAndRoundTrips) {
  // Keys are sorted, but the values of one key keep their order, so "a" gives 2 before 1.
  FormValues v{{"b", {"x y"}}, {"a", {"2", "1"}}, {"c&d", {""}}};
  std::string enc = EncodeForm(v);
  EXPECT_EQ(enc, "a=2&a=1&b=x+y&c%26d=");
  auto back = ParseQuery(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  // A semicolon is refused, not taken as a separator. An empty piece between two "&" is skipped,
  // and a name without "=" holds one empty string.
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
  EXPECT_EQ(ParseQuery("flag&&k=v")->at("flag"), std::vector<std::string>{""});
}

TEST(GoFmt, JSONValueNamesAndForms) {
  auto j = nlohmann::json::parse(R"({"b":[1,"x",true,null],"a":2.5})");
  EXPECT_EQ(GoTypeName(j), "map[string]interface {}");
  EXPECT_EQ(GoTypeName(j["b"]), "[]interface {}");
  EXPECT_EQ(GoTypeName(j["a"]), "float64");
  EXPECT_EQ(GoTypeName(j["b"][1]), "string");
  EXPECT_EQ(GoTypeName(j["b"][3]), "<nil>");
  // Map keys print in sorted order, so "a" precedes "b" although the input has them reversed.
  EXPECT_EQ(FormatJSONValueV(j), "map[a:2.5 b:[1 x true <nil>]]");
}

}  // namespace
}  // namespace spindrake::base
