#pragma once
// Bills of materials from spreadsheet CSV files: one row per part with its
// quantity and, where known, material, thickness or gauge, unit cost, notes
// and stock shape. Bad cell values never refuse the file; they become
// issues on the row for the user to review. Only unreadable CSV, a file of
// too many rows, or one without a part-name or quantity column is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shopsuite {

inline const base::ErrorClass ErrCSVInputEmpty{"csv input is empty"};
inline const base::ErrorClass ErrMissingCSVColumn{"missing required csv column"};
inline const base::ErrorClass ErrCSVNotUTF8{"csv file is not UTF-8 text"};
inline const base::ErrorClass ErrInvalidThickness{"invalid thickness or gauge value"};
inline const base::ErrorClass ErrCSVTooManyRows{"csv has too many rows"};

// More data rows than a bill of materials holds in practice; each row is
// matched against every solid of the session afterwards.
inline constexpr int kMaxBOMCSVRows = 10000;

// "warning": the row is usable, a value was dropped or assumed.
// "error": the row is unusable until corrected.
using CSVIssueSeverity = std::string;
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityError = "error";

struct CSVRowIssue {
  std::int64_t RowIndex = 0;  // 0 for the header row
  std::string Field;
  CSVIssueSeverity Severity;
  std::string Message;
};

// A data row. Its texts (trimmed cells) are views of the file's text.
struct ParsedBOMRow {
  std::int64_t RowIndex = 0;  // 1-based among the non-blank data rows
  std::string_view PartName;
  std::int64_t Quantity = 0;  // 0 when empty or invalid
  std::string_view Material;
  std::string_view RawThickness;
  std::optional<double> ThicknessMM;
  double UnitCost = 0;
  std::string_view Notes;
  std::string_view ProfileLabel;
  std::vector<CSVRowIssue> Issues;
};

struct CSVParseResult {
  std::vector<std::string> Headers;
  std::vector<ParsedBOMRow> Rows;
  // Header issues first, then each row's, in the order they were found.
  std::vector<CSVRowIssue> Issues;
  // The file's text, unquoted where it was read: what the rows' texts view.
  std::shared_ptr<const std::string> Text;
};

// Reads the file in one pass over its text, which the result keeps.
base::Result<CSVParseResult> ParseBOMCSV(std::string text);

// Millimetres (rounded to 0.001) from a thickness cell: a sheet gauge
// ("11ga", "#16 gauge", read with the table for `material`), an inch
// fraction ("3/16\"", "1 1/2 in") or a number with an optional unit (mm,
// cm, in, "). Errors wrap ErrInvalidThickness.
base::Result<double> NormalizeThickness(std::string_view raw, std::string_view material);

}  // namespace spindrake::shopsuite
