/*
 * Turns the text of a spreadsheet CSV export into bill-of-materials rows. ParseBOMCSV takes the
 * text over, finds the header, maps its names to column roles, then hands each record to
 * parseBOMRecord, which leaves bad cells as issues on the row. The rows' texts view one heap
 * buffer that the CSV reader unquotes in place, so the result has to carry that buffer with it.
 * Thickness cells pass through a memo to NormalizeThickness, which can also be called by itself.
 */
#include "shopsuite/csv_bom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/strconv.h"
#include "base/text_case.h"
#include "base/text_space.h"
#include "shopsuite/csv_reader.h"
#include "shopsuite/errors.h"

namespace spindrake::shopsuite {

namespace {

// The values index RoleColumns directly, so slot 0 stays unused and a new role needs kRoleCount
// raised above it.
enum csvColumnRole : int {
  columnPartName = 1,
  columnQuantity = 2,
  columnMaterial = 3,
  columnThickness = 4,
  columnUnitCost = 5,
  columnNotes = 6,
  columnProfile = 7,
};
constexpr int kRoleCount = 8;

// Column of each role (index by role), -1 when the file has none.
using RoleColumns = std::array<int, kRoleCount>;

// Keys must be spelled as normalizeHeaderKey returns them, in lower case with single spaces, or no
// header can find them: "Part_No." is looked up as "part no".
const std::map<std::string, csvColumnRole, std::less<>>& csvHeaderAliases() {
  static const std::map<std::string, csvColumnRole, std::less<>> aliases = {
      {"part", columnPartName},
      {"part name", columnPartName},
      {"part number", columnPartName},
      {"part no", columnPartName},
      {"name", columnPartName},
      {"item", columnPartName},
      {"component", columnPartName},
      {"qty", columnQuantity},
      {"quantity", columnQuantity},
      {"count", columnQuantity},
      {"pcs", columnQuantity},
      {"pieces", columnQuantity},
      {"material", columnMaterial},
      {"alloy", columnMaterial},
      {"grade", columnMaterial},
      {"mat", columnMaterial},
      {"metal", columnMaterial},
      {"thickness", columnThickness},
      {"thickness mm", columnThickness},
      {"gauge", columnThickness},
      {"ga", columnThickness},
      {"wall", columnThickness},
      {"wall thickness", columnThickness},
      {"unit cost", columnUnitCost},
      {"unit price", columnUnitCost},
      {"price", columnUnitCost},
      {"cost", columnUnitCost},
      {"rate", columnUnitCost},
      {"notes", columnNotes},
      {"note", columnNotes},
      {"description", columnNotes},
      {"desc", columnNotes},
      {"comment", columnNotes},
      {"comments", columnNotes},
      {"remarks", columnNotes},
      {"profile", columnProfile},
      {"profile label", columnProfile},
      {"shape", columnProfile},
      {"stock", columnProfile},
  };
  return aliases;
}

// Sheet gauge number to inches.
struct GaugeTable {
  std::string_view name;
  // Gaps stay gaps: steel has 20 and 22 but no 21, and a missing number is refused by the lookup,
  // not interpolated.
  std::map<std::int64_t, double> inches;
};

const GaugeTable& steelGaugeInches() {
  static const GaugeTable t{"steel",
                            {{3, 0.2391},  {4, 0.2242},  {5, 0.2092},  {6, 0.1943},  {7, 0.1793},  {8, 0.1644},
                             {9, 0.1495},  {10, 0.1345}, {11, 0.1196}, {12, 0.1046}, {13, 0.0897}, {14, 0.0747},
                             {15, 0.0673}, {16, 0.0598}, {17, 0.0538}, {18, 0.0478}, {19, 0.0418}, {20, 0.0359},
                             {22, 0.0299}, {24, 0.0239}, {26, 0.0179}, {28, 0.0149}, {30, 0.012}}};
  return t;
}

// A gauge number has no fixed size across metals: 11 is 0.125 in here but 0.1196 in for steel, so
// the table must be chosen before the lookup.
const GaugeTable& stainlessGaugeInches() {
  static const GaugeTable t{"stainless steel",
                            {{7, 0.1875},
                             {8, 0.1719},
                             {10, 0.1406},
                             {11, 0.125},
                             {12, 0.1094},
                             {14, 0.0781},
                             {16, 0.0625},
                             {18, 0.05},
                             {20, 0.0375},
                             {22, 0.0313},
                             {24, 0.025},
                             {26, 0.0188}}};
  return t;
}

const GaugeTable& aluminumGaugeInches() {
  static const GaugeTable t{"aluminum",
                            {{6, 0.162},
                             {8, 0.1285},
                             {10, 0.1019},
                             {11, 0.0907},
                             {12, 0.0808},
                             {14, 0.0641},
                             {16, 0.0508},
                             {18, 0.0403},
                             {20, 0.032},
                             {22, 0.0253},
                             {24, 0.0201}}};
  return t;
}

// The suffix is required. A bare "11" is no gauge; it falls through to the decimal pattern and is
// read as 11 mm.
const RE2& gaugePattern() {
  static const RE2 re(R"re((?i)^\s*#?(\d+)\s*(?:ga\.?|gauge|g)\s*$)re");
  return re;
}
// The whole number is set off by a space, as in "1 1/2"; for "3/16" its group is empty and the
// caller counts it as 0.
const RE2& fractionPattern() {
  static const RE2 re(R"re((?i)^\s*(?:(\d+)\s+)?(\d+)\s*/\s*(\d+)\s*(?:"|in\.?|inch|inches)?\s*$)re");
  return re;
}
// A sign is let through so that "-3" is answered with "must be positive" and not as an
// unrecognized format.
const RE2& decimalPattern() {
  static const RE2 re(R"re((?i)^\s*([+-]?(?:\d+(?:\.\d*)?|\.\d+))\s*(mm|cm|in\.?|inch|inches|")?\s*$)re");
  return re;
}

// The order matters: a text naming both stainless and aluminum is stainless.
const GaugeTable& gaugeTableForMaterial(std::string_view material) {
  const std::string m = base::ToLower(base::TrimSpace(material));
  // Matches anywhere in the text, so "304L sheet" is enough without the word stainless.
  auto has = [&m](std::string_view w) { return m.find(w) != std::string::npos; };
  if (has("stainless") || has("304") || has("316")) {
    return stainlessGaugeInches();
  }
  if (has("alum") || has("6061") || has("5052")) {
    return aluminumGaugeInches();
  }
  // Steel is the fallback, for an empty material as well as for a name that none of the tests
  // find.
  return steelGaugeInches();
}

// Halves round away from zero. 11 gauge steel is 0.1196 * 25.4 = 3.03784 mm and comes out as
// 3.038.
double roundToThousandth(double mm) { return std::round(mm * 1000) / 1000; }

base::Error invalidThickness(std::string_view detail) { return classError(ErrInvalidThickness, detail); }

// Lower-case, with "_", "-" and "." read as spaces and runs of space as one.
std::string normalizeHeaderKey(std::string_view text) {
  std::string folded = base::ToLower(base::TrimSpace(text));
  for (char& c : folded) {
    if (c == '_' || c == '-' || c == '.') {
      c = ' ';
    }
  }
  std::string out;
  for (std::string_view w : base::Fields(folded)) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.append(w);
  }
  return out;
}

// A role without a column and a record too short to reach its column both read as empty, so
// callers need no bounds check of their own.
std::string_view cellValue(const std::vector<std::string_view>& record, const RoleColumns& roles,
                           csvColumnRole role) {
  const int col = roles[role];
  if (col < 0 || static_cast<size_t>(col) >= record.size()) {
    return {};
  }
  return base::TrimSpace(record[static_cast<size_t>(col)]);
}

bool blankRecord(const std::vector<std::string_view>& record) {
  for (std::string_view cell : record) {
    if (!base::TrimSpace(cell).empty()) {
      return false;
    }
  }
  return true;
}

// Copies the row's RowIndex into the issue, so the index must be set before the first call.
void addIssue(ParsedBOMRow& row, std::string field, std::string_view severity, std::string message) {
  row.Issues.push_back(CSVRowIssue{row.RowIndex, std::move(field), std::string(severity), std::move(message)});
}

// Thickness cells already read, by text and material: a BOM repeats a few
// thicknesses on many rows. The texts are views of the file's text.
class ThicknessMemo {
 public:
  // Failures are remembered like values, so a repeated bad cell gets the same message again. The
  // material belongs to the key because one gauge text gives different thicknesses for different
  // metals. The returned reference outlasts later insertions, since an unordered_map does not move
  // its elements when it rehashes.
  const base::Result<double>& Normalize(std::string_view raw, std::string_view material) {
    auto it = seen_.find(Key{raw, material});
    if (it == seen_.end()) {
      it = seen_.emplace(Key{raw, material}, NormalizeThickness(raw, material)).first;
    }
    return it->second;
  }

 private:
  struct Key {
    std::string_view raw;
    std::string_view material;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      return h(k.raw) * 31 + h(k.material);
    }
  };
  std::unordered_map<Key, base::Result<double>, KeyHash> seen_;
};

// Never fails: a bad cell leaves its field at the default and adds an issue, so each non-blank
// record yields a row. Errors are kept for the name and the quantity, without which the row cannot
// be used; everything else is a warning.
ParsedBOMRow parseBOMRecord(std::int64_t rowNumber, const std::vector<std::string_view>& record,
                            size_t headerColumns, const RoleColumns& roles, ThicknessMemo& thicknesses) {
  ParsedBOMRow row;
  row.RowIndex = rowNumber;
  row.PartName = cellValue(record, roles, columnPartName);
  const std::string_view qty = cellValue(record, roles, columnQuantity);
  row.Material = cellValue(record, roles, columnMaterial);
  row.RawThickness = cellValue(record, roles, columnThickness);
  const std::string_view cost = cellValue(record, roles, columnUnitCost);
  row.Notes = cellValue(record, roles, columnNotes);
  row.ProfileLabel = cellValue(record, roles, columnProfile);

  // The field name is empty because the issue concerns the whole row. Cells are still read by
  // position, so a short row loses only its trailing values.
  if (record.size() > headerColumns) {
    addIssue(row, "", kSeverityWarning,
             fmt::format("row has {} columns, expected {}; extra columns ignored", record.size(), headerColumns));
  } else if (record.size() < headerColumns) {
    addIssue(row, "", kSeverityWarning,
             fmt::format("row has {} columns, expected {}; missing trailing cells treated as empty", record.size(),
                         headerColumns));
  }
  if (row.PartName.empty()) {
    addIssue(row, "part_name", kSeverityError, "part name is empty");
  }
  if (qty.empty()) {
    addIssue(row, "qty", kSeverityError, "quantity is empty");
  } else if (auto q = base::ParseInt(qty); q && *q >= 1) {
    // Set only for 1 or more, which lets a Quantity of 0 stand for a missing or invalid one.
    row.Quantity = *q;
  } else {
    addIssue(row, "qty", kSeverityError,
             fmt::format("invalid quantity {}: must be a positive integer", base::Quote(qty)));
  }
  // An empty cell is no issue and leaves ThicknessMM unset. After a failed reading RawThickness
  // still holds the cell's text for the user to see.
  if (!row.RawThickness.empty()) {
    if (const auto& mm = thicknesses.Normalize(row.RawThickness, row.Material)) {
      row.ThicknessMM = *mm;
    } else {
      addIssue(row, "thickness", kSeverityWarning, mm.error().message());
    }
  }
  if (!cost.empty()) {
    // Works on a copy of the view so that the message below can quote the cell as written.
    // "$1,234.50" loses the dollar sign, then the comma, and is parsed from "1234.50".
    std::string_view v = cost;
    if (v.starts_with('$')) {
      v.remove_prefix(1);
    }
    v = base::TrimSpace(v);
    // Thousands separators are left out; most costs have none.
    std::string digits;
    if (v.find(',') != std::string_view::npos) {
      for (char c : v) {
        if (c != ',') {
          digits.push_back(c);
        }
      }
      // From here v views the local string, which therefore has to be declared outside this block
      // to live until the parse.
      v = digits;
    }
    auto value = base::ParseFloat(v);
    // The finite test is needed beside the sign test, as infinity would pass for a non-negative
    // number.
    if (value && std::isfinite(*value) && *value >= 0) {
      row.UnitCost = *value;
    } else {
      addIssue(row, "unit_cost", kSeverityWarning,
               fmt::format("invalid unit cost {}: expected non-negative number", base::Quote(cost)));
    }
  }
  return row;
}

}  // namespace

// Tries gauge, fraction and decimal in that order. Each branch leaves unrounded millimetres in mm,
// and the shared end rounds them and checks the range, so a new format only has to set mm.
base::Result<double> NormalizeThickness(std::string_view raw, std::string_view material) {
  const std::string_view value = base::TrimSpace(raw);
  if (value.empty()) {
    return base::Fail(invalidThickness("empty value"));
  }
  auto quoted = [value] { return base::Quote(value); };
  re2::StringPiece a, b, c;
  double mm = 0;
  // A gauge has a "g" and a fraction a "/": the patterns run only where they can match.
  const bool mayBeGauge = value.find_first_of("gG") != std::string_view::npos;
  const bool mayBeFraction = value.find('/') != std::string_view::npos;
  if (mayBeGauge && RE2::FullMatch(value, gaugePattern(), &a)) {
    // Zero is refused here with the plain message, before a table is consulted.
    auto gauge = base::ParseInt(a);
    if (!gauge || *gauge == 0) {
      return base::Fail(invalidThickness(quoted()));
    }
    const GaugeTable& table = gaugeTableForMaterial(material);
    auto it = table.inches.find(*gauge);
    if (it == table.inches.end()) {
      return base::Fail(invalidThickness(fmt::format("unsupported {} gauge {}ga ({})", table.name, *gauge, quoted())));
    }
    mm = it->second * 25.4;
  } else if (mayBeFraction && RE2::FullMatch(value, fractionPattern(), &a, &b, &c)) {
    std::int64_t whole = 0;
    if (!a.empty()) {
      auto w = base::ParseInt(a);
      if (!w) {
        return base::Fail(invalidThickness(quoted()));
      }
      whole = *w;
    }
    auto num = base::ParseInt(b);
    auto den = base::ParseInt(c);
    // The zero denominator must be caught before the division below.
    if (!num || !den || *den == 0) {
      return base::Fail(invalidThickness(fmt::format("invalid fraction {}", quoted())));
    }
    // A fraction is in inches even without a unit: "1 1/2" gives 1 + 1/2 = 1.5, then 1.5 * 25.4 =
    // 38.1 mm. "0/4" parses but is stopped by the next test.
    const double inches = static_cast<double>(whole) + static_cast<double>(*num) / static_cast<double>(*den);
    if (!(inches > 0)) {
      return base::Fail(invalidThickness(fmt::format("thickness must be positive ({})", quoted())));
    }
    mm = inches * 25.4;
  } else if (RE2::FullMatch(value, decimalPattern(), &a, &b)) {
    auto number = base::ParseFloat(a);
    if (!number || !std::isfinite(*number) || !(*number > 0)) {
      return base::Fail(invalidThickness(fmt::format("thickness must be positive ({})", quoted())));
    }
    const std::string unit = base::ToLower(base::TrimSpace(b));
    // Without a unit the number is already millimetres. "0.5 cm" becomes 5 and "0.25 in" becomes
    // 6.35.
    mm = *number;
    if (unit == "cm") {
      mm = *number * 10;
    } else if (unit == "in" || unit == "in." || unit == "inch" || unit == "inches" || unit == "\"") {
      mm = *number * 25.4;
    }
  } else {
    return base::Fail(invalidThickness(fmt::format("unrecognized format {}", quoted())));
  }
  const double rounded = roundToThousandth(mm);
  // Hundreds of digits make a finite number whose millimetres are not.
  if (!std::isfinite(rounded)) {
    return base::Fail(invalidThickness(fmt::format("thickness out of range ({})", quoted())));
  }
  // Less than half a micrometre rounds to nothing, which is no thickness.
  if (!(rounded > 0)) {
    return base::Fail(invalidThickness(fmt::format("thickness must be positive ({})", quoted())));
  }
  return rounded;
}

namespace {

// The UTF-16 form of a spreadsheet's "Unicode text" export, from its byte
// order mark or the zero byte beside each ASCII character; empty otherwise.
std::string_view utf16Form(std::string_view text) {
  // The size test guards the look at the second byte. Exactly one of the two bytes must be zero,
  // and which one it is tells the byte order.
  if (text.starts_with("\xFF\xFE") || (text.size() >= 2 && text[0] != 0 && text[1] == 0)) {
    return "UTF-16 LE";
  }
  if (text.starts_with("\xFE\xFF") || (text.size() >= 2 && text[0] == 0 && text[1] != 0)) {
    return "UTF-16 BE";
  }
  return {};
}

}  // namespace

base::Result<CSVParseResult> ParseBOMCSV(std::string file) {
  if (std::string_view form = utf16Form(file); !form.empty()) {
    return base::Fail(
        classError(ErrCSVNotUTF8, fmt::format("the file is {} encoded; save it as CSV UTF-8 and import it again", form)));
  }
  // On the heap, so that the rows' views stay where they are as the result moves.
  auto owned = std::make_shared<std::string>(std::move(file));
  // A UTF-8 byte order mark is skipped, as it would otherwise stand in front of the first header
  // name.
  const size_t skip = std::string_view(*owned).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::string_view text = std::string_view(*owned).substr(skip);
  if (base::TrimSpace(text).empty()) {
    return base::Fail(ErrCSVInputEmpty);
  }
  // A row a line at most, so the rows are not moved as they are added.
  size_t lines = 0;
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(
                                        text.data() + text.size() - p)))) != nullptr;
       ++p) {
    // A ceiling, not a row count: the header, blank lines and line breaks inside quotes are
    // counted too. The 1 added at the reserve covers a last line without a line break.
    ++lines;
  }
  // The reader gets the writable buffer because it unquotes in place; the views it hands out point
  // into that same buffer.
  CSVReader reader{owned->data() + skip, text.size()};
  std::vector<std::string_view> record;

  for (;;) {
    auto got = reader.Read(record);
    if (!got) {
      return base::Fail(base::Wrap(got.error(), "failed to parse csv header"));
    }
    // Reached by a file of separators alone, such as ",,", which the white space test above lets
    // through.
    if (!*got) {
      return base::Fail(ErrCSVInputEmpty);
    }
    if (!blankRecord(record)) {
      break;
    }
  }

  CSVParseResult result;
  result.Text = owned;
  RoleColumns roles;
  roles.fill(-1);
  const auto& aliases = csvHeaderAliases();
  for (size_t i = 0; i < record.size(); ++i) {
    std::string header(base::TrimSpace(record[i]));
    const std::string key = normalizeHeaderKey(header);
    if (auto it = aliases.find(key); it != aliases.end()) {
      // The leftmost column of a role wins. With both "Part" and "Name" present, "Part" supplies
      // the name and "Name" is passed over without an issue.
      if (roles[it->second] < 0) {
        roles[it->second] = static_cast<int>(i);
      }
    } else if (!key.empty()) {
      result.Issues.push_back(CSVRowIssue{0, header, std::string(kSeverityWarning),
                                          fmt::format("unrecognized csv column {} ignored", base::Quote(header))});
    }
    // Moved only now, since the issue above still needs the text. Unrecognized and empty headers
    // are listed too, so Headers keeps the file's column positions.
    result.Headers.push_back(std::move(header));
  }
  if (roles[columnPartName] < 0) {
    return base::Fail(
        classError(ErrMissingCSVColumn, "part_name (accepted aliases: part, part_name, name, part_number)"));
  }
  if (roles[columnQuantity] < 0) {
    return base::Fail(classError(ErrMissingCSVColumn, "qty (accepted aliases: qty, quantity, count)"));
  }

  // Must be taken before the loop, which refills the same record vector.
  const size_t headerColumns = record.size();
  result.Rows.reserve(std::min(lines + 1, static_cast<size_t>(kMaxBOMCSVRows)));
  std::int64_t rowNumber = 0;
  ThicknessMemo thicknesses;
  for (;;) {
    auto got = reader.Read(record);
    if (!got) {
      // The failing record has not been counted yet, hence the 1 added. Blank records do not
      // count, so this is a data row number and not a line number.
      return base::Fail(base::Wrapf(got.error(), "failed to parse csv row {}: {}", rowNumber + 1));
    }
    if (!*got) {
      break;
    }
    if (blankRecord(record)) {
      continue;
    }
    // Exactly kMaxBOMCSVRows rows pass; one more refuses the whole file instead of cutting it
    // short.
    if (++rowNumber > kMaxBOMCSVRows) {
      return base::Fail(classError(ErrCSVTooManyRows, fmt::format("more than {} data rows", kMaxBOMCSVRows)));
    }
    ParsedBOMRow row = parseBOMRecord(rowNumber, record, headerColumns, roles, thicknesses);
    if (!row.Issues.empty()) {
      // Copied, not moved, because the row keeps its own issues beside the combined list.
      result.Issues.insert(result.Issues.end(), row.Issues.begin(), row.Issues.end());
    }
    result.Rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace spindrake::shopsuite
