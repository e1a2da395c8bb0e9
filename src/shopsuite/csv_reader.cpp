/*
 * Splits CSV text into records without copying the cells: fields are views into the caller's
 * buffer. Read takes lines from readLine, skips empty ones and cuts the rest at commas; a quoted
 * field may pull in further lines. Unquoting shifts text toward the front within the field's own
 * bytes, so earlier views stay valid, but the buffer must be writable and outlive the views.
 */
#include "shopsuite/csv_reader.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/text_space.h"
#include "base/utf8.h"

namespace spindrake::shopsuite {

namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

// Columns are counted in bytes from 1. The record's first line is named as well when the error
// lies on a later one.
base::Error parseError(int startLine, int line, int col, std::string_view what) {
  if (startLine != line) {
    return base::Errorf("record on line {}; parse error on line {}, column {}: {}", startLine, line, col, what);
  }
  return base::Errorf("parse error on line {}, column {}: {}", line, col, what);
}

// Bytes of leading white space (whole UTF-8 characters).
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // An ASCII byte other than a space ends it without decoding.
    if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80 && b != ' ' && (b < '\t' || b > '\r')) {
      break;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (!base::IsSpaceRune(r)) {
      break;
    }
    i += n;
  }
  return i;
}

}  // namespace

// Cuts the next line out of the buffer, without its line end, and moves pos_ past it. At the end
// of input only eof is set and the line number stays.
CSVReader::Line CSVReader::readLine() {
  Line line;
  if (pos_ >= size_) {
    line.eof = true;
    return line;
  }
  ++numLine_;
  line.begin = text_ + pos_;
  const auto* nl = static_cast<char*>(std::memchr(line.begin, '\n', size_ - pos_));
  if (nl == nullptr) {
    line.end = text_ + size_;
    pos_ = size_;
  } else {
    line.end = const_cast<char*>(nl);
    line.newline = true;
    pos_ = static_cast<size_t>(nl - text_) + 1;
  }
  // A carriage return before the line end (or the end of input) is dropped.
  if (line.end != line.begin && line.end[-1] == '\r') {
    --line.end;
  }
  return line;
}

// Yields true with a filled record, false at the end of input, or an error. The record is cleared
// first, so its earlier views must be copied if they are still wanted.
base::Result<bool> CSVReader::Read(std::vector<std::string_view>& record) {
  record.clear();
  Line line;
  for (;;) {
    line = readLine();
    if (line.eof) {
      return false;
    }
    if (line.begin != line.end) {
      break;
    }
  }
  const int recLine = numLine_;
  char* p = line.begin;
  char* end = line.end;
  bool newline = line.newline;
  int posLine = numLine_;
  int col = 1;
  const auto rest = [&] { return std::string_view(p, static_cast<size_t>(end - p)); };
  // Asked once each field is read whole.
  const auto tooMany = [&] {
    return base::Fail(base::Errorf("record on line {}: more than {} fields", recLine, kMaxCSVFields));
  };

  for (;;) {
    const size_t sp = leadingSpace(rest());
    p += sp;
    col += static_cast<int>(sp);
    // At the line's end this branch adds an empty field, so "a,b," has three.
    if (p == end || *p != '"') {
      // Cells are short: one loop finds the comma and any quote before it.
      const char* stop = p;
      while (stop != end && *stop != ',' && *stop != '"') {
        ++stop;
      }
      const auto n = static_cast<size_t>(stop - p);
      if (stop != end && *stop == '"') {
        return base::Fail(parseError(recLine, numLine_, col + static_cast<int>(n), kErrBareQuote));
      }
      record.emplace_back(p, n);
      if (record.size() > kMaxCSVFields) {
        return tooMany();
      }
      if (stop == end) {
        return true;
      }
      p += n + 1;
      col += static_cast<int>(n + 1);
      continue;
    }
    // Quoted field, possibly over several lines. Its text is written from
    // its first byte on, never ahead of what is read.
    ++p;
    col += 1;
    char* const start = p;
    char* w = p;
    // Until a doubled quote or a dropped carriage return has been passed, w equals the source and
    // nothing moves. Afterwards the ranges can overlap, which is why this is memmove.
    const auto keep = [&w](const char* from, size_t n) {
      if (w != from) {
        std::memmove(w, from, n);
      }
      w += n;
    };
    const auto field = [&] { return std::string_view(start, static_cast<size_t>(w - start)); };
    for (;;) {
      const size_t q = rest().find('"');
      if (q != std::string_view::npos) {
        keep(p, q);
        p += q + 1;
        col += static_cast<int>(q + 1);
        // Two quotes stand for one. In "a""b" the first is written after the a, and b then moves
        // one byte forward over the second.
        if (p != end && *p == '"') {
          *w++ = '"';
          ++p;
          col += 1;
          continue;
        }
        if (p != end && *p == ',') {
          ++p;
          col += 1;
          record.push_back(field());
          if (record.size() > kMaxCSVFields) {
            return tooMany();
          }
          break;
        }
        if (p == end) {
          record.push_back(field());
          if (record.size() > kMaxCSVFields) {
            return tooMany();
          }
          return true;
        }
        // Only a comma, another quote or the line's end may follow a closing quote, so even a
        // space there is an error.
        return base::Fail(parseError(recLine, numLine_, col - 1, kErrQuote));
      }
      // No quote is left on this line, so the field goes on in the next. A CRLF inside quotes is
      // stored as a single line feed.
      if (p != end || newline) {
        const size_t n = static_cast<size_t>(end - p);
        keep(p, n);
        if (newline) {
          *w++ = '\n';  // over the line end just read
        }
        col += static_cast<int>(n + (newline ? 1 : 0));
        Line next = readLine();
        p = next.begin;
        end = next.end;
        newline = next.newline;
        // Position moves on only when there is a further line, so an unclosed quote is reported
        // where the text ended.
        if (!next.eof && (p != end || newline)) {
          ++posLine;
          col = 1;
        }
        continue;
      }
      // The input ended inside the quotes.
      return base::Fail(parseError(recLine, posLine, col, kErrQuote));
    }
  }
}

}  // namespace spindrake::shopsuite
