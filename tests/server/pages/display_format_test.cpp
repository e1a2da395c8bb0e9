/*
 * Table tests pin how stock dimensions become inch or millimetre labels, and how loosely typed
 * JSON values are read as units and numbers. The rows are independent, and in the tables the
 * streamed input names the row that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/display_format.h"

namespace spindrake::server {
namespace {

using base::Json;

// Sizes near a nominal one take its inch name: 48.3, 50 and 52 mm all give 2", while 60.3 and 14
// stay metric.
TEST(DisplayFormatTest, ProfileDimensionNominalSizesAndMillimetres) {
  struct Case {
    double mm;
    std::string want;
  };
  const Case cases[] = {
      {48.3, "2\""},   {50, "2\""},         {52, "2\""},         {42.4, "1.75\""},   {10, "3/8\""},
      {3.175, "1/8\""}, {60.3, "60.3mm"},   {114.3, "114.3mm"}, {219.1, "219mm"},   {14, "14mm"},
      {30, "30mm"},     {-0.5, "-0.5mm"},     {205, "8\""},        {1000.15, "1000mm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatProfileDimension(c.mm), c.want) << c.mm;
  }
}

// A near gauge wins, so 2.9 and 3.0 share .125". Otherwise whole millimetres print bare and the
// rest get two decimals: 5.5 gives 5.50mm.
TEST(DisplayFormatTest, ProfileThicknessGaugesAndMillimetres) {
  struct Case {
    double mm;
    std::string want;
  };
  const Case cases[] = {
      {2.0, ".078\""}, {2.9, ".125\""}, {3.0, ".125\""}, {5.0, ".188\""}, {5.5, "5.50mm"},
      {14.3, "14.30mm"}, {15, "15mm"},  {1.6, ".063\""}, {12.7, ".500\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatProfileThickness(c.mm), c.want) << c.mm;
  }
}

// Case and outer blanks are ignored, inner blanks are not. Non-strings and a missing value are not
// imperial.
TEST(DisplayFormatTest, ImperialUnitTest) {
  struct Case {
    Json v;
    bool want;
  };
  const Case cases[] = {
      {" Inches ", true}, {"G20", true}, {"in", true},   {"IMPERIAL", true}, {"inch", true},
      {"G21", false},     {"mm", false}, {nullptr, false}, {1, false},       {"", false},
      {"in ch", false},   {true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isImperialUnit(c.v), c.want) << c.v.dump();
  }
  EXPECT_FALSE(isImperialUnit(web::tmpl::Value()));
}

// The whole text must be a number: a blank at either end gives 0, and so does 1e400, which
// overflows a double.
TEST(DisplayFormatTest, ToFloatReadsNumbersAndNumberText) {
  struct Case {
    Json v;
    double want;
  };
  const Case cases[] = {
      {"12.5", 12.5}, {"abc", 0},   {nullptr, 0},  {" 12.5", 0}, {"12.5 ", 0}, {7, 7},
      {2.25, 2.25},   {true, 0},    {"1e400", 0},  {"", 0},      {"-3", -3},   {Json::array({1}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(toFloat(c.v), c.want) << c.v.dump();
  }
}

// Unlike toFloat, this does not read number text, so "7" gives 0.
TEST(DisplayFormatTest, NumberValueCountsOnlyNumbers) {
  EXPECT_DOUBLE_EQ(numberValue(Json(7)), 7);
  EXPECT_DOUBLE_EQ(numberValue(Json(-2)), -2);
  EXPECT_DOUBLE_EQ(numberValue(Json(1.5)), 1.5);
  EXPECT_DOUBLE_EQ(numberValue(Json("7")), 0);
  EXPECT_DOUBLE_EQ(numberValue(Json(true)), 0);
  EXPECT_DOUBLE_EQ(numberValue(web::tmpl::Value()), 0);
}

}  // namespace
}  // namespace spindrake::server
