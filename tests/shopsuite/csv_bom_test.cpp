/*
 * Feeds literal text through the path from CSV bytes to bill-of-material rows, at three levels:
 * the whole-file parser, the conversion of a thickness text to millimetres, and the record reader
 * beneath. A problem with the file as a whole is expected as a failed result, while a bad cell
 * leaves the parse successful and becomes an issue, kept on its row and again in the file's own
 * list. Data rows are numbered from 1 and blank records take no number, so row numbers and text
 * lines can differ. The reader hands out views into its text, so that text has to outlive the
 * records.
 */
#include "shopsuite/csv_bom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "shopsuite/csv_reader.h"

namespace spindrake::shopsuite {
namespace {

// The sample file the application offers for download.
constexpr std::string_view kSampleCSV =
    "part_name,qty,material,thickness,unit_cost,notes\n"
    "Bracket_A,4,Mild Steel,11ga,12.50,\"Main mounting bracket\"\n"
    "Gusset_Plate,8,Mild Steel,\"1/8\"\"\",4.25,\"Corner gusset\"\n"
    "Hex_Bolt_M10,24,Stainless Steel,,0.85,\"Hardware - non-CAD item\"\n";

TEST(ParseBOMCSV, SampleFileGivesThreeCleanRows) {
  auto read = ParseBOMCSV(std::string(kSampleCSV));
  ASSERT_TRUE(read) << read.error().message();
  // The rows view the file's text, which moves with them.
  const CSVParseResult parsed = std::move(*read);
  // Headers come back as they are spelled in the file, not under the names of the fields they
  // fill.
  EXPECT_EQ(parsed.Headers,
            (std::vector<std::string>{"part_name", "qty", "material", "thickness", "unit_cost", "notes"}));
  EXPECT_TRUE(parsed.Issues.empty());
  ASSERT_EQ(parsed.Rows.size(), 3u);
  const auto& r = parsed.Rows;
  // The header is not counted, so the first data row is 1 and the bolt is 3.
  EXPECT_EQ(r[0].RowIndex, 1);
  EXPECT_EQ(r[0].PartName, "Bracket_A");
  EXPECT_EQ(r[0].Quantity, 4);
  EXPECT_EQ(r[0].Material, "Mild Steel");
  // The comparison is exact, here and for the other thicknesses of this test, so the conversion
  // has to end on the very double the literal names.
  EXPECT_EQ(r[0].ThicknessMM, 3.038);
  EXPECT_EQ(r[0].UnitCost, 12.5);
  EXPECT_EQ(r[0].Notes, "Main mounting bracket");
  // In the file this cell is "1/8""": the outer quotes enclose it and the doubled one stands for a
  // single inch mark. An eighth of an inch is 0.125 * 25.4 = 3.175 mm.
  EXPECT_EQ(r[1].RawThickness, "1/8\"");
  EXPECT_EQ(r[1].ThicknessMM, 3.175);
  EXPECT_EQ(r[1].Notes, "Corner gusset");
  EXPECT_EQ(r[2].RowIndex, 3);
  EXPECT_EQ(r[2].RawThickness, "");
  // A blank thickness is no value rather than zero, and it raises no issue, since the file's list
  // was found empty above.
  EXPECT_EQ(r[2].ThicknessMM, std::nullopt);
  EXPECT_EQ(r[2].Notes, "Hardware - non-CAD item");
}

TEST(ParseBOMCSV, HeaderOnlyGivesAnEmptyRowList) {
  // A header with nothing below it is a valid file, unlike the empty inputs of the next test,
  // which fail.
  auto parsed = ParseBOMCSV("part,qty\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Headers, (std::vector<std::string>{"part", "qty"}));
  EXPECT_TRUE(parsed->Rows.empty());
  EXPECT_TRUE(parsed->Issues.empty());
}

TEST(ParseBOMCSV, WholeFileFailures) {
  struct Case {
    std::string name;
    std::string text;
    const base::ErrorClass* cls;  // nullptr: a read error
    std::string message;          // prefix of the message
  };
  std::string seventhBad = "part,qty\n";
  for (int i = 1; i <= 6; ++i) {
    seventhBad += "p" + std::to_string(i) + ",1\n";
    if (i == 3) {
      seventhBad += " , ,\n\n";  // blank records use no row number
    }
  }
  // A quote inside a field that did not start with one is a read error. The good p8 after it does
  // not rescue the file: the rows already read are not returned either.
  seventhBad += "p7 \"x\",1\np8,1\n";
  // The blank inputs show that a byte-order mark, line breaks and records of blank cells do not
  // count as content. The first record with content is taken as the header even if no name in it
  // is known, so "foo,bar" fails for its missing part column and not as data.
  const std::vector<Case> cases = {
      {"empty", "", &ErrCSVInputEmpty, "csv input is empty"},
      {"only byte-order mark", "\xEF\xBB\xBF", &ErrCSVInputEmpty, "csv input is empty"},
      {"only line breaks", "\n\r\n\n", &ErrCSVInputEmpty, "csv input is empty"},
      {"only blank records", ",,\n , \n", &ErrCSVInputEmpty, "csv input is empty"},
      {"no part column", "qty,material\n1,x\n", &ErrMissingCSVColumn,
       "missing required csv column: part_name (accepted aliases: part, part_name, name, part_number)"},
      {"unrecognised header is still the header", " , \nfoo,bar\n", &ErrMissingCSVColumn,
       "missing required csv column: part_name"},
      {"no quantity column", "part,material\n", &ErrMissingCSVColumn,
       "missing required csv column: qty (accepted aliases: qty, quantity, count)"},
      {"broken header", "part,\"qty\n", nullptr, "failed to parse csv header: "},
      {"read error in the seventh data record", seventhBad, nullptr, "failed to parse csv row 7: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBOMCSV(c.text);
    ASSERT_FALSE(parsed);
    // Only the start is compared, because read errors go on with a position and some cases leave
    // out the list of aliases.
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
    if (c.cls != nullptr) {
      EXPECT_TRUE(base::Is(parsed.error(), *c.cls));
    }
  }
}

TEST(ParseBOMCSV, HeaderRolesAndIssues) {
  // The byte-order mark and the blank record ahead of the header are passed over. Column names
  // match whatever their case and whether their words are parted by a blank, a dot or a hyphen:
  // "unit.cost" and "PART-NUMBER" both find their field.
  auto parsed = ParseBOMCSV(
      "\xEF\xBB\xBF , ,\n"
      "Part Number, Qty, Gauge, Name, Colour,, unit.cost, PART-NUMBER\n"
      "P1, 2, 16ga, other, red, x, $3, other\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Headers, (std::vector<std::string>{"Part Number", "Qty", "Gauge", "Name", "Colour", "",
                                                       "unit.cost", "PART-NUMBER"}));
  // Of the eight columns just one draws a warning. The blank header is ignored silently, and so
  // are Name and PART-NUMBER, which are known names for a field that already has its column.
  ASSERT_EQ(parsed->Issues.size(), 1u);
  // Row 0 stands for the header, as data rows begin at 1.
  EXPECT_EQ(parsed->Issues[0].RowIndex, 0);
  EXPECT_EQ(parsed->Issues[0].Field, "Colour");
  EXPECT_EQ(parsed->Issues[0].Severity, "warning");
  EXPECT_EQ(parsed->Issues[0].Message, "unrecognized csv column \"Colour\" ignored");
  ASSERT_EQ(parsed->Rows.size(), 1u);
  EXPECT_EQ(parsed->Rows[0].PartName, "P1");  // the first part-name column wins
  EXPECT_EQ(parsed->Rows[0].Quantity, 2);
  // Without a material column the gauge is read as steel: 16ga gives 1.519, where aluminium would
  // give 1.29.
  EXPECT_EQ(parsed->Rows[0].ThicknessMM, 1.519);
  EXPECT_EQ(parsed->Rows[0].UnitCost, 3);
}

TEST(ParseBOMCSV, RowValuesAndTheirIssues) {
  struct Case {
    std::string line;  // under the header "part,qty,material,thickness,cost,notes"
    std::int64_t quantity;
    double unitCost;
    std::vector<std::string> issues;  // "field|severity|message"
  };
  // A bad quantity is an error and a bad cost a warning; both leave 0 in the row, which is still
  // returned. The two number forms differ: a cost may carry a dollar sign and thousands commas, so
  // "$1,250.00" is 1250, while the quantity "1,000" is refused. A blank cost is simply 0, but a
  // blank quantity is an error.
  const std::vector<Case> cases = {
      {"a,+3,,,$12.50,", 3, 12.5, {}},
      {"a,1,,,\"1,234.5\",", 1, 1234.5, {}},
      {"a,1,,,\"$1,250.00\",", 1, 1250, {}},
      {"a,1,,,,", 1, 0, {}},
      {"a,0,,,,", 0, 0, {"qty|error|invalid quantity \"0\": must be a positive integer"}},
      {"a,-2,,,,", 0, 0, {"qty|error|invalid quantity \"-2\": must be a positive integer"}},
      {"a,2.5,,,,", 0, 0, {"qty|error|invalid quantity \"2.5\": must be a positive integer"}},
      {"a,three,,,,", 0, 0, {"qty|error|invalid quantity \"three\": must be a positive integer"}},
      {"a,\"1,000\",,,,", 0, 0, {"qty|error|invalid quantity \"1,000\": must be a positive integer"}},
      {"a, ,,,,", 0, 0, {"qty|error|quantity is empty"}},
      {"a,1,,,-1,", 1, 0, {"unit_cost|warning|invalid unit cost \"-1\": expected non-negative number"}},
      {"a,1,,,abc,", 1, 0, {"unit_cost|warning|invalid unit cost \"abc\": expected non-negative number"}},
      {"a,1,,,inf,", 1, 0, {"unit_cost|warning|invalid unit cost \"inf\": expected non-negative number"}},
      {"a,1,,thick,,", 1, 0,
       {"thickness|warning|invalid thickness or gauge value: unrecognized format \"thick\""}},
      {"a,1,x,", 1, 0, {"|warning|row has 4 columns, expected 6; missing trailing cells treated as empty"}},
      {"a,1,,,,,7,8", 1, 0, {"|warning|row has 8 columns, expected 6; extra columns ignored"}},
      // Issue order: column count, name, quantity, thickness, cost.
      {",,,3 ft,x",
       0,
       0,
       {"|warning|row has 5 columns, expected 6; missing trailing cells treated as empty",
        "part_name|error|part name is empty", "qty|error|quantity is empty",
        "thickness|warning|invalid thickness or gauge value: unrecognized format \"3 ft\"",
        "unit_cost|warning|invalid unit cost \"x\": expected non-negative number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The header is the same for each case and one line follows it, so the row under test is
    // number 1 and six columns are expected.
    auto parsed = ParseBOMCSV("part,qty,material,thickness,cost,notes\n" + c.line + "\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->Rows.size(), 1u);
    const ParsedBOMRow& row = parsed->Rows[0];
    EXPECT_EQ(row.Quantity, c.quantity);
    EXPECT_EQ(row.UnitCost, c.unitCost);
    std::vector<std::string> got;
    for (const auto& i : row.Issues) {
      EXPECT_EQ(i.RowIndex, 1);
      got.push_back(i.Field + "|" + i.Severity + "|" + i.Message);
    }
    // Comparing whole vectors checks the order and the number of issues along with their text.
    EXPECT_EQ(got, c.issues);
    // With a single row and a clean header, the file's list has to hold as many issues as the row
    // does.
    EXPECT_EQ(parsed->Issues.size(), row.Issues.size());
  }
}

// A thickness repeated on many rows is read once per text and material:
// the gauge table still follows each row's material, and a bad cell still
// gives each of its rows the issue.
TEST(ParseBOMCSV, RepeatedThicknessesFollowEachRowsMaterial) {
  // Rows a to c share one text under three materials and d returns to the first, so a result
  // remembered by text alone would give a wrong thickness. Rows e and f repeat a failing pair, and
  // g fails with the same text under another material.
  auto parsed = ParseBOMCSV(
      "part,qty,material,thickness\n"
      "a,1,Mild Steel,16ga\n"
      "b,1,Aluminum,16ga\n"
      "c,1,304 SS,16ga\n"
      "d,1,Mild Steel,16ga\n"
      "e,1,Aluminum,2ga\n"
      "f,1,Aluminum,2ga\n"
      "g,1,Mild Steel,2ga\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Rows.size(), 7u);
  const std::vector<std::optional<double>> want = {1.519, 1.29, 1.588, 1.519, std::nullopt, std::nullopt, std::nullopt};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const ParsedBOMRow& r = parsed->Rows[i];
    if (want[i]) {
      ASSERT_TRUE(r.ThicknessMM);
      EXPECT_NEAR(*r.ThicknessMM, *want[i], 1e-9);
      EXPECT_TRUE(r.Issues.empty());
    } else {
      EXPECT_FALSE(r.ThicknessMM);
      ASSERT_EQ(r.Issues.size(), 1u);
      // The loop counts from 0 and rows from 1, so e, at index 4, is row 5.
      EXPECT_EQ(r.Issues[0].RowIndex, static_cast<std::int64_t>(i) + 1);
      // Index 6 is g, the mild steel row; the other two failures are aluminium.
      EXPECT_EQ(r.Issues[0].Message, std::string("invalid thickness or gauge value: unsupported ") +
                                         (i == 6 ? "steel" : "aluminum") + " gauge 2ga (\"2ga\")");
    }
  }
  // One entry for each of e, f and g: a repeated failure is reported again, not merged with the
  // first.
  EXPECT_EQ(parsed->Issues.size(), 3u);
}

TEST(ParseBOMCSV, BlankRecordsAreSkippedWithoutNumbers) {
  auto parsed = ParseBOMCSV("part,qty\r\na,1\r\n , \r\n\r\nb,x\r\nc,2");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Rows.size(), 3u);
  EXPECT_EQ(parsed->Rows[1].PartName, "b");
  EXPECT_EQ(parsed->Rows[1].RowIndex, 2);
  EXPECT_EQ(parsed->Rows[2].RowIndex, 3);
  ASSERT_EQ(parsed->Issues.size(), 1u);
  // The issue is b's quantity "x", and it carries b's row number rather than its line.
  EXPECT_EQ(parsed->Issues[0].RowIndex, 2);
}

TEST(ParseBOMCSV, RowCountIsBounded) {
  std::string text = "part,qty\n";
  // Fills the file to exactly the limit, which must still parse; the header does not count towards
  // it. One row more fails the whole file instead of being cut off.
  for (int i = 0; i < kMaxBOMCSVRows; ++i) {
    text += "p,1\n";
  }
  auto atLimit = ParseBOMCSV(text);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->Rows.size(), static_cast<size_t>(kMaxBOMCSVRows));
  auto over = ParseBOMCSV(text + "p,1\n");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrCSVTooManyRows));
  EXPECT_EQ(over.error().message(), "csv has too many rows: more than 10000 data rows");
}

TEST(NormalizeThickness, Forms) {
  struct Case {
    std::string raw;
    std::string material;
    double mm;            // when `error` is empty
    std::string error;    // the whole message otherwise
  };
  // A bare number is millimetres and a bare fraction is inches: "3" is 3, but "1 1/2" is 1.5 *
  // 25.4 = 38.1. Results are rounded to three decimals, and the test for a positive value comes
  // after that, so 0.0005 becomes 0.001 while 0.0004 becomes 0 and is refused. Without a material
  // a gauge is looked up as steel, as the 21ga message shows. Four hundred nines exceed the
  // largest double, about 1.8e308, and 305 nines do not, so they end in different messages.
  const std::vector<Case> cases = {
      {"11ga", "", 3.038, ""},
      {"16ga", "304 SS", 1.588, ""},
      {"16ga", "6061-T6", 1.29, ""},
      {"16ga", "A36", 1.519, ""},
      {"#16 gauge", "Stainless Steel", 1.588, ""},
      {"14 GA.", "", 1.897, ""},
      {"10g", "aluminum 5052", 2.588, ""},
      {"7ga", "stainless aluminum", 4.762, ""},
      {"30ga", "Aluminum", 0,
       "invalid thickness or gauge value: unsupported aluminum gauge 30ga (\"30ga\")"},
      {"21ga", "", 0, "invalid thickness or gauge value: unsupported steel gauge 21ga (\"21ga\")"},
      {"0ga", "", 0, "invalid thickness or gauge value: \"0ga\""},
      {"99999999999999999999ga", "", 0, "invalid thickness or gauge value: \"99999999999999999999ga\""},
      {"1/8", "", 3.175, ""},
      {"3/16\"", "", 4.762, ""},
      {"1 1/2\"", "", 38.1, ""},
      {"1 1/2 in", "", 38.1, ""},
      {"5/8 inches", "", 15.875, ""},
      {"1/0", "", 0, "invalid thickness or gauge value: invalid fraction \"1/0\""},
      {"0/4", "", 0, "invalid thickness or gauge value: thickness must be positive (\"0/4\")"},
      {"3", "", 3, ""},
      {"0.25in", "", 6.35, ""},
      {"6.35 MM", "", 6.35, ""},
      {".125\"", "", 3.175, ""},
      {"2.5cm", "", 25, ""},
      {"0.25 cm", "", 2.5, ""},
      {"1.", "", 1, ""},
      {"-3 mm", "", 0, "invalid thickness or gauge value: thickness must be positive (\"-3 mm\")"},
      {"0", "", 0, "invalid thickness or gauge value: thickness must be positive (\"0\")"},
      {"0.0004", "", 0, "invalid thickness or gauge value: thickness must be positive (\"0.0004\")"},
      {"1/77777777777", "", 0,
       "invalid thickness or gauge value: thickness must be positive (\"1/77777777777\")"},
      {"0.0005", "", 0.001, ""},
      {"3 ft", "", 0, "invalid thickness or gauge value: unrecognized format \"3 ft\""},
      {"1-1/2", "", 0, "invalid thickness or gauge value: unrecognized format \"1-1/2\""},
      {"12 gauge steel", "", 0, "invalid thickness or gauge value: unrecognized format \"12 gauge steel\""},
      {"  ", "", 0, "invalid thickness or gauge value: empty value"},
      {std::string(400, '9'), "", 0,
       "invalid thickness or gauge value: thickness must be positive (\"" + std::string(400, '9') + "\")"},
      {std::string(305, '9') + " in", "", 0,
       "invalid thickness or gauge value: thickness out of range (\"" + std::string(305, '9') + " in\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + " / " + c.material);
    auto mm = NormalizeThickness(c.raw, c.material);
    if (c.error.empty()) {
      ASSERT_TRUE(mm) << mm.error().message();
      // Compared exactly, so an unrounded result such as 4.7625 for 3/16 would fail.
      EXPECT_EQ(*mm, c.mm);
    } else {
      ASSERT_FALSE(mm);
      EXPECT_EQ(mm.error().message(), c.error);
      // The messages differ, but callers can test for one error class whatever went wrong.
      EXPECT_TRUE(base::Is(mm.error(), ErrInvalidThickness));
    }
  }
}

// Every record read, copied out once the whole text is read: a field
// unquoted in place must not be touched by what is read after it.
std::vector<std::vector<std::string>> readAll(std::string text, std::string* error = nullptr) {
  // The reader works directly on this function's own copy of the text. The views it gives out
  // point into that copy and hold until the function returns.
  CSVReader reader(text.data(), text.size());
  std::vector<std::vector<std::string_view>> records;
  std::vector<std::string_view> record;
  // Ends on a failed read or on a false result, which means the text is used up. Records read
  // before a failure are kept, and the caller's error string is left alone when there is none.
  for (;;) {
    auto got = reader.Read(record);
    if (!got && error != nullptr) {
      *error = got.error().message();
    }
    if (!got || !*got) {
      break;
    }
    // Copies the views, not the characters, so later damage to the text would show in the strings
    // made below.
    records.push_back(record);
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& r : records) {
    out.emplace_back(r.begin(), r.end());
  }
  return out;
}

TEST(CSVReader, Quoting) {
  using Records = std::vector<std::vector<std::string>>;
  // Blanks before an opening quote are skipped, a line break inside quotes comes out as a plain
  // \n, the empty line gives no record, and a lone \r at the very end of the text is dropped.
  EXPECT_EQ(readAll("a, \"b,c\",\"d\"\"e\"\r\n\n\"multi\r\nline\",x\r"),
            (Records{{"a", "b,c", "d\"e"}, {"multi\nline", "x"}}));
  // Leading blanks go but trailing ones stay. A line holding one blank is a record with one empty
  // field, unlike a line with nothing on it.
  EXPECT_EQ(readAll("  a ,b\n \n,\n\"\"\n"), (Records{{"a ", "b"}, {""}, {"", ""}, {""}}));
  // A \r inside a line, with no \n behind it, is ordinary data and ends no record.
  EXPECT_EQ(readAll("a,b\rc\n"), (Records{{"a", "b\rc"}}));
  EXPECT_EQ(readAll("\"x\"\"\"\"y\",\"\"\"q\"\"\"\r\n\"two\r\n\"\"lines\"\"\r\nend\",z\n"),
            (Records{{"x\"\"y", "\"q\""}, {"two\n\"lines\"\nend", "z"}}));
}

TEST(CSVReader, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok\na\"b,c\n", "parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"\"a\" ,b\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"\"a\nb\nc", "record on line 1; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
      {"x,\"abc", "parse error on line 1, column 7: extraneous or missing \" in quoted-field"},
      {std::string(kMaxCSVFields, ','), "record on line 1: more than 1024 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    std::string error;
    readAll(c.text, &error);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // One comma fewer makes exactly the permitted number of fields, which must be read without an
  // error.
  EXPECT_EQ(readAll(std::string(kMaxCSVFields - 1, ','), &error).at(0).size(), kMaxCSVFields);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace spindrake::shopsuite
