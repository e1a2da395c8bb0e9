/*
 * Pins down which spellings ParseInt and ParseFloat accept and which values they give. Both return
 * an optional, so a refused text is compared with std::nullopt, and that text is streamed into the
 * message because many cases share one EXPECT line. Nothing is trimmed or partly read: a stray
 * character at either end makes the whole text fail.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace spindrake::base {
namespace {

TEST(StrconvTest, IntegersWithSignWithin64Bits) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("+5"), 5);
  // The magnitude 2^63 fits only with the minus sign; the same digits without it are among the
  // refused texts below.
  EXPECT_EQ(ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt("007"), 7);
  for (std::string_view bad : {"", "+", "-", "9223372036854775808", " 1", "1 ", "1.0", "+-1", "--1", "0x10", "1_0"}) {
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  }
}

TEST(StrconvTest, FloatsDecimalExponentAndWords) {
  EXPECT_EQ(ParseFloat("2.5"), 2.5);
  EXPECT_EQ(ParseFloat("+.5"), 0.5);
  EXPECT_EQ(ParseFloat("1."), 1.0);
  EXPECT_EQ(ParseFloat("-1e3"), -1000.0);
  EXPECT_EQ(ParseFloat("1E-2"), 0.01);
  EXPECT_EQ(ParseFloat("1e-400"), 0.0);  // too small is zero, not an error
  EXPECT_EQ(ParseFloat("-Inf"), -HUGE_VAL);
  EXPECT_EQ(ParseFloat("infinity"), HUGE_VAL);
  // NaN equals nothing, itself included, so it needs isnan, and the ASSERT keeps an empty optional
  // from being dereferenced.
  ASSERT_TRUE(ParseFloat("NaN"));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  for (std::string_view bad :
       {"", ".", "e5", "1e", "1e400", "-1e400", " 1", "1 ", "++1", "+-1", "nan(1)", "infx", "1,5", "abc"}) {
    EXPECT_EQ(ParseFloat(bad), std::nullopt) << bad;
  }
}

TEST(StrconvTest, FloatsHexUnderscoresAndSignedWordsAsGoReadsThem) {
  struct Case {
    std::string_view text;
    double want;
  };
  // A p exponent scales by a power of two: 0X1.8P1 is 1.5 * 2 = 3, and 0x_1_2p0 is 0x12 = 18.
  for (const Case& c : std::initializer_list<Case>{{"+1", 1.0},
                                                   {"0x1p-2", 0.25},
                                                   {"0X1.8P1", 3.0},
                                                   {"-0x.8p1", -1.0},
                                                   {"0x_1_2p0", 18.0},
                                                   {"1_23.50_0_0e+1_2", 1.235e14},
                                                   {"1_000", 1000.0},
                                                   {"+Infinity", HUGE_VAL},
                                                   {"-INF", -HUGE_VAL}}) {
    EXPECT_EQ(ParseFloat(c.text), c.want) << c.text;
  }
  // An underscore must stand between two digits or right after 0x, and a hex number needs its p
  // exponent.
  for (std::string_view bad : {"0x10", "0x", "0x1p", "0xg1p0", "_1", "1_", "1__0", "1_.5", "1._5", "1e_5", "1e+_5",
                               "+_1", "0x__1p0", "+nan", "-NaN", "0x1p1e", "1.5.2"}) {
    EXPECT_EQ(ParseFloat(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace spindrake::base
