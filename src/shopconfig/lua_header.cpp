/*
 * Finds the first global `post` table in Lua source text and turns it into JSON without running
 * the script. parseLuaPostHeader hands the text to a luaScanner, whose parseHeader walks over
 * unrelated code, strings and comments until the declaration appears. From there parseTable and
 * parseValue call each other to read nested literals, using the string, number and long-bracket
 * readers. All of them share one cursor, pos_, and on success leave it just past what they
 * consumed, so each step relies on where the previous one stopped. The first failure is passed
 * straight up and ends the scan.
 */
#include "shopconfig/lua_header.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace spindrake::shopconfig {

namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;

// These tests cover ASCII only and do not depend on the locale, so a byte above 0x7F never starts
// or continues an identifier.
bool isLuaIdentStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isLuaIdentCont(unsigned char c) { return isLuaIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLexSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The wider set the declaration walk ignores when it tracks the previous
// character (the runtime's Latin-1 space test).
bool isWalkSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// Only the one-byte and two-byte forms are written, so r must be below 0x800; quoteByte passes at
// most 0xFF. For 0xE9 the output is 0xC3 0xA9.
void appendUTF8(std::string& out, unsigned r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A byte as a single-quoted character literal, the byte read as the code
// point of the same value: 'a', '\'', '\n', '\x00', '\u0085', 'é'.
std::string quoteByte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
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
      if (b < 0x20 || b == 0x7F) {
        out += fmt::format("\\x{:02x}", b);
      } else if (b < 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b < 0xA1 || b == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable
        out += fmt::format("\\u{:04x}", b);
      } else {
        appendUTF8(out, b);
      }
  }
  out += "'";
  return out;
}

// The text a bracketed key is stored under.
std::string keyText(const Json& key) {
  // JSON object keys are text, so keys of different Lua types can meet: [1] and ["1"] both become
  // "1", and the later non-nil assignment replaces the earlier one.
  switch (key.type()) {
    case Json::value_t::string:
      return key.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(key.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(key.get<uint64_t>());
    case Json::value_t::number_float:
      return base::FormatFloat(key.get<double>(), 'g', -1);
    case Json::value_t::boolean:
      return key.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "nil";
    default:
      return base::DumpJSON(key);
  }
}

// Accepts an optional sign, digits with at most one point, and an optional exponent that needs
// digits of its own. ".5" and "5." pass; ".", "1e" and "1.2.3" do not. Checking the whole token
// first also keeps from_chars from seeing words such as "inf" or "nan", which it would accept.
bool validFloatSyntax(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    ++i;
  }
  size_t intDigits = 0;
  while (i < t.size() && isDigit(static_cast<unsigned char>(t[i]))) {
    ++i;
    ++intDigits;
  }
  size_t fracDigits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDigit(static_cast<unsigned char>(t[i]))) {
      ++i;
      ++fracDigits;
    }
  }
  if (intDigits + fracDigits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    size_t expDigits = 0;
    while (i < t.size() && isDigit(static_cast<unsigned char>(t[i]))) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) {
      return false;
    }
  }
  return i == t.size();
}

const char* const kInvalidSyntax = "invalid syntax";
const char* const kOutOfRange = "value out of range";

Result<double> convertFloat(std::string_view tok) {
  if (!validFloatSyntax(tok)) {
    return Fail(kInvalidSyntax);
  }
  std::string_view body = tok;
  // from_chars does not accept a leading plus sign, although the syntax check above does.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    return v;
  }
  // from_chars reports the same code for too large and too small values and leaves v unchanged, so
  // strtod is used to tell them apart: 1e400 gives infinity, while 1e-400 gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value; only overflow is an error.
    std::string copy(body);
    errno = 0;
    double w = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(w)) {
      return Fail(kOutOfRange);
    }
    return w;
  }
  return Fail(kInvalidSyntax);
}

// The caller strips the sign and passes only the digits. Reading the magnitude as unsigned makes
// room for the one value whose positive form does not fit in int64_t, -9223372036854775808.
Result<int64_t> convertInt(std::string_view digits, bool negative, int base) {
  if (digits.empty()) {
    return Fail(kInvalidSyntax);
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // An overflow is let through to the next test, so that a number with too many digits is reported
  // as out of range and not as bad syntax.
  if (ptr != digits.data() + digits.size() && ec != std::errc::result_out_of_range) {
    return Fail(kInvalidSyntax);
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(kOutOfRange);
  }
  if (ec != std::errc()) {
    return Fail(kInvalidSyntax);
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > kMaxPos + 1) {
      return Fail(kOutOfRange);
    }
    // The smallest value is returned by name because its magnitude cannot be converted to int64_t
    // and then negated without overflow.
    return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) {
    return Fail(kOutOfRange);
  }
  return static_cast<int64_t>(mag);
}

// Holds a view of the source, not a copy, so the text must outlive the scanner. The cursor moves
// forward except where parseTable steps back over an identifier that turned out not to be a key.
class luaScanner {
 public:
  explicit luaScanner(std::string_view src) : src_(src), n_(src.size()) {}

  Result<Json> parseHeader();

 private:
  bool atEnd() const { return pos_ >= n_; }
  // Reading past the end gives 0, which a real zero byte in the source also gives. Code that must
  // tell them apart pairs this with atEnd or has.
  unsigned char peek(size_t ahead = 0) const {
    return pos_ + ahead < n_ ? static_cast<unsigned char>(src_[pos_ + ahead]) : 0;
  }
  bool has(size_t ahead) const { return pos_ + ahead < n_; }

  Status skipWSAndComments();
  std::optional<size_t> matchLongBracketOpen();
  Status skipLongBracketContent(size_t level);
  Result<std::string> readLongBracketContent(size_t level);
  Result<std::string> readQuotedString();
  Result<Json> readNumber();
  std::string_view readIdent();
  Result<Json> parseValue(int depth);
  Result<Json> parseTable(int depth);
  // The `=` of an assignment: one `=` not followed by another.
  bool atAssign() const { return peek() == '=' && !(has(1) && peek(1) == '='); }

  std::string_view src_;
  size_t n_;
  size_t pos_ = 0;
};

// Runs before each token, so the readers can expect a meaningful byte or the end. A single '-' is
// left in place because it may be the sign of a number. Only an unterminated block comment makes
// this fail.
Status luaScanner::skipWSAndComments() {
  while (!atEnd()) {
    unsigned char c = peek();
    if (isLexSpace(c)) {
      ++pos_;
      continue;
    }
    if (c == '-' && has(1) && peek(1) == '-') {
      pos_ += 2;
      // A long bracket directly after the dashes makes a block comment, as in `--[==[ ... ]==]`;
      // without one the comment runs to the end of the line.
      if (auto level = matchLongBracketOpen()) {
        if (auto st = skipLongBracketContent(*level); !st) {
          return st;
        }
        continue;
      }
      while (!atEnd() && peek() != '\n') {
        ++pos_;
      }
      continue;
    }
    break;
  }
  return {};
}

// On a match the cursor moves past the second '[' and the number of '=' signs is returned, so
// `[==[` gives 2. Without a match the cursor stays put, which lets callers treat the '[' as
// something else.
std::optional<size_t> luaScanner::matchLongBracketOpen() {
  if (peek() != '[' || atEnd()) {
    return std::nullopt;
  }
  size_t i = pos_ + 1;
  while (i < n_ && src_[i] == '=') {
    ++i;
  }
  if (i < n_ && src_[i] == '[') {
    size_t level = i - pos_ - 1;
    pos_ = i + 1;
    return level;
  }
  return std::nullopt;
}

// Expects the cursor just after the opening bracket. One line break there is dropped, as Lua does,
// whether it is LF, CR or CR LF; later ones are kept as content.
Result<std::string> luaScanner::readLongBracketContent(size_t level) {
  if (peek() == '\r' && !atEnd()) {
    ++pos_;
  }
  if (peek() == '\n' && !atEnd()) {
    ++pos_;
  }
  size_t start = pos_;
  // Each ']' looks at most at the run of '=' after it, and those runs do
  // not overlap, so the search stays linear.
  for (size_t i = start; i < n_; ++i) {
    if (src_[i] != ']') {
      continue;
    }
    size_t j = i + 1;
    while (j < n_ && src_[j] == '=' && j - i - 1 < level) {
      ++j;
    }
    // The closing bracket must have exactly as many '=' signs as the opening one. At level 1 both
    // `]]` and `]==]` are ordinary content and only `]=]` ends the text.
    if (j - i - 1 == level && j < n_ && src_[j] == ']') {
      pos_ = j + 1;
      return std::string(src_.substr(start, i - start));
    }
  }
  pos_ = n_;
  return Fail("unterminated Lua long bracket literal");
}

Status luaScanner::skipLongBracketContent(size_t level) {
  auto r = readLongBracketContent(level);
  if (!r) {
    return Fail(r.error());
  }
  return {};
}

// The cursor must be on the opening quote, which also decides the closing one, so the other quote
// character can appear inside unescaped.
Result<std::string> luaScanner::readQuotedString() {
  char quote = src_[pos_];
  ++pos_;
  std::string out;
  while (!atEnd()) {
    char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing after it, and reading the escaped character would
      // go past the end of the text.
      if (!has(1)) {
        return Fail("unterminated Lua string escape");
      }
      char e = src_[pos_ + 1];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        // An escaped quote or backslash stands for itself, and stepping over both bytes keeps an
        // escaped quote from ending the string.
        default:
          out.push_back(e);
      }
      pos_ += 2;
      continue;
    }
    out.push_back(c);
    ++pos_;
  }
  return Fail("unterminated Lua string literal");
}

// Gathers a token loosely and leaves the strict check to the converters, so "1.2.3" is rejected as
// a whole and not split into two numbers. The spelling decides the JSON type: 12 becomes an
// integer, while 12.0 and 1e3 become floating-point values.
Result<Json> luaScanner::readNumber() {
  size_t start = pos_;
  if (peek() == '+' || peek() == '-') {
    ++pos_;
  }
  bool isFloat = false;
  bool isHex = false;
  while (!atEnd()) {
    unsigned char c = peek();
    if (isDigit(c) || c == '.') {
      isFloat = isFloat || c == '.';
      ++pos_;
    } else if (c == 'e' || c == 'E') {
      isFloat = true;
      ++pos_;
      // A sign belongs to the token only at its start or straight after the exponent letter, as in
      // 1e-5.
      if (peek() == '+' || peek() == '-') {
        if (!atEnd()) {
          ++pos_;
        }
      }
    } else if ((c == 'x' || c == 'X') && pos_ - start == 1) {
      // Hex digits are consumed in their own loop because 'e' is a digit here and not an exponent:
      // 0x1E is 30.
      isHex = true;
      ++pos_;
      while (!atEnd() && isHexDigit(peek())) {
        ++pos_;
      }
      break;
    } else {
      break;
    }
  }
  std::string_view tok = src_.substr(start, pos_ - start);
  if (isHex) {
    // Only "0x" / "0X" after an optional sign selects base 16.
    std::string_view body = tok;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    // Starts out as a failure, so a token such as "1x5", which lacks the 0x prefix, is reported as
    // invalid syntax.
    Result<int64_t> v = Fail(kInvalidSyntax);
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      v = convertInt(body.substr(2), negative, 16);
    }
    if (!v) {
      return Fail(base::Wrapf(v.error(), "invalid Lua hex number {}: {}", base::Quote(tok)));
    }
    return Json(*v);
  }
  if (isFloat) {
    auto v = convertFloat(tok);
    if (!v) {
      return Fail(base::Wrapf(v.error(), "invalid Lua float {}: {}", base::Quote(tok)));
    }
    return Json(*v);
  }
  std::string_view body = tok;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto v = convertInt(body, negative, 10);
  if (!v) {
    return Fail(base::Wrapf(v.error(), "invalid Lua integer {}: {}", base::Quote(tok)));
  }
  return Json(*v);
}

// The first byte is taken without a test, so callers check isLuaIdentStart beforehand. The result
// is therefore never empty, which parseHeader needs when it calls back() on it. It is a view into
// the source.
std::string_view luaScanner::readIdent() {
  size_t start = pos_;
  ++pos_;
  while (!atEnd() && isLuaIdentCont(peek())) {
    ++pos_;
  }
  return src_.substr(start, pos_ - start);
}

// The first byte after any space or comment selects the reader. Only literals are accepted: a
// variable or function name fails, since nothing is evaluated. The depth passed in is that of the
// enclosing table, and a nested table gets one more.
Result<Json> luaScanner::parseValue(int depth) {
  if (auto st = skipWSAndComments(); !st) {
    return Fail(st.error());
  }
  if (atEnd()) {
    return Fail("unexpected end of Lua post table");
  }
  unsigned char c = peek();
  if (c == '"' || c == '\'') {
    auto s = readQuotedString();
    if (!s) {
      return Fail(s.error());
    }
    return Json(std::move(*s));
  }
  if (c == '+' || c == '-' || isDigit(c)) {
    return readNumber();
  }
  if (isLuaIdentStart(c)) {
    std::string_view word = readIdent();
    if (word == "true") {
      return Json(true);
    }
    if (word == "false") {
      return Json(false);
    }
    if (word == "nil") {
      // nil travels as JSON null; parseTable then drops it under a key but keeps it as an element
      // of a list.
      return Json(nullptr);
    }
    return Fail(fmt::format("unsupported non-literal identifier {} in post table", base::Quote(word)));
  }
  if (c == '[') {
    size_t at = pos_;
    if (auto level = matchLongBracketOpen()) {
      auto s = readLongBracketContent(*level);
      if (!s) {
        return Fail(s.error());
      }
      return Json(std::move(*s));
    }
    return Fail(fmt::format("unexpected '[' at byte {}", at));
  }
  if (c == '{') {
    return parseTable(depth + 1);
  }
  return Fail(fmt::format("unexpected character {} in Lua post table", quoteByte(c)));
}

Result<Json> luaScanner::parseTable(int depth) {
  if (atEnd() || peek() != '{') {
    return Fail("expected '{' at start of Lua table");
  }
  // Bounds the recursion between parseTable and parseValue, so deeply nested input gives an error
  // before it can exhaust the stack. The outermost table counts as level 1.
  if (depth > kMaxLuaTableDepth) {
    return Fail(fmt::format("Lua post table nested deeper than {} levels", kMaxLuaTableDepth));
  }
  ++pos_;
  Json keyed = Json::object();
  Json positional = Json::array();
  bool sawKeyed = false;
  bool sawPositional = false;
  for (;;) {
    if (auto st = skipWSAndComments(); !st) {
      return Fail(st.error());
    }
    if (atEnd()) {
      return Fail("unterminated Lua table '{'");
    }
    unsigned char c = peek();
    if (c == '}') {
      ++pos_;
      break;
    }
    if (isLuaIdentStart(c)) {
      // A name here may be a key or a value such as true, and only the next token tells which. The
      // start is remembered so that parseValue can read the word again if no '=' follows.
      size_t identStart = pos_;
      std::string key(readIdent());
      if (auto st = skipWSAndComments(); !st) {
        return Fail(st.error());
      }
      if (atAssign()) {
        ++pos_;
        auto v = parseValue(depth);
        if (!v) {
          return v;
        }
        // Assigning nil adds no entry, yet the table still counts as keyed, so `{a = nil}` becomes
        // an empty object and not a list.
        if (!v->is_null()) {
          keyed[key] = std::move(*v);
        }
        sawKeyed = true;
      } else {
        pos_ = identStart;
        auto v = parseValue(depth);
        if (!v) {
          return v;
        }
        positional.push_back(std::move(*v));
        sawPositional = true;
      }
    } else if (c == '[') {
      // An element starting with `[[` or `[=[` is refused. When the match fails the cursor is
      // still on the '[', so the increment below skips exactly the bracket that opens the key.
      if (matchLongBracketOpen()) {
        return Fail("unexpected long bracket in table element");
      }
      ++pos_;
      auto k = parseValue(depth);
      if (!k) {
        return k;
      }
      if (auto st = skipWSAndComments(); !st) {
        return Fail(st.error());
      }
      if (atEnd() || peek() != ']') {
        return Fail("expected ']' in Lua table key");
      }
      ++pos_;
      if (auto st = skipWSAndComments(); !st) {
        return Fail(st.error());
      }
      if (atEnd() || peek() != '=') {
        return Fail("expected '=' after Lua table key");
      }
      ++pos_;
      auto v = parseValue(depth);
      if (!v) {
        return v;
      }
      if (!v->is_null()) {
        keyed[keyText(*k)] = std::move(*v);
      }
      sawKeyed = true;
    } else {
      auto v = parseValue(depth);
      if (!v) {
        return v;
      }
      positional.push_back(std::move(*v));
      sawPositional = true;
    }
    if (auto st = skipWSAndComments(); !st) {
      return Fail(st.error());
    }
    // A comma and a semicolon are equal, and one before the closing brace is fine. A second
    // separator in a row reaches parseValue and fails there.
    if (!atEnd() && (peek() == ',' || peek() == ';')) {
      ++pos_;
    }
  }
  // The result is an array only if no key was seen. `{1, 2}` gives a list, `{}` gives an empty
  // object, and `{1, a = 2}` gives an object with just "a", without the positional elements.
  if (sawPositional && !sawKeyed) {
    return positional;
  }
  return keyed;
}

// Strings and comments are consumed whole, so a `post = {` inside one cannot match. The previous
// character and identifier tell a global declaration from `local post`, `function post`, `x.post`
// and `x:post`, which are passed over. The first match decides, and its failure is the result of
// the whole scan.
Result<Json> luaScanner::parseHeader() {
  unsigned char prevChar = 0;
  std::string_view prevIdent;
  for (;;) {
    if (auto st = skipWSAndComments(); !st) {
      return Fail(st.error());
    }
    if (atEnd()) {
      return Fail("missing global 'post = { ... }' metadata table in Lua script");
    }
    unsigned char c = peek();
    if (c == '"' || c == '\'') {
      if (auto s = readQuotedString(); !s) {
        return Fail(s.error());
      }
      prevChar = c;
      prevIdent = {};
      continue;
    }
    if (c == '[') {
      if (auto level = matchLongBracketOpen()) {
        if (auto st = skipLongBracketContent(*level); !st) {
          return Fail(st.error());
        }
        prevChar = ']';
        prevIdent = {};
        continue;
      }
    }
    if (isLuaIdentStart(c)) {
      std::string_view ident = readIdent();
      bool candidate = ident == "post" && prevIdent != "local" && prevIdent != "function" && prevChar != '.' &&
                       prevChar != ':';
      if (candidate) {
        if (auto st = skipWSAndComments(); !st) {
          return Fail(st.error());
        }
        // The '=' is optional here, so `post { ... }` is read like `post = { ... }`. If no '{'
        // follows, as in `post = 5` or `post == x`, that is not an error and the walk goes on from
        // the current position.
        if (atAssign()) {
          ++pos_;
          if (auto st = skipWSAndComments(); !st) {
            return Fail(st.error());
          }
        }
        if (!atEnd() && peek() == '{') {
          auto table = parseTable(1);
          if (!table) {
            return table;
          }
          // A table of positional elements only, such as `{1, 2}`, is refused, while an empty one
          // passes because parseTable returns it as an object.
          if (!table->is_object()) {
            return Fail("Lua 'post' declaration must be a key-value table");
          }
          return table;
        }
      }
      prevChar = static_cast<unsigned char>(ident.back());
      prevIdent = ident;
      continue;
    }
    // Space leaves both trackers alone, as comments do, so `local` still applies to a `post` that
    // follows on the next line, and `x . post` is still seen as a member.
    if (!isWalkSpace(c)) {
      prevChar = c;
      if (c != '.' && c != ':') {
        prevIdent = {};
      }
    }
    ++pos_;
  }
}

}  // namespace

// The source needs to stay alive only during this call, since the returned JSON holds its own
// copies of the text.
Result<Json> parseLuaPostHeader(std::string_view source) {
  luaScanner scanner(source);
  return scanner.parseHeader();
}

}  // namespace spindrake::shopconfig
