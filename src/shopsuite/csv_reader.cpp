#include "shopsuite/csv_reader.h"

#include <string_view>

#include <fmt/format.h>

#include "base/text_space.h"
#include "base/utf8.h"

namespace spindrake::shopsuite {

namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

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

CSVReader::Line CSVReader::readLine() {
  Line line;
  if (pos_ >= text_.size()) {
    line.eof = true;
    return line;
  }
  ++numLine_;
  std::string_view rest = text_.substr(pos_);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line.content = rest;
    pos_ = text_.size();
    // A carriage return just before the end of input is dropped.
    if (line.content.ends_with('\r')) {
      line.content.remove_suffix(1);
    }
    return line;
  }
  line.content = rest.substr(0, nl);
  line.newline = true;
  pos_ += nl + 1;
  if (line.content.ends_with('\r')) {
    line.content.remove_suffix(1);
  }
  return line;
}

base::Result<bool> CSVReader::Read(std::vector<std::string>& record) {
  // The fields fill the strings already there, keeping their buffers.
  size_t count = 0;
  struct Trim {
    std::vector<std::string>& r;
    size_t& n;
    ~Trim() { r.resize(n); }
  } trim{record, count};
  Line line;
  for (;;) {
    line = readLine();
    if (line.eof) {
      return false;
    }
    if (!line.content.empty()) {
      break;
    }
  }
  const int recLine = numLine_;
  std::string_view rest = line.content;
  bool newline = line.newline;
  int posLine = numLine_;
  int col = 1;

  // The next field, empty, to be filled.
  auto nextField = [&]() -> std::string& {
    if (count == record.size()) {
      record.emplace_back();
    }
    std::string& f = record[count++];
    f.clear();
    return f;
  };
  // Asked once each field is read whole.
  auto tooMany = [&] {
    return base::Fail(base::Errorf("record on line {}: more than {} fields", recLine, kMaxCSVFields));
  };

  for (;;) {
    const size_t sp = leadingSpace(rest);
    rest.remove_prefix(sp);
    col += static_cast<int>(sp);
    if (rest.empty() || rest.front() != '"') {
      const size_t comma = rest.find(',');
      std::string_view field = comma == std::string_view::npos ? rest : rest.substr(0, comma);
      if (const size_t q = field.find('"'); q != std::string_view::npos) {
        return base::Fail(parseError(recLine, numLine_, col + static_cast<int>(q), kErrBareQuote));
      }
      nextField().assign(field);
      if (count > kMaxCSVFields) {
        return tooMany();
      }
      if (comma == std::string_view::npos) {
        return true;
      }
      rest.remove_prefix(comma + 1);
      col += static_cast<int>(comma + 1);
      continue;
    }
    // Quoted field, possibly over several lines.
    rest.remove_prefix(1);
    col += 1;
    std::string& field = nextField();
    for (;;) {
      const size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        col += static_cast<int>(q + 1);
        if (!rest.empty() && rest.front() == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          col += 1;
          continue;
        }
        if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          col += 1;
          if (count > kMaxCSVFields) {
            return tooMany();
          }
          break;
        }
        if (rest.empty()) {
          if (count > kMaxCSVFields) {
            return tooMany();
          }
          return true;
        }
        return base::Fail(parseError(recLine, numLine_, col - 1, kErrQuote));
      }
      if (!rest.empty() || newline) {
        field.append(rest);
        if (newline) {
          field.push_back('\n');
        }
        col += static_cast<int>(rest.size() + (newline ? 1 : 0));
        Line next = readLine();
        rest = next.content;
        newline = next.newline;
        if (!next.eof && (!rest.empty() || newline)) {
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
