#pragma once
// A reader of comma-separated records with RFC 4180 quoting, set up the
// way bill-of-materials files are read: records end at LF or CRLF, empty
// lines are skipped, records may have any number of fields, leading white
// space of a field is dropped (so a quoted field may follow ", "), and
// quoting is strict (a quote inside an unquoted field, or text after a
// closing quote, is an error naming the line and column).

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shopsuite {

// A record with more fields than this is refused, so that a file of commas
// cannot turn into millions of cells.
inline constexpr size_t kMaxCSVFields = 1024;

class CSVReader {
 public:
  // Reads the text where it is and unquotes quoted fields in place (their
  // text only shrinks), so that every field read is a view of it: the text
  // must outlive the fields, and is not CSV any more once read.
  CSVReader(char* text, size_t size) : text_(text), size_(size) {}

  // Reads the next record into `record` (cleared first): true when one was
  // read, false at the end of the input.
  base::Result<bool> Read(std::vector<std::string_view>& record);

 private:
  struct Line {
    char* begin = nullptr;
    char* end = nullptr;    // before the line end
    bool newline = false;   // ended by LF (or CRLF)
    bool eof = false;       // nothing was left to read
  };
  Line readLine();

  char* text_;
  size_t size_;
  size_t pos_ = 0;
  int numLine_ = 0;
};

}  // namespace spindrake::shopsuite
