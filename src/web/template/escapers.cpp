// The escaping functions inserted by the contextual escaper. Each appends
// its output to the render buffer.

#include <array>
#include <cstring>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "web/template/context.h"
#include "web/template/internal.h"

namespace spindrake::web::tmpl::internal {

namespace {

// Stands in for content a filter refuses. It is plain ASCII letters, so it needs no further
// escaping; the URL filters put '#' in front so that the result is a fragment and not a relative
// path.
constexpr std::string_view kFailsafe = "ZgotmplZ";

using Table = std::array<std::string_view, 128>;

// An empty entry means the byte is copied unchanged. Leaving out '&' keeps entities in markup that
// is already escaped: "&amp;" stays as it is instead of turning into "&amp;amp;". The nospace set
// is for unquoted attribute values, where whitespace would end the value.
constexpr Table MakeHTMLTable(bool amp, bool nospace) {
  Table t{};
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) {
    t['&'] = "&amp;";
  }
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

constexpr Table kHTMLTable = MakeHTMLTable(true, false);
constexpr Table kHTMLNormTable = MakeHTMLTable(false, false);
constexpr Table kNospaceTable = MakeHTMLTable(true, true);
constexpr Table kNospaceNormTable = MakeHTMLTable(false, true);

// Bytes below 0x80 that any HTML table may replace; a quick skip for the rest.
constexpr std::array<bool, 256> MakeSpecial(const Table& t) {
  // Sized for any unsigned char, so a lookup needs no range check; the upper half stays false.
  std::array<bool, 256> s{};
  for (size_t i = 0; i < 128; ++i) {
    s[i] = !t[i].empty();
  }
  return s;
}

constexpr auto kHTMLSpecial = MakeSpecial(kHTMLTable);
constexpr auto kHTMLNormSpecial = MakeSpecial(kHTMLNormTable);
constexpr auto kNospaceSpecial = MakeSpecial(kNospaceTable);
constexpr auto kNospaceNormSpecial = MakeSpecial(kNospaceNormTable);

// Copies in runs: written marks the first input byte not yet appended, and each replacement first
// flushes the bytes before it. With bad_runes set, bytes from 0x80 up pass through undecoded;
// otherwise each rune is decoded and those in the ranges below become numeric references.
void HTMLReplacer(std::string& out, std::string_view s, const Table& table, const std::array<bool, 256>& special,
                  bool bad_runes) {
  size_t written = 0;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (special[c]) {
        out.append(s.data() + written, i - written);
        out.append(table[c]);
        written = i + 1;
      }
      ++i;
      continue;
    }
    if (bad_runes) {
      ++i;
      continue;
    }
    auto [r, w] = base::DecodeRune(s.substr(i));
    if ((r >= 0xfdd0 && r <= 0xfdef) || (r >= 0xfff0 && r <= 0xffff)) {
      out.append(s.data() + written, i - written);
      out += "&#x";
      static const char* hex = "0123456789abcdef";
      std::string h;
      // Digits come out lowest first, so each goes in at the front: 0xfffd yields d, f, f, f and
      // ends as "&#xfffd;". The range test above excludes zero, so there is at least one digit.
      for (uint32_t v = r; v != 0; v >>= 4) {
        h.insert(h.begin(), hex[v & 0xF]);
      }
      out += h;
      out += ';';
      written = i + w;
    }
    // Progress depends on DecodeRune reporting a width of at least one for a non-empty input.
    i += w;
  }
  out.append(s.data() + written, n - written);
}

// Replacement tables of the JS escapers: entries below 0x80.
struct JSTable {
  std::array<std::string_view, 128> t{};
};

// Indexed by the control byte itself. Tab, newline, form feed and carriage return have short
// escapes; the other entries use the four-digit form.
constexpr std::string_view kLowUnicode[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

constexpr JSTable MakeJSStrTable(bool norm) {
  JSTable j{};
  for (int i = 0; i < 32; ++i) {
    j.t[i] = kLowUnicode[i];
  }
  j.t['"'] = "\\u0022";
  j.t['`'] = "\\u0060";
  j.t['&'] = "\\u0026";
  j.t['\''] = "\\u0027";
  j.t['+'] = "\\u002b";
  j.t['/'] = "\\/";
  j.t['<'] = "\\u003c";
  j.t['>'] = "\\u003e";
  if (!norm) {
    j.t['\\'] = "\\\\";
  }
  return j;
}

// Also puts a backslash before pattern operators, so the inserted text matches literally: "a.b"
// becomes "a\.b" and its dot no longer matches any character.
constexpr JSTable MakeJSRegexpTable() {
  JSTable j{};
  for (int i = 0; i < 32; ++i) {
    j.t[i] = kLowUnicode[i];
  }
  j.t['"'] = "\\u0022";
  j.t['$'] = "\\$";
  j.t['&'] = "\\u0026";
  j.t['\''] = "\\u0027";
  j.t['('] = "\\(";
  j.t[')'] = "\\)";
  j.t['*'] = "\\*";
  j.t['+'] = "\\u002b";
  j.t['-'] = "\\-";
  j.t['.'] = "\\.";
  j.t['/'] = "\\/";
  j.t['<'] = "\\u003c";
  j.t['>'] = "\\u003e";
  j.t['?'] = "\\?";
  j.t['['] = "\\[";
  j.t['\\'] = "\\\\";
  j.t[']'] = "\\]";
  j.t['^'] = "\\^";
  j.t['{'] = "\\{";
  j.t['|'] = "\\|";
  j.t['}'] = "\\}";
  return j;
}

constexpr JSTable kJSStrTable = MakeJSStrTable(false);
constexpr JSTable kJSStrNormTable = MakeJSStrTable(true);
constexpr JSTable kJSRegexpTable = MakeJSRegexpTable();

// Uses the same run copying as HTMLReplacer, but works on bytes and does not decode runes. An
// empty table entry means the byte stays.
void JSReplace(std::string& out, std::string_view s, const JSTable& table) {
  size_t written = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!table.t[c].empty()) {
        out.append(s.data() + written, i - written);
        out.append(table.t[c]);
        written = i + 1;
      }
      ++i;
      continue;
    }
    // U+2028 / U+2029 (E2 80 A8/A9); other runes pass, invalid bytes too.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // These two separators count as line terminators in JavaScript, and older engines reject
      // them raw inside a string literal. All three bytes are consumed at once, so written must
      // move to the same place as i.
      out.append(s.data() + written, i - written);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      written = i;
      continue;
    }
    ++i;
  }
  out.append(s.data() + written, s.size() - written);
}

// Judges only the text before the first colon. No colon, or a slash before it as in "/a:b", means
// there is no scheme and the URL is accepted. Otherwise the scheme must be http, https or mailto
// in any letter case, so "javascript:x" is refused, and so is "a?b:c", whose prefix "a?b" matches
// none of them.
bool IsSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      auto eq = [&](std::string_view want) {
        if (protocol.size() != want.size()) {
          return false;
        }
        for (size_t i = 0; i < want.size(); ++i) {
          if (std::tolower(static_cast<unsigned char>(protocol[i])) != want[i]) {
            return false;
          }
        }
        return true;
      };
      if (!eq("http") && !eq("https") && !eq("mailto")) {
        return false;
      }
    }
  }
  return true;
}

// Percent-encodes what a URL (norm) or URL part (!norm) may not hold.
// Returns false when nothing changed (the caller then keeps s as is).
void ProcessURL(std::string& out, std::string_view s, bool norm) {
  static const char* hex = "0123456789abcdef";
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) {
          // Inside this switch, continue keeps the byte and moves the loop on, while break falls
          // out to the encoding step below.
          continue;
        }
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        // Keeps an existing escape from being encoded twice: "%41" stays under norm. A percent
        // sign without two hex digits after it is encoded, so "%4" becomes "%254". The length test
        // must come first because it guards both reads.
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
          continue;
        }
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          continue;
        }
    }
    out.append(s.data() + written, i - written);
    unsigned char u = static_cast<unsigned char>(c);
    out += '%';
    out += hex[u >> 4];
    out += hex[u & 0xF];
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

bool IsHTMLSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsHTMLSpaceOrASCIIAlnum(unsigned char c) {
  return IsHTMLSpace(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Handles one candidate, s[left, right): optional whitespace, a URL up to the next whitespace,
// then metadata such as "2x". If either the URL or the metadata is refused, the whole candidate is
// replaced. An empty or blank candidate passes, because an empty URL has no scheme.
void FilterSrcsetElement(std::string& out, std::string_view s, size_t left, size_t right) {
  size_t start = left;
  while (start < right && IsHTMLSpace(static_cast<unsigned char>(s[start]))) {
    ++start;
  }
  size_t end = right;
  for (size_t i = start; i < right; ++i) {
    if (IsHTMLSpace(static_cast<unsigned char>(s[i]))) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool metadata_ok = true;
    // Metadata may hold only whitespace, ASCII letters and digits, so a descriptor like "1.5x" is
    // refused for its dot.
    for (size_t i = end; i < right; ++i) {
      if (!IsHTMLSpaceOrASCIIAlnum(static_cast<unsigned char>(s[i]))) {
        metadata_ok = false;
        break;
      }
    }
    if (metadata_ok) {
      // Surrounding whitespace is copied apart from the URL, since ProcessURL would turn it into
      // "%20" and join the parts.
      out.append(s.substr(left, start - left));
      ProcessURL(out, url, true);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out += '#';
  out += kFailsafe;
}

bool IsCSSSpace(char b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

// Writes special characters as CSS hex escapes, which vary in length and so depend on what follows
// them. Bytes from 0x80 up pass unchanged.
void CSSEscape(std::string& out, std::string_view s) {
  static constexpr auto kTable = [] {
    std::array<std::string_view, 128> t{};
    t[0] = "\\0";
    t['\t'] = "\\9";
    t['\n'] = "\\a";
    t['\f'] = "\\c";
    t['\r'] = "\\d";
    t['"'] = "\\22";
    t['&'] = "\\26";
    t['\''] = "\\27";
    t['('] = "\\28";
    t[')'] = "\\29";
    t['+'] = "\\2b";
    t['/'] = "\\2f";
    t[':'] = "\\3a";
    t[';'] = "\\3b";
    t['<'] = "\\3c";
    t['>'] = "\\3e";
    t['\\'] = "\\\\";
    t['{'] = "\\7b";
    t['}'] = "\\7d";
    return t;
  }();
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || kTable[c].empty()) {
      continue;
    }
    out.append(s.data() + written, i - written);
    out.append(kTable[c]);
    written = i + 1;
    // A CSS hex escape takes in following hex digits and swallows one whitespace character, so a
    // space has to end it there: "<a" becomes "\3c a", but "<x" becomes "\3cx". At the end of the
    // input the next character is unknown, so the space is added too. A doubled backslash is not a
    // hex escape and needs none.
    if (kTable[c] != "\\\\" && (written == s.size() || IsHex(s[written]) || IsCSSSpace(s[written]))) {
      out += ' ';
    }
  }
  out.append(s.data() + written, s.size() - written);
}

// Checks the decoded text, so a character spelled as a CSS escape is judged like the character
// itself. What is appended on success is that decoded text, not the original s.
void CSSValueFilter(std::string& out, std::string_view s) {
  std::string b = DecodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
        out += kFailsafe;
        return;
      case '-':
        // A single hyphen is allowed, as in "-5px", but two in a row are refused because they
        // occur in the "<!--" and "-->" markers.
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80 && IsCSSNmchar(static_cast<unsigned char>(c))) {
          // Collects lowercased name characters for the keyword test below. Hyphens are handled in
          // their own case and never reach id, so "-moz-binding" is collected as "mozbinding".
          id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += b;
}

// Attribute text marked as trusted passes unchanged. Other names must be non-empty ASCII letters
// and digits and are written in lower case; "data-x" is refused for its hyphen.
void HTMLNameFilter(std::string& out, std::string_view s, std::optional<Trust> t) {
  if (t == Trust::kHTMLAttr) {
    out += s;
    return;
  }
  // An empty name would let a following "=value" attach to the attribute before it.
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  std::string lower(s);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A name with a content type other than plain is refused, because its value would need different
  // escaping from that of an ordinary attribute.
  if (AttrType(lower) != ContentType::kPlain) {
    out += kFailsafe;
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFailsafe;
      return;
    }
  }
  out += lower;
}

// Looks at one end of the text. A non-ASCII byte or empty text gives false, so it does not cause
// padding.
bool IsJSIdentByteRune(std::string_view b, bool last) {
  if (b.empty()) {
    return false;
  }
  unsigned char c = static_cast<unsigned char>(last ? b.back() : b.front());
  return c < 0x80 && IsJSIdentPart(c);
}

// Produces a JavaScript expression. Script marked as trusted is copied, trusted string content is
// only put in quotes, and other trusted kinds are encoded as ordinary JSON strings. A missing
// value becomes null.
void JSValEscape(std::string& out, const Value& v) {
  std::string b;
  base::Status st;
  if (auto t = v.trust()) {
    if (*t == Trust::kJS) {
      out += *v.str();
      return;
    }
    if (*t == Trust::kJSStr) {
      out += '"';
      out += *v.str();
      out += '"';
      return;
    }
    st = AppendGoJSON(b, Json(std::string(*v.str())));
  } else if (v.kind() == Value::Kind::kMissing) {
    b = "null";
  } else if (v.kind() == Value::Kind::kString) {
    st = AppendGoJSON(b, Json(std::string(*v.str())));
  } else if (v.kind() == Value::Kind::kFunc) {
    st = base::Fail("json: unsupported type: " + TypeName(v));
  } else {
    st = AppendGoJSON(b, *v.json());
  }
  if (!st) {
    std::string msg = st.error().message();
    for (size_t p = msg.find("*/"); p != std::string::npos; p = msg.find("*/", p)) {
      msg.replace(p, 2, "* /");
    }
    // A failed encoding still yields the operand null, so the surrounding script keeps its syntax.
    out += " /* ";
    out += msg;
    out += " */null ";
    return;
  }
  if (b.empty()) {
    out += " null ";
    return;
  }
  // Go's encoder already escapes U+2028 and U+2029 inside strings.
  bool pad = IsJSIdentByteRune(b, false) || IsJSIdentByteRune(b, true);
  // Without spaces a number or word could merge with a neighbouring keyword: 42 after "return"
  // would read as "return42". Values that begin and end with quotes or brackets need no padding.
  if (pad) {
    out += ' ';
    out += b;
    out += ' ';
  } else {
    out += b;
  }
}

}  // namespace

// Serves the predefined html escaper. Unlike kHTMLTable it leaves '+' as it is.
void AppendHTMLEscape(std::string& out, std::string_view s) {
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '\0':
        rep = "\xEF\xBF\xBD";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      default:
        continue;
    }
    out.append(s.data() + last, i - last);
    out += rep;
    last = i + 1;
  }
  out.append(s.data() + last, s.size() - last);
}

namespace {

// Go's unicode.IsPrint, approximated for the ranges that matter in practice:
// controls, separators other than ASCII space, format characters,
// surrogates, private use and noncharacters are not printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) {
    return false;
  }
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) {
    return false;
  }
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e) {
    return false;
  }
  // The mask test catches the last two code points of every plane: 0x1fffe & 0xfffe is 0xfffe, and
  // 0x1ffff gives the same.
  if ((r >= 0xd800 && r <= 0xdfff) || (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfdd0 && r <= 0xfdef) ||
      (r & 0xfffe) == 0xfffe || r >= 0xf0000) {
    return false;
  }
  return true;
}

}  // namespace

// Treats each byte from 0x80 up as special, so the pending run is flushed before the rune is
// decoded; a printable rune is then copied with its own bytes.
void AppendJSEscape(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool special = c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '=' ||
                   c < ' ' || c >= 0x80;
    if (!special) {
      continue;
    }
    out.append(s.data() + last, i - last);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
    } else {
      auto [r, size] = base::DecodeRune(s.substr(i));
      if (IsPrintRune(r)) {
        out.append(s.substr(i, size));
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
        out += buf;
      }
      // Leaves i on the rune's last byte, since the loop adds one more. A three-byte rune at 4
      // sets i to 6 and last to 7, where scanning resumes.
      i += size - 1;
    }
    last = i + 1;
  }
  out.append(s.data() + last, s.size() - last);
}

// A lone string without a trust mark is returned directly; all other argument lists go through
// Sprint, including a single trusted string.
std::string EvalArgs(Args args) {
  if (args.size() == 1 && internal::KindOf(args[0]) == GoKind::kString && !args[0].trust()) {
    return std::string(*args[0].str());
  }
  // Printed as fmt.Sprint would, with no value and null as "<no value>".
  std::vector<Value> printable;
  printable.reserve(args.size());
  for (const Value& a : args) {
    GoKind k = KindOf(a);
    if (k == GoKind::kInvalid || k == GoKind::kNil) {
      printable.emplace_back(Value::RefString("<no value>"));
    } else {
      printable.push_back(a);
    }
  }
  return Sprint(printable);
}

// Works in two stages. The first switch serves escapers that need the value itself or emit
// nothing, and returns before any conversion to text. The others share the text s and its trust
// mark t from Stringify, and the second switch uses t to choose between passing, normalizing and
// full escaping.
void ApplyEscaper(Esc e, const Value& v, std::string& out) {
  std::string scratch;
  std::optional<Trust> t;
  switch (e) {
    case Esc::kNone:
      AppendTextForm(out, v);
      return;
    case Esc::kComment:
      return;
    case Esc::kJSVal:
      JSValEscape(out, v);
      return;
    case Esc::kPredefHTML: {
      const Value one[] = {v};
      AppendHTMLEscape(out, EvalArgs(one));
      return;
    }
    case Esc::kPredefURLQuery: {
      const Value one[] = {v};
      out += base::QueryEscape(EvalArgs(one));
      return;
    }
    default:
      break;
  }
  std::string_view s = Stringify(v, scratch, t);
  switch (e) {
    case Esc::kHTML:
      if (t == Trust::kHTML) {
        out += s;
      } else {
        HTMLReplacer(out, s, kHTMLTable, kHTMLSpecial, true);
      }
      return;
    case Esc::kRCDATA:
      if (t == Trust::kHTML) {
        // Tags have no meaning in this kind of element, so even trusted HTML has its angle
        // brackets escaped, while its entities survive: "&amp;<b>" becomes "&amp;&lt;b&gt;".
        HTMLReplacer(out, s, kHTMLNormTable, kHTMLNormSpecial, true);
      } else {
        HTMLReplacer(out, s, kHTMLTable, kHTMLSpecial, true);
      }
      return;
    case Esc::kAttr:
      if (t == Trust::kHTML) {
        // An attribute value holds text, not elements, so tags are removed first and the remaining
        // text is then normalized without touching its entities.
        HTMLReplacer(out, StripTags(s), kHTMLNormTable, kHTMLNormSpecial, true);
      } else {
        HTMLReplacer(out, s, kHTMLTable, kHTMLSpecial, true);
      }
      return;
    case Esc::kNospace:
      if (t == Trust::kHTML) {
        HTMLReplacer(out, StripTags(s), kNospaceNormTable, kNospaceNormSpecial, false);
      } else {
        HTMLReplacer(out, s, kNospaceTable, kNospaceSpecial, false);
      }
      return;
    case Esc::kHTMLName:
      HTMLNameFilter(out, s, t);
      return;
    case Esc::kJSStr:
      JSReplace(out, s, t == Trust::kJSStr ? kJSStrNormTable : kJSStrTable);
      return;
    case Esc::kJSRegexp: {
      // The buffer already holds earlier output, so emptiness is detected by comparing lengths. An
      // empty pattern would leave "//", which starts a line comment; "(?:)" matches the empty
      // string instead.
      size_t before = out.size();
      JSReplace(out, s, kJSRegexpTable);
      if (out.size() == before) {
        out += "(?:)";
      }
      return;
    }
    case Esc::kCSS:
      CSSEscape(out, s);
      return;
    case Esc::kCSSValue:
      if (t == Trust::kCSS) {
        out += s;
      } else {
        CSSValueFilter(out, s);
      }
      return;
    case Esc::kURLFilter:
      // Checks the scheme only and encodes nothing.
      if (t == Trust::kURL || IsSafeURL(s)) {
        out += s;
      } else {
        out += '#';
        out += kFailsafe;
      }
      return;
    case Esc::kURLEsc:
      // A trusted URL keeps its reserved characters; other text is treated as one URL part, so
      // "a/b" becomes "a%2fb".
      ProcessURL(out, s, t == Trust::kURL);
      return;
    case Esc::kURLNorm:
      ProcessURL(out, s, true);
      return;
    case Esc::kSrcset: {
      if (t == Trust::kSrcset) {
        out += s;
        return;
      }
      if (t == Trust::kURL) {
        std::string u;
        ProcessURL(u, s, true);
        // ProcessURL keeps commas under norm, but here a comma would separate candidates, so
        // "/a,b" has to become "/a%2cb" to remain one URL.
        for (char c : u) {
          if (c == ',') {
            out += "%2c";
          } else {
            out += c;
          }
        }
        return;
      }
      // Filters each candidate by itself, so one refusal does not discard the rest: "/a 1x,
      // javascript:b 2x" becomes "/a 1x,#ZgotmplZ".
      size_t written = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
          FilterSrcsetElement(out, s, written, i);
          out += ',';
          written = i + 1;
        }
      }
      // Handles the text after the last comma, or the whole input if it has none.
      FilterSrcsetElement(out, s, written, s.size());
      return;
    }
    default:
      return;
  }
}

}  // namespace spindrake::web::tmpl::internal
