/*
 * Tracks where in an HTML document a piece of template text ends: in plain text, a tag, an
 * attribute value, or script or style code nested in one of these. ContextAfterText takes a
 * context and some text, finds where the current attribute value or special element stops, and
 * lets Transition pick the scanner for the state. Each scanner returns the new context and the
 * number of bytes it used, so a caller passes in the remaining text again until none is left. The
 * Context value carries everything from one call to the next. Errors travel the same way, as a
 * context in state kError.
 */
#include "web/template/context.h"

#include <array>
#include <cctype>
#include <map>

#include "base/utf8.h"

namespace spindrake::web::tmpl::internal {

namespace {

// These tables are indexed by the numeric value of the enums through Ix, so their order has to
// follow the enum declarations. The names show up in messages and also become part of the template
// names that Mangle builds.
constexpr std::string_view kStateNames[] = {
    "stateText",      "stateTag",       "stateAttrName",   "stateAfterName",   "stateBeforeValue",
    "stateHTMLCmt",   "stateRCDATA",    "stateAttr",       "stateURL",         "stateSrcset",
    "stateJS",        "stateJSDqStr",   "stateJSSqStr",    "stateJSBqStr",     "stateJSRegexp",
    "stateJSBlockCmt", "stateJSLineCmt", "stateCSS",       "stateCSSDqStr",    "stateCSSSqStr",
    "stateCSSDqURL",  "stateCSSSqURL",  "stateCSSURL",     "stateCSSBlockCmt", "stateCSSLineCmt",
    "stateError",     "stateDead"};
constexpr std::string_view kDelimNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                            "delimSpaceOrTagEnd"};
constexpr std::string_view kURLPartNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                              "urlPartUnknown"};
constexpr std::string_view kJSCtxNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::string_view kAttrNames[] = {"attrNone", "attrScript", "attrScriptType",
                                           "attrStyle", "attrURL", "attrSrcset"};
constexpr std::string_view kElementNames[] = {"elementNone", "elementScript", "elementStyle",
                                              "elementTextarea", "elementTitle"};

template <class E>
size_t Ix(E e) {
  return static_cast<size_t>(e);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) {
    ++i;
  }
  return i;
}

bool AsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool AsciiAlphaNum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }

// The cast to unsigned char matters: tolower on a negative char is undefined, and UTF-8 bytes are
// negative where char is signed.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string QuoteGo(std::string_view s);

// Go's %q of a byte string, for error messages.
std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control bytes are written as two hex digits, 0x1b as \x1b. Bytes from 0x80 up are
        // copied unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Returns the end of the tag name that starts at `i`, and its element. An unchanged index means
// that no name starts there, which is how TText tells a tag from a stray '<'.
std::pair<size_t, Element> EatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !AsciiAlpha(s[i])) {
    return {i, Element::kNone};
  }
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (AsciiAlphaNum(x)) {
      ++j;
      continue;
    }
    // A colon or hyphen belongs to the name only if a letter or digit follows: "my-tag" is read
    // whole, while "my-" stops before the hyphen.
    if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = Lower(s.substr(i, j - i));
  // Only elements whose content follows other rules than HTML text are told apart; the rest stay
  // kNone.
  Element e = Element::kNone;
  if (name == "script") {
    e = Element::kScript;
  } else if (name == "style") {
    e = Element::kStyle;
  } else if (name == "textarea") {
    e = Element::kTextarea;
  } else if (name == "title") {
    e = Element::kTitle;
  }
  return {j, e};
}

// Returns the end of the attribute name, or npos with an error message.
size_t EatAttrName(std::string_view s, size_t i, std::string& err) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return j;
      // A quote or '<' inside a name makes it unclear where the attribute ends, so this is an
      // error and not a guess.
      case '\'':
      case '"':
      case '<':
        err = QuoteGo(s.substr(j, 1)) + " in attribute name: " + QuoteGo(s.substr(0, 32));
        return std::string_view::npos;
      default:
        break;
    }
  }
  // The text ran out inside the name. Callers recognise this by the result being s.size(), and
  // keep the name open for more.
  return s.size();
}

// The state that follows the '>' of an opening tag, so the body of a script element starts as
// JavaScript.
State ElementContentType(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    default:
      return State::kText;
  }
}

// The state at the first character of an attribute value. Plain attributes and the type attribute
// of a script both start in kAttr.
State AttrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::kScript:
      return State::kJS;
    case AttrKind::kStyle:
      return State::kCSS;
    case AttrKind::kURL:
      return State::kURL;
    case AttrKind::kSrcset:
      return State::kSrcset;
    default:
      return State::kAttr;
  }
}

// Looks for the next tag or comment. A '<' that starts neither is ordinary text: in "a < b <p" the
// first one is passed over and the context becomes a tag after "<p".
std::pair<Context, size_t> TText(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    // A '<' as the very last character has nothing after it to judge by, so it stays text.
    if (i == std::string_view::npos || i + 1 == s.size()) {
      return {c, s.size()};
    }
    // Has to come before the tag test, since '!' cannot start a tag name and the comment would be
    // read as text.
    if (s.substr(i, 4) == "<!--") {
      Context d;
      d.state = State::kHTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) {
        return {c, s.size()};
      }
      end = true;
      ++i;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      // A closing tag drops the element; otherwise the '>' of </script> would lead back into
      // JavaScript.
      if (end) {
        e = Element::kNone;
      }
      Context d;
      d.state = State::kTag;
      d.element = e;
      return {d, j};
    }
    k = j;
  }
}

// Reads inside a tag up to the end of one attribute name, or past the '>'. The element is carried
// along through the attributes because it decides which state follows the '>'.
std::pair<Context, size_t> TTag(const Context& c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  if (s[i] == '>') {
    Context d;
    d.state = ElementContentType(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  std::string err;
  size_t j = EatAttrName(s, i, err);
  if (j == std::string_view::npos) {
    return {ErrorContext(err), s.size()};
  }
  // White space and '>' were dealt with above, so an empty name means that a '=' stands where a
  // name should begin, as in "<a =x".
  if (i == j) {
    return {ErrorContext("expected space, attr name, or end of tag, but got " + QuoteGo(s.substr(i))), s.size()};
  }
  std::string name = Lower(s.substr(i, j - i));
  AttrKind attr = AttrKind::kNone;
  // The type of a script decides whether its body is JavaScript, so this attribute gets its own
  // kind; ContextAfterText looks at the value once it is complete.
  if (c.element == Element::kScript && name == "type") {
    attr = AttrKind::kScriptType;
  } else {
    switch (AttrType(name)) {
      case ContentType::kURL:
        attr = AttrKind::kURL;
        break;
      case ContentType::kCSS:
        attr = AttrKind::kStyle;
        break;
      case ContentType::kJS:
        attr = AttrKind::kScript;
        break;
      case ContentType::kSrcset:
        attr = AttrKind::kSrcset;
        break;
      default:
        break;
    }
  }
  Context d;
  // A name that touches the end of the text may go on in the next piece, so it stays open as
  // kAttrName. If another character follows, the name is complete.
  d.state = j == s.size() ? State::kAttrName : State::kAfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

// Continues a name begun in an earlier piece of text. The attribute kind set by TTag is kept and
// is not worked out again from the longer name.
std::pair<Context, size_t> TAttrName(const Context& c, std::string_view s) {
  std::string err;
  size_t i = EatAttrName(s, 0, err);
  if (i == std::string_view::npos) {
    return {ErrorContext(err), s.size()};
  }
  Context d = c;
  if (i != s.size()) {
    d.state = State::kAfterName;
  }
  return {d, i};
}

std::pair<Context, size_t> TAfterName(const Context& c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  Context d = c;
  // No '=' means an attribute without a value, as in "<input checked name=x>". The character is
  // left unread so that TTag can take it as the start of the next name or as the '>'.
  if (s[i] != '=') {
    d.state = State::kTag;
    return {d, i};
  }
  d.state = State::kBeforeValue;
  return {d, i + 1};
}

// Skips white space after '=' and settles what will end the value. An opening quote is consumed
// and remembered in delim; without one the character already belongs to the value, and white space
// or '>' will end it.
std::pair<Context, size_t> TBeforeValue(const Context& c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  }
  Context d = c;
  d.state = AttrStartState(c.attr);
  d.delim = delim;
  return {d, i};
}

std::pair<Context, size_t> THTMLCmt(const Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) {
    // TText entered the comment with a fresh context, so there is no element or attribute to
    // restore.
    return {Context{}, i + 3};
  }
  return {c, s.size()};
}

// Finds the "</" of the closing tag for `tag`, ignoring case, and returns its offset. The name
// must be followed by white space, '/' or '>': in "x</scripty></script>" the first candidate fails
// on the 'y' and the result is 11. A name that touches the end of the text does not count. `res`
// holds how many bytes have been cut off the front of `s`.
size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  size_t res = 0;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == std::string_view::npos) {
      return std::string_view::npos;
    }
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && EqualFold(tag, s.substr(0, tag.size()))) {
      s.remove_prefix(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) {
        return res + i;
      }
      res += tag.size();
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

// Follows how far a URL has got. A '#' or '?' moves it to the query or fragment part, and nothing
// here moves it back. White space alone does not start the URL. The whole input is consumed
// because the caller has already found the end of the value.
std::pair<Context, size_t> TURL(const Context& c, std::string_view s) {
  Context d = c;
  if (s.find_first_of("#?") != std::string_view::npos) {
    d.url_part = URLPart::kQueryOrFrag;
  } else if (s.size() != EatWhiteSpace(s, 0) && c.url_part == URLPart::kNone) {
    d.url_part = URLPart::kPreQuery;
  }
  return {d, s.size()};
}

// Words after which a '/' starts a regular expression and not a division, as in "return /x/".
bool IsRegexpPrecederKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"break", "case",       "continue", "delete", "do",
                                                "else",  "finally",    "in",       "instanceof",
                                                "return", "throw",     "try",      "typeof", "void"};
  for (auto k : kWords) {
    if (k == w) {
      return true;
    }
  }
  return false;
}

// Removes trailing white space, including the two Unicode line separators, so that NextJSCtx sees
// the last real character.
std::string_view TrimRightJSSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) {
      return s;
    }
    char c = s.back();
    if (IsSpace(c)) {
      s.remove_suffix(1);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (s.size() >= 3 && static_cast<unsigned char>(s[s.size() - 3]) == 0xE2 &&
        static_cast<unsigned char>(s[s.size() - 2]) == 0x80 &&
        (static_cast<unsigned char>(c) == 0xA8 || static_cast<unsigned char>(c) == 0xA9)) {
      s.remove_suffix(3);
      continue;
    }
    return s;
  }
}

// Judges from the end of the code read so far whether a '/' that follows would divide or open a
// regular expression. If there is only white space, the earlier answer stands.
JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  s = TrimRightJSSpace(s);
  if (s.empty()) {
    return preceding;
  }
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) {
        --start;
      }
      // An even run is made of ++ or -- operators, taken as following a value, so "x++ /" divides.
      // An odd run ends in a single operator that still needs an operand, so "x+ /" opens a
      // regular expression.
      if (((n - start) & 1) == 1) {
        return JSCtx::kRegexp;
      }
      return JSCtx::kDivOp;
    }
    case '.':
      // A dot after a digit ends a number such as "1.", which can be divided.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') {
        return JSCtx::kDivOp;
      }
      return JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    // A closing brace is taken as the end of a block, where a new statement may begin with a
    // regular expression. The other closing brackets, ')' and ']', reach the default case and mean
    // division.
    case '}':
      return JSCtx::kRegexp;
    default: {
      // Walks back over the last word and compares it whole, so "return /" opens a regular
      // expression while "myreturn /" divides. After ')' or ']' the word is empty and matches no
      // keyword.
      size_t j = n;
      while (j > 0 && IsJSIdentPart(static_cast<unsigned char>(s[j - 1]))) {
        --j;
      }
      if (IsRegexpPrecederKeyword(s.substr(j))) {
        return JSCtx::kRegexp;
      }
    }
  }
  return JSCtx::kDivOp;
}

// Reads code up to the next quote, backquote or slash, the characters that can leave plain code.
// Without one, the whole text just updates js_ctx for the next piece.
std::pair<Context, size_t> TJS(const Context& c, std::string_view s) {
  Context d = c;
  size_t i = s.find_first_of("\"`'/");
  if (i == std::string_view::npos) {
    d.js_ctx = NextJSCtx(s, c.js_ctx);
    return {d, s.size()};
  }
  // The meaning of a slash depends on the code before it, so js_ctx is brought up to that point
  // before the character is looked at.
  d.js_ctx = NextJSCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"':
      d.state = State::kJSDqStr;
      // js_ctx has no meaning inside a string. Setting one fixed value keeps contexts that are
      // otherwise the same equal, and Mangle leaves this value out of names.
      d.js_ctx = JSCtx::kRegexp;
      break;
    case '\'':
      d.state = State::kJSSqStr;
      d.js_ctx = JSCtx::kRegexp;
      break;
    case '`':
      d.state = State::kJSBqStr;
      d.js_ctx = JSCtx::kRegexp;
      break;
    default:  // '/'
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = State::kJSLineCmt;
        // Steps onto the second character of the marker; the return adds one more, so both are
        // consumed.
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = State::kJSBlockCmt;
        ++i;
      } else if (d.js_ctx == JSCtx::kRegexp) {
        d.state = State::kJSRegexp;
      } else if (d.js_ctx == JSCtx::kDivOp) {
        // This slash is a division and an operand comes next, so another slash right after it
        // would open a regular expression.
        d.js_ctx = JSCtx::kRegexp;
      } else {
        // Reached with kUnknown, where both readings are possible; guessing wrong would misplace
        // the bounds of later strings.
        std::string rest(s.substr(i));
        return {ErrorContext("'/' could start a division or regexp: " + QuoteGo(rest.substr(0, 32))), s.size()};
      }
  }
  return {d, i + 1};
}

// Scans inside a string, a template literal or a regular expression for its end. Brackets are
// among the special characters for regular expressions alone, so in_charset stays false for
// strings.
std::pair<Context, size_t> TJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  switch (c.state) {
    case State::kJSSqStr:
      specials = "\\'";
      break;
    case State::kJSBqStr:
      specials = "`\\";
      break;
    case State::kJSRegexp:
      specials = "\\/[]";
      break;
    default:
      break;
  }
  size_t k = 0;
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) {
      break;
    }
    switch (s[i]) {
      case '\\':
        // Skips the escaped character, so \" does not close the string. A backslash at the end of
        // the text would have its other half outside this piece, hence the error.
        ++i;
        if (i == s.size()) {
          return {ErrorContext("unfinished escape sequence in JS string: " + QuoteGo(s)), s.size()};
        }
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:
        // A slash inside a character set does not end the expression: in /[/]/ the last slash is
        // the one that closes it.
        if (!in_charset) {
          Context d = c;
          d.state = State::kJS;
          // A finished string or regular expression is a value, so a slash after it divides.
          d.js_ctx = JSCtx::kDivOp;
          return {d, i + 1};
        }
    }
    k = i + 1;
  }
  // in_charset is a local variable with no place in the returned context, so an open set cannot
  // continue in the next piece of text.
  if (in_charset) {
    return {ErrorContext("unfinished JS regexp charset: " + QuoteGo(s)), s.size()};
  }
  return {c, s.size()};
}

std::pair<Context, size_t> TBlockCmt(const Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) {
    return {c, s.size()};
  }
  Context d = c;
  d.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {d, i + 2};
}

// Ends a line comment at the first line break and leaves the break unread for the code state.
// JavaScript also ends a line at U+2028 and U+2029, which are matched by their three UTF-8 bytes;
// CSS uses line feed, form feed and carriage return.
std::pair<Context, size_t> TLineCmt(const Context& c, std::string_view s) {
  size_t i = std::string_view::npos;
  State end;
  if (c.state == State::kJSLineCmt) {
    end = State::kJS;
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '\n' || s[k] == '\r') {
        i = k;
        break;
      }
      if (static_cast<unsigned char>(s[k]) == 0xE2 && k + 2 < s.size() &&
          static_cast<unsigned char>(s[k + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[k + 2]) == 0xA8 || static_cast<unsigned char>(s[k + 2]) == 0xA9)) {
        i = k;
        break;
      }
    }
  } else {
    end = State::kCSS;
    i = s.find_first_of("\n\f\r");
  }
  if (i == std::string_view::npos) {
    return {c, s.size()};
  }
  Context d = c;
  d.state = end;
  return {d, i};
}

// Tells whether `b` ends in the keyword as a word of its own: "a:url" does, "curl" does not. `kw`
// has to be in lower case, as only `b` is converted.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) {
    return false;
  }
  size_t i = b.size() - kw.size();
  if (i != 0) {
    // the rune before the keyword
    size_t k = i - 1;
    // Steps back over UTF-8 continuation bytes so that a whole character is decoded, not its tail.
    while (k > 0 && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80) {
      --k;
    }
    auto [r, n] = base::DecodeRune(b.substr(k, i - k));
    (void)n;
    if (IsCSSNmchar(r)) {
      return false;
    }
  }
  return Lower(b.substr(i)) == kw;
}

std::string_view TrimCSSSpace(std::string_view s, bool left) {
  auto sp = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  if (left) {
    while (!s.empty() && sp(s.front())) {
      s.remove_prefix(1);
    }
  } else {
    while (!s.empty() && sp(s.back())) {
      s.remove_suffix(1);
    }
  }
  return s;
}

// Looks for what leaves plain CSS: a string, a comment or a url( value. Other parentheses and a
// lone slash are passed over and the scan goes on behind them.
std::pair<Context, size_t> TCSS(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) {
      return {c, s.size()};
    }
    Context d = c;
    switch (s[i]) {
      case '(': {
        std::string_view p = TrimCSSSpace(s.substr(0, i), false);
        if (EndsWithCSSKeyword(p, "url")) {
          std::string_view rest = TrimCSSSpace(s.substr(i + 1), true);
          // The index of the first character after "url(" and any white space. In "a{b:url( 'x"
          // the bracket is at 7 and the quote at 9, so the value starts at 10 in state kCSSSqURL.
          size_t j = s.size() - rest.size();
          if (j != s.size() && s[j] == '"') {
            d.state = State::kCSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            d.state = State::kCSSSqURL;
            ++j;
          } else {
            d.state = State::kCSSURL;
          }
          return {d, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = State::kCSSLineCmt;
            return {d, i + 2};
          }
          if (s[i + 1] == '*') {
            d.state = State::kCSSBlockCmt;
            return {d, i + 2};
          }
        }
        break;
      case '"':
        d.state = State::kCSSDqStr;
        return {d, i + 1};
      case '\'':
        d.state = State::kCSSSqStr;
        return {d, i + 1};
      default:
        break;
    }
    k = i + 1;
  }
}

// Scans CSS strings and url() values up to their closing character, passing the decoded content
// through TURL to keep url_part current. Each state ends at its own quote, or for an unquoted
// url() at white space or ')'.
std::pair<Context, size_t> TCSSStr(const Context& c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      end_and_esc = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      end_and_esc = "\\'";
      break;
    default:
      end_and_esc = "\\\t\n\f\r )";
  }
  Context cur = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      // No end in this piece: the tail is still part of the value and counts towards url_part, and
      // the state stays the same.
      std::string dec = DecodeCSS(s.substr(k));
      auto [d, nread] = TURL(cur, dec);
      (void)nread;
      return {d, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext("unfinished escape sequence in CSS string: " + QuoteGo(s)), s.size()};
      }
    } else {
      Context d = cur;
      d.state = State::kCSS;
      return {d, i + 1};
    }
    // Decodes from the start of the text each time, so earlier parts are seen again. That does no
    // harm, because TURL gives the same url_part for text it has already counted.
    std::string dec = DecodeCSS(s.substr(0, i + 1));
    cur = TURL(cur, dec).first;
    k = i + 1;
  }
}

// Expects a hex digit and does not check it; callers test the character beforehand. Any character
// not in the first two ranges is taken as 'A' to 'F'.
int HexVal(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

}  // namespace

std::string Context::String() const {
  std::string s = "{";
  s += kStateNames[Ix(state)];
  s += ' ';
  s += kDelimNames[Ix(delim)];
  s += ' ';
  s += kURLPartNames[Ix(url_part)];
  s += ' ';
  s += kJSCtxNames[Ix(js_ctx)];
  s += ' ';
  s += kAttrNames[Ix(attr)];
  s += ' ';
  s += kElementNames[Ix(element)];
  s += ' ';
  s += err.empty() ? "<nil>" : err;
  s += '}';
  return s;
}

// Builds the name of a template's variant for one starting context. Plain text keeps the name as
// it is, and fields at their neutral value are left out: "t" started in a double-quoted string of
// a script becomes "t$htmltemplate_stateJSDqStr_elementScript". Contexts that differ in one of
// these fields get different names, while `err` has no part in it.
std::string Context::Mangle(std::string_view name) const {
  std::string s(name);
  if (state == State::kText) {
    return s;
  }
  s += "$htmltemplate_";
  s += kStateNames[Ix(state)];
  if (delim != Delim::kNone) {
    s += '_';
    s += kDelimNames[Ix(delim)];
  }
  if (url_part != URLPart::kNone) {
    s += '_';
    s += kURLPartNames[Ix(url_part)];
  }
  if (js_ctx != JSCtx::kRegexp) {
    s += '_';
    s += kJSCtxNames[Ix(js_ctx)];
  }
  if (attr != AttrKind::kNone) {
    s += '_';
    s += kAttrNames[Ix(attr)];
  }
  if (element != Element::kNone) {
    s += '_';
    s += kElementNames[Ix(element)];
  }
  return s;
}

// Makes the context that stands for a failure. Transition has no case for kError and returns the
// context unchanged with all text consumed, so the first error lasts to the end.
Context ErrorContext(std::string msg, int line) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  c.err_line = line;
  return c;
}

bool IsComment(State s) {
  switch (s) {
    case State::kHTMLCmt:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kCSSBlockCmt:
    case State::kCSSLineCmt:
      return true;
    default:
      return false;
  }
}

// Covers the tag itself and plain attribute values. Values with their own language, such as kURL
// or kCSS, answer false, so a caller that needs those has to look at delim too.
bool IsInTag(State s) {
  switch (s) {
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName:
    case State::kBeforeValue:
    case State::kAttr:
      return true;
    default:
      return false;
  }
}

// Decides what kind of content an attribute holds. The name has to be in lower case already, as
// TTag makes it. A "data-" or namespace prefix is removed first, so "data-href" and "xlink:href"
// are both judged as "href", while any "xmlns:" name is itself a URL.
ContentType AttrType(std::string_view name_in) {
  std::string_view name = name_in;
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") {
      return ContentType::kURL;
    }
    name.remove_prefix(colon + 1);
  }
  static const std::map<std::string_view, ContentType> kTypes = {
      {"accept", ContentType::kPlain},         {"accept-charset", ContentType::kUnsafe},
      {"action", ContentType::kURL},           {"alt", ContentType::kPlain},
      {"archive", ContentType::kURL},          {"async", ContentType::kUnsafe},
      {"autocomplete", ContentType::kPlain},   {"autofocus", ContentType::kPlain},
      {"autoplay", ContentType::kPlain},       {"background", ContentType::kURL},
      {"border", ContentType::kPlain},         {"checked", ContentType::kPlain},
      {"cite", ContentType::kURL},             {"challenge", ContentType::kUnsafe},
      {"charset", ContentType::kUnsafe},       {"class", ContentType::kPlain},
      {"classid", ContentType::kURL},          {"codebase", ContentType::kURL},
      {"cols", ContentType::kPlain},           {"colspan", ContentType::kPlain},
      {"content", ContentType::kUnsafe},       {"contenteditable", ContentType::kPlain},
      {"contextmenu", ContentType::kPlain},    {"controls", ContentType::kPlain},
      {"coords", ContentType::kPlain},         {"crossorigin", ContentType::kUnsafe},
      {"data", ContentType::kURL},             {"datetime", ContentType::kPlain},
      {"default", ContentType::kPlain},        {"defer", ContentType::kUnsafe},
      {"dir", ContentType::kPlain},            {"dirname", ContentType::kPlain},
      {"disabled", ContentType::kPlain},       {"draggable", ContentType::kPlain},
      {"dropzone", ContentType::kPlain},       {"enctype", ContentType::kUnsafe},
      {"for", ContentType::kPlain},            {"form", ContentType::kUnsafe},
      {"formaction", ContentType::kURL},       {"formenctype", ContentType::kUnsafe},
      {"formmethod", ContentType::kUnsafe},    {"formnovalidate", ContentType::kUnsafe},
      {"formtarget", ContentType::kPlain},     {"headers", ContentType::kPlain},
      {"height", ContentType::kPlain},         {"hidden", ContentType::kPlain},
      {"high", ContentType::kPlain},           {"href", ContentType::kURL},
      {"hreflang", ContentType::kPlain},       {"http-equiv", ContentType::kUnsafe},
      {"icon", ContentType::kURL},             {"id", ContentType::kPlain},
      {"ismap", ContentType::kPlain},          {"keytype", ContentType::kUnsafe},
      {"kind", ContentType::kPlain},           {"label", ContentType::kPlain},
      {"lang", ContentType::kPlain},           {"language", ContentType::kUnsafe},
      {"list", ContentType::kPlain},           {"longdesc", ContentType::kURL},
      {"loop", ContentType::kPlain},           {"low", ContentType::kPlain},
      {"manifest", ContentType::kURL},         {"max", ContentType::kPlain},
      {"maxlength", ContentType::kPlain},      {"media", ContentType::kPlain},
      {"mediagroup", ContentType::kPlain},     {"method", ContentType::kUnsafe},
      {"min", ContentType::kPlain},            {"multiple", ContentType::kPlain},
      {"name", ContentType::kPlain},           {"novalidate", ContentType::kUnsafe},
      {"open", ContentType::kPlain},           {"optimum", ContentType::kPlain},
      {"pattern", ContentType::kUnsafe},       {"placeholder", ContentType::kPlain},
      {"poster", ContentType::kURL},           {"profile", ContentType::kURL},
      {"preload", ContentType::kPlain},        {"pubdate", ContentType::kPlain},
      {"radiogroup", ContentType::kPlain},     {"readonly", ContentType::kPlain},
      {"rel", ContentType::kUnsafe},           {"required", ContentType::kPlain},
      {"reversed", ContentType::kPlain},       {"rows", ContentType::kPlain},
      {"rowspan", ContentType::kPlain},        {"sandbox", ContentType::kUnsafe},
      {"spellcheck", ContentType::kPlain},     {"scope", ContentType::kPlain},
      {"scoped", ContentType::kPlain},         {"seamless", ContentType::kPlain},
      {"selected", ContentType::kPlain},       {"shape", ContentType::kPlain},
      {"size", ContentType::kPlain},           {"sizes", ContentType::kPlain},
      {"span", ContentType::kPlain},           {"src", ContentType::kURL},
      {"srcdoc", ContentType::kHTML},          {"srclang", ContentType::kPlain},
      {"srcset", ContentType::kSrcset},        {"start", ContentType::kPlain},
      {"step", ContentType::kPlain},           {"style", ContentType::kCSS},
      {"tabindex", ContentType::kPlain},       {"target", ContentType::kPlain},
      {"title", ContentType::kPlain},          {"type", ContentType::kUnsafe},
      {"usemap", ContentType::kURL},           {"value", ContentType::kUnsafe},
      {"width", ContentType::kPlain},          {"wrap", ContentType::kPlain},
      {"xmlns", ContentType::kURL},
  };
  if (auto it = kTypes.find(name); it != kTypes.end()) {
    return it->second;
  }
  // Names not in the table are judged by their shape: an "on" prefix means an event handler, and
  // "src", "uri" or "url" anywhere means a URL. The handler test comes first, so a name that fits
  // both is treated as script.
  if (name.starts_with("on")) {
    return ContentType::kJS;
  }
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::kURL;
  }
  return ContentType::kPlain;
}

// Takes one step from `c` through the start of `s`. The count returned may be less than the text,
// or even 0 when only the state changes, so callers have to loop.
std::pair<Context, size_t> Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return TText(c, s);
    case State::kTag:
      return TTag(c, s);
    case State::kAttrName:
      return TAttrName(c, s);
    case State::kAfterName:
      return TAfterName(c, s);
    case State::kBeforeValue:
      return TBeforeValue(c, s);
    case State::kHTMLCmt:
      return THTMLCmt(c, s);
    case State::kRCDATA:
      return SpecialTagEnd(c, s);
    case State::kAttr:
      // Plain values have no inner structure; ContextAfterText has already looked for their end.
      return {c, s.size()};
    case State::kURL:
    case State::kSrcset:
      return TURL(c, s);
    case State::kJS:
      return TJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSBqStr:
    case State::kJSRegexp:
      return TJSDelimited(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt:
      return TBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kCSSLineCmt:
      return TLineCmt(c, s);
    case State::kCSS:
      return TCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return TCSSStr(c, s);
    default:
      return {c, s.size()};
  }
}

// Finds where a script, style, textarea or title body ends. The offset points at the "</", which
// is not consumed, so the closing tag is then read from a fresh context. With no element or no
// closing tag, the context is unchanged and the whole text is covered.
std::pair<Context, size_t> SpecialTagEnd(const Context& c, std::string_view s) {
  if (c.element != Element::kNone) {
    static constexpr std::string_view kMarkers[] = {"", "script", "style", "textarea", "title"};
    size_t i = IndexTagEnd(s, kMarkers[Ix(c.element)]);
    if (i != std::string_view::npos) {
      return {Context{}, i};
    }
  }
  return {c, s.size()};
}

// The entry point for one step over literal text. Outside attribute values it cuts the text at the
// closing tag of a special element, then scans. Inside a value it first looks for the delimiter
// that ends it.
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = SpecialTagEnd(c, s);
    // The closing tag is right here, so the element ends whatever the state, even within an
    // unfinished string. Otherwise only the text before that tag goes to the scanner, which
    // therefore cannot run past it.
    if (i == 0) {
      return {c1, 0};
    }
    return Transition(c, s.substr(0, i));
  }
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? std::string_view("\"")
                          : c.delim == Delim::kSingleQuote ? std::string_view("'")
                                                           : std::string_view(" \t\n\f\r>");
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) {
    i = s.size();
  }
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // These characters in an unquoted value suggest a missing quote or space, so they are reported
    // as an error.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(QuoteGo(s.substr(j, 1)) + " in unquoted attr: " + QuoteGo(s.substr(0, i))), s.size()};
    }
  }
  if (i == s.size()) {
    // The value goes on past this text, so its inner state matters. Entities are decoded first
    // because a browser does so before it runs the script or style: after onclick="f(&quot; the
    // context is inside a JavaScript string.
    std::string u = HTMLUnescape(s);
    Context cur = c;
    std::string_view uv = u;
    while (!uv.empty()) {
      auto [c1, i1] = Transition(cur, uv);
      cur = c1;
      uv.remove_prefix(i1);
    }
    return {cur, s.size()};
  }
  Element element = c.element;
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == AttrKind::kScriptType &&
      !IsJSType(s.substr(0, i))) {
    element = Element::kNone;
  }
  // A closing quote is consumed with the value. White space or '>' is left for TTag, which has to
  // see the '>' to leave the tag.
  if (c.delim != Delim::kSpaceOrTagEnd) {
    ++i;
  }
  // The value is complete, so its inner state, delimiter and attribute kind are dropped and the
  // element alone is kept.
  Context d;
  d.state = State::kTag;
  d.element = element;
  return {d, i};
}

// Moves a context that stands between two parts of a tag to the state that the next part would
// have, without reading any text. After "<a " that is an attribute name, and after "<a href=" an
// unquoted URL value. Other states come back unchanged.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = AttrKind::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = AttrKind::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Returns the text with tags and comments removed: "a<b>c" gives "ac". It runs the same
// transitions as the escaper's scan, but skips over attribute values without looking into them.
std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  size_t i = 0;
  bool all_text = true;
  const std::string_view s = html;
  while (i != s.size()) {
    if (c.delim == Delim::kNone) {
      State st = c.state;
      // Within a special element only its closing tag matters, so the scan is forced to kRCDATA
      // and quotes or comments in a script are not followed. The test below uses the real state,
      // which is why script and style bodies are dropped and textarea content is kept.
      if (c.element != Element::kNone && !IsInTag(st)) {
        st = State::kRCDATA;
      }
      Context cst = c;
      cst.state = st;
      auto [d, nread] = Transition(cst, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t j = i1;
        // The transition also consumed the start of a tag or comment, so the kept text is cut back
        // to its '<'. In "a<b>c" the first step uses 3 bytes, and going back to index 1 leaves
        // "a".
        if (d.state != c.state) {
          for (size_t j1 = j; j1 > i; --j1) {
            if (s[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        b.append(s.substr(i, j - i));
      } else {
        all_text = false;
      }
      c = d;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::kDoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::kSingleQuote ? std::string_view("'")
                                                             : std::string_view(" \t\n\f\r>");
    size_t k = s.find_first_of(ends, i);
    // The attribute value never ends, so the rest of the input belongs to the tag and is dropped.
    if (k == std::string_view::npos) {
      break;
    }
    if (c.delim != Delim::kSpaceOrTagEnd) {
      ++k;
    }
    Context d;
    d.state = State::kTag;
    d.element = c.element;
    c = d;
    i = k;
  }
  // Nothing outside text was scanned, so the input is returned whole. This includes a tag cut off
  // right after its name: "a<b" comes back as "a<b".
  if (all_text) {
    return std::string(html);
  }
  if (c.state == State::kText || c.state == State::kRCDATA) {
    b.append(s.substr(i));
  }
  return b;
}

// Compares the type without its parameters, surrounding white space and case, so "
// Text/JavaScript; charset=utf-8" counts. JSON types and "module" are in the list as well. An
// empty or blank type gives false.
bool IsJSType(std::string_view mime) {
  if (size_t semi = mime.find(';'); semi != std::string_view::npos) {
    mime = mime.substr(0, semi);
  }
  std::string m = Lower(mime);
  size_t a = m.find_first_not_of(" \t\n\f\r\v");
  if (a == std::string::npos) {
    return false;
  }
  m = m.substr(a, m.find_last_not_of(" \t\n\f\r\v") - a + 1);
  static constexpr std::string_view kTypes[] = {
      "application/ecmascript", "application/javascript", "application/json",   "application/ld+json",
      "application/x-ecmascript", "application/x-javascript", "module",        "text/ecmascript",
      "text/javascript",        "text/javascript1.0",     "text/javascript1.1", "text/javascript1.2",
      "text/javascript1.3",     "text/javascript1.4",     "text/javascript1.5", "text/jscript",
      "text/livescript",        "text/x-ecmascript",      "text/x-javascript"};
  for (auto t : kTypes) {
    if (t == m) {
      return true;
    }
  }
  return false;
}

// Covers ASCII only. NextJSCtx passes single bytes, so a byte of a multi-byte character ends the
// word there.
bool IsJSIdentPart(char32_t r) {
  return r == '$' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || r == '_' || (r >= 'a' && r <= 'z');
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that can be part of a CSS name. Beyond ASCII nearly everything counts, except
// surrogates and U+FFFE and U+FFFF.
bool IsCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) || (r >= 0x10000 && r <= 0x10ffff);
}

// Replaces CSS escapes by the characters they stand for; text without a backslash is copied
// directly.
std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) {
    return std::string(s);
  }
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) {
      i = s.size();
    }
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // Either nothing is left or only a final backslash with no character to escape, which is
    // dropped.
    if (s.size() < 2) {
      break;
    }
    if (IsHex(s[1])) {
      size_t j = 2;
      // Takes at most six digits, at positions 1 to 6 behind the backslash.
      while (j < s.size() && j < 7 && IsHex(s[j])) {
        ++j;
      }
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        r = (r << 4) | static_cast<uint32_t>(HexVal(s[k]));
      }
      // Six digits can exceed the largest code point. The last one is then given back as ordinary
      // text: \110000 becomes U+11000 followed by "0".
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
        r = 0xFFFD;
      }
      base::AppendRune(b, static_cast<char32_t>(r));
      s.remove_prefix(j);
      // one white space after a hex escape belongs to it
      if (!s.empty()) {
        if (s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == ' ') {
          s.remove_prefix(1);
        } else if (s[0] == '\r') {
          // A carriage return and line feed pair counts as one white space.
          s.remove_prefix(s.size() >= 2 && s[1] == '\n' ? 2 : 1);
        }
      }
    } else {
      auto [r, n] = base::DecodeRune(s.substr(1));
      (void)r;
      // Any other escaped character stands for itself and is copied whole, however many bytes it
      // has. At least one byte is taken, so the loop moves on even if decoding reports none.
      size_t w = std::max<size_t>(1, n);
      b.append(s.substr(1, w));
      s.remove_prefix(1 + w);
    }
  }
  return b;
}

// Decodes numeric references and a small set of named ones, so &#x41; becomes "A". A name not in
// the table stays as written, and the final semicolon is optional.
std::string HTMLUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) {
    return std::string(s);
  }
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"amp", "&"},   {"lt", "<"},    {"gt", ">"},     {"quot", "\""},  {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"num", "#"}, {"quest", "?"}, {"sol", "/"}, {"colon", ":"},
      {"equals", "="}, {"Tab", "\t"}, {"NewLine", "\n"}, {"lpar", "("}, {"rpar", ")"},
      {"semi", ";"},  {"comma", ","}, {"period", "."}, {"bsol", "\\"}, {"grave", "`"},
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) {
        ++j;
      }
      size_t start = j;
      uint32_t v = 0;
      while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(HexVal(s[j]));
        // Holds the value just above the largest code point, so a long run of digits cannot
        // overflow 32 bits and still ends up as U+FFFD below.
        if (v > 0x10FFFF) {
          v = 0x110000;
        }
        ++j;
      }
      // No digits followed, so this is no reference: the '&' is copied alone and scanning goes on
      // right behind it.
      if (j == start) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';') {
        ++j;
      }
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        v = 0xFFFD;
      }
      base::AppendRune(out, static_cast<char32_t>(v));
      i = j;
      continue;
    }
    size_t start = j;
    while (j < s.size() && AsciiAlphaNum(s[j])) {
      ++j;
    }
    // The whole run of letters and digits has to match, with case: "&lt" is decoded, while "&ltx"
    // and "&LT" are left alone.
    auto it = kNamed.find(s.substr(start, j - start));
    if (it == kNamed.end()) {
      out += s[i++];
      continue;
    }
    out += it->second;
    if (j < s.size() && s[j] == ';') {
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace spindrake::web::tmpl::internal
