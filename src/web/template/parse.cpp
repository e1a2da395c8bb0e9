// Lexer and parser of the template language (Go's text/template syntax).

#include <charconv>
#include <cmath>
#include <map>

#include "base/utf8.h"
#include "web/template/ast.h"

namespace spindrake::web::tmpl::internal {

// ---- node helpers -------------------------------------------------------

NodePtr ListNode::Clone() const {
  // Copies keep pos, so an error in a copied tree still points into the original source text.
  auto n = std::make_unique<ListNode>(pos);
  for (const auto& c : nodes) {
    n->nodes.push_back(c->Clone());
  }
  return n;
}

std::string ListNode::String() const {
  std::string s;
  for (const auto& c : nodes) {
    s += c->String();
  }
  return s;
}

NodePtr PipeNode::Clone() const {
  auto n = std::make_unique<PipeNode>(pos, line);
  n->is_assign = is_assign;
  n->decl = decl;
  for (const auto& c : cmds) {
    n->cmds.push_back(CloneAs(c));
  }
  return n;
}

std::string PipeNode::String() const {
  std::string s;
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) {
        s += ", ";
      }
      s += decl[i];
    }
    s += is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) {
      s += " | ";
    }
    s += cmds[i]->String();
  }
  return s;
}

NodePtr CommandNode::Clone() const {
  auto n = std::make_unique<CommandNode>(pos);
  for (const auto& a : args) {
    n->args.push_back(a->Clone());
  }
  return n;
}

std::string CommandNode::String() const {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      s += ' ';
    }
    if (args[i]->type == NodeType::kPipe) {
      s += "(" + args[i]->String() + ")";
    } else {
      s += args[i]->String();
    }
  }
  return s;
}

NodePtr ActionNode::Clone() const {
  auto n = std::make_unique<ActionNode>(pos, line);
  n->pipe = CloneAs(pipe);
  return n;
}

NodePtr BranchNode::Clone() const {
  auto n = std::make_unique<BranchNode>(type, pos, line);
  n->pipe = CloneAs(pipe);
  n->list = CloneAs(list);
  n->else_list = CloneAs(else_list);
  return n;
}

std::string BranchNode::String() const {
  std::string name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  std::string s = "{{" + name + " " + pipe->String() + "}}" + list->String();
  if (else_list) {
    s += "{{else}}" + else_list->String();
  }
  return s + "{{end}}";
}

NodePtr TemplateNode::Clone() const {
  auto n = std::make_unique<TemplateNode>(pos, line);
  n->name = name;
  n->pipe = CloneAs(pipe);
  // The copy points at the same target tree; called templates are not copied along.
  n->target = target;
  return n;
}

std::string TemplateNode::String() const {
  std::string s = "{{template \"" + name + "\"";
  if (pipe) {
    s += " " + pipe->String();
  }
  return s + "}}";
}

std::string FieldNode::String() const {
  std::string s;
  for (const auto& i : idents) {
    s += "." + i;
  }
  return s;
}

NodePtr ChainNode::Clone() const {
  auto n = std::make_unique<ChainNode>(pos);
  n->node = node->Clone();
  n->fields = fields;
  return n;
}

std::string ChainNode::String() const {
  std::string s = node->type == NodeType::kPipe ? "(" + node->String() + ")" : node->String();
  for (const auto& f : fields) {
    s += "." + f;
  }
  return s;
}

std::string VariableNode::String() const {
  std::string s = idents[0];
  for (size_t i = 1; i < idents.size(); ++i) {
    s += "." + idents[i];
  }
  return s;
}

NodePtr IdentNode::Clone() const {
  auto n = std::make_unique<IdentNode>(pos, name);
  n->fn = fn;
  n->builtin = builtin;
  n->esc = esc;
  return n;
}

// True for null and for a tree that holds nothing but white space. Add uses it to decide which of
// two templates with the same name wins. An action counts as content even if it would print
// nothing.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) {
    return true;
  }
  switch (n->type) {
    case NodeType::kList: {
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) {
          return false;
        }
      }
      return true;
    }
    case NodeType::kText: {
      for (char c : static_cast<const TextNode*>(n)->text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

std::pair<int, int> LineCol(const std::string& text, int pos) {
  int line = 1;
  int last_nl = -1;
  for (int i = 0; i < pos && i < static_cast<int>(text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      last_nl = i;
    }
  }
  return {line, pos - last_nl - 1};
}

namespace {

// ---- lexer --------------------------------------------------------------

enum class Tok : uint8_t {
  kError,
  kBool,
  kChar,  // single punctuation (",")
  kCharConstant,
  kComment,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  // keywords
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// pos is a byte offset and line is where the token starts. val is the source text, with quotes and
// the leading . or $ included; for kError it is the message, and for kEOF it is empty.
struct Token {
  Tok typ;
  int pos;
  std::string val;
  int line;
};

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up all count as word characters, so names in other scripts are accepted without
// a check of what the character is.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Turns the source into tokens in one pass, switching between text and action mode by inside_. The
// list ends with a kEOF or kError token, and the parser depends on that, since it clamps its index
// to the last token. Run moves the tokens out, so it is good for one call. in_ is a reference, so
// the source must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(const std::string& input) : in_(input) {}

  std::vector<Token> Run() {
    while (!done_) {
      if (inside_) {
        LexInsideAction();
      } else {
        LexText();
      }
    }
    return std::move(items_);
  }

 private:
  void Emit(Tok t, size_t start, size_t end) {
    // start_line_ was set where the previous token or skipped stretch ended, so a raw string that
    // spans lines is reported where it begins. It is then moved on for the next token.
    items_.push_back({t, static_cast<int>(start), in_.substr(start, end - start), start_line_});
    start_line_ = line_;
  }
  void EmitVal(Tok t, size_t start, std::string v) {
    items_.push_back({t, static_cast<int>(start), std::move(v), start_line_});
    start_line_ = line_;
  }
  // Lexing stops at the first error. The message waits in the token list and is thrown when the
  // parser reads that token, so a syntax error earlier in the source is still reported first.
  void Error(std::string msg) {
    items_.push_back({Tok::kError, static_cast<int>(pos_), std::move(msg), start_line_});
    done_ = true;
  }
  // The one place that moves pos_, which keeps line_ in step; stepping over a newline any other
  // way would shift later line numbers.
  void Advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < in_.size(); ++i) {
      if (in_[pos_] == '\n') {
        ++line_;
      }
      ++pos_;
    }
  }
  // Skips input without a token. p must not lie before pos_, or the unsigned difference wraps.
  void SkipTo(size_t p) {
    Advance(p - pos_);
    start_line_ = line_;
  }
  // The dash must be followed by white space, which keeps {{-3}} a negative number instead of a
  // trim marker.
  bool HasLeftTrimMarker(size_t p) const { return p + 1 < in_.size() && in_[p] == '-' && IsSpaceChar(in_[p + 1]); }
  // At "}}" or " -}}": (is delim, trim)
  std::pair<bool, bool> AtRightDelim() const {
    if (pos_ + 3 < in_.size() + 0 && IsSpaceChar(in_[pos_]) && in_[pos_ + 1] == '-' &&
        in_.compare(pos_ + 2, 2, "}}") == 0) {
      return {true, true};
    }
    if (in_.compare(pos_, 2, "}}") == 0) {
      return {true, false};
    }
    return {false, false};
  }

  void LexText() {
    size_t x = in_.find("{{", pos_);
    if (x == std::string::npos) {
      if (pos_ < in_.size()) {
        size_t start = pos_;
        Advance(in_.size() - pos_);
        Emit(Tok::kText, start, in_.size());
      }
      items_.push_back({Tok::kEOF, static_cast<int>(pos_), "", line_});
      done_ = true;
      return;
    }
    size_t text_end = x;
    size_t trim = 0;
    if (HasLeftTrimMarker(x + 2)) {
      size_t e = x;
      // A trim marker removes white space from the end of the text before it. For "a  {{- .}}" x
      // is 3, e moves back to 1 and text_end is 1, so "a" is emitted and SkipTo drops the two
      // spaces. Text made of white space alone then gives no token. The walk stops at pos_, since
      // what lies before it has been handled.
      while (e > pos_ && IsSpaceChar(in_[e - 1])) {
        --e;
      }
      trim = x - e;
    }
    text_end = x - trim;
    if (text_end > pos_) {
      size_t start = pos_;
      Advance(text_end - pos_);
      Emit(Tok::kText, start, text_end);
    }
    SkipTo(x);
    LexLeftDelim();
  }

  void LexLeftDelim() {
    size_t start = pos_;
    Advance(2);
    bool trim = HasLeftTrimMarker(pos_);
    size_t after = pos_ + (trim ? 2 : 0);
    // Comments are spotted before a delimiter token is sent out, so they leave no trace in the
    // token list.
    if (in_.compare(after, 2, "/*") == 0) {
      Advance(after - pos_);
      start_line_ = line_;
      LexComment();
      return;
    }
    Emit(Tok::kLeftDelim, start, pos_);
    Advance(after - pos_);
    start_line_ = line_;
    inside_ = true;
    paren_depth_ = 0;
  }

  void LexComment() {
    size_t start = pos_;
    size_t i = in_.find("*/", pos_ + 2);
    if (i == std::string::npos) {
      Error("unclosed comment");
      return;
    }
    Advance(i + 2 - pos_);
    // The closing braces have to follow the comment directly, or after the space and dash of a
    // trim marker. A comment therefore can't share an action with other code.
    auto [delim, trim] = AtRightDelim();
    if (!delim) {
      Error("comment ends before closing delimiter");
      return;
    }
    (void)start;
    start_line_ = line_;
    if (trim) {
      Advance(2);
    }
    Advance(2);
    start_line_ = line_;
    if (trim) {
      SkipLeadingSpace();
    }
  }

  void SkipLeadingSpace() {
    size_t p = pos_;
    while (p < in_.size() && IsSpaceChar(in_[p])) {
      ++p;
    }
    SkipTo(p);
  }

  // With trim, pos_ is at the space of " -}}": the first Advance steps over the space and the
  // dash, the second over the braces, and then the white space that opens the following text is
  // dropped.
  void LexRightDelim(bool trim) {
    if (trim) {
      Advance(2);
      start_line_ = line_;
    }
    size_t start = pos_;
    Advance(2);
    Emit(Tok::kRightDelim, start, pos_);
    if (trim) {
      SkipLeadingSpace();
    }
    inside_ = false;
  }

  // Tells whether a name may end here. A dot qualifies, so .a.b becomes two field tokens that
  // Operand joins. A colon does and an equals sign doesn't, so $x:=1 is accepted while $x=1 fails
  // with a bad character error and needs a space.
  bool AtTerminator() const {
    if (pos_ >= in_.size()) {
      return true;
    }
    char r = in_[pos_];
    if (IsSpaceChar(r)) {
      return true;
    }
    switch (r) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return in_.compare(pos_, 2, "}}") == 0;
  }

  std::string BadChar(size_t p) const {
    auto [r, n] = base::DecodeRune(std::string_view(in_).substr(p));
    (void)n;
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
    std::string s = buf;
    if (r >= 0x20 && r != 0x7f) {
      s += " '";
      base::AppendRune(s, r);
      s += "'";
    }
    return s;
  }

  // Lexes one token or the end of the action. The delimiter test comes first, and quoted strings
  // are consumed whole further down, so a }} inside quotes doesn't close the action.
  void LexInsideAction() {
    auto [delim, trim] = AtRightDelim();
    if (delim) {
      if (paren_depth_ != 0) {
        Error("unclosed left paren");
        return;
      }
      LexRightDelim(trim);
      return;
    }
    if (pos_ >= in_.size()) {
      Error("unclosed action");
      return;
    }
    char r = in_[pos_];
    size_t start = pos_;
    if (IsSpaceChar(r)) {
      size_t p = pos_;
      while (p < in_.size() && IsSpaceChar(in_[p])) {
        ++p;
      }
      size_t n = p - pos_;
      // " -}}": the last space belongs to the trim marker
      if (p < in_.size() && in_[p] == '-' && in_.compare(p + 1, 2, "}}") == 0) {
        if (n == 1) {
          LexRightDelim(true);
          return;
        }
        // Leaves one space unread so that the next call finds " -}}" as a unit. In ".x   -}}" the
        // space token covers two of the three spaces.
        --p;
      }
      Advance(p - pos_);
      Emit(Tok::kSpace, start, pos_);
      return;
    }
    switch (r) {
      case '=':
        Advance(1);
        Emit(Tok::kAssign, start, pos_);
        return;
      case ':':
        if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '=') {
          Error("expected :=");
          return;
        }
        Advance(2);
        Emit(Tok::kDeclare, start, pos_);
        return;
      case '|':
        Advance(1);
        Emit(Tok::kPipe, start, pos_);
        return;
      case '"': {
        size_t p = pos_ + 1;
        for (;;) {
          if (p >= in_.size() || in_[p] == '\n') {
            Error("unterminated quoted string");
            return;
          }
          // A backslash and the character after it are stepped over together, so \" doesn't end
          // the string. Whether the escape is valid is left to Unquote.
          if (in_[p] == '\\') {
            if (p + 1 < in_.size() && in_[p + 1] != '\n') {
              p += 2;
              continue;
            }
            Error("unterminated quoted string");
            return;
          }
          if (in_[p] == '"') {
            break;
          }
          ++p;
        }
        Advance(p + 1 - pos_);
        Emit(Tok::kString, start, pos_);
        return;
      }
      case '`': {
        size_t p = in_.find('`', pos_ + 1);
        if (p == std::string::npos) {
          Error("unterminated raw quoted string");
          return;
        }
        Advance(p + 1 - pos_);
        Emit(Tok::kRawString, start, pos_);
        return;
      }
      case '$':
        LexFieldOrVariable(Tok::kVariable);
        return;
      case '\'': {
        size_t p = pos_ + 1;
        for (;;) {
          if (p >= in_.size() || in_[p] == '\n') {
            Error("unterminated character constant");
            return;
          }
          if (in_[p] == '\\' && p + 1 < in_.size() && in_[p + 1] != '\n') {
            p += 2;
            continue;
          }
          if (in_[p] == '\'') {
            break;
          }
          ++p;
        }
        Advance(p + 1 - pos_);
        Emit(Tok::kCharConstant, start, pos_);
        return;
      }
      case '.':
        if (pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
          LexNumber();
          return;
        }
        LexFieldOrVariable(Tok::kField);
        return;
      case '(':
        Advance(1);
        Emit(Tok::kLeftParen, start, pos_);
        ++paren_depth_;
        return;
      case ')':
        Advance(1);
        Emit(Tok::kRightParen, start, pos_);
        --paren_depth_;
        // One closing parenthesis too many is an error at once; one too few shows up when the
        // action ends with paren_depth_ above 0.
        if (paren_depth_ < 0) {
          Error("unexpected right paren");
        }
        return;
      default:
        break;
    }
    if (r == '+' || r == '-' || IsDigit(r)) {
      LexNumber();
      return;
    }
    if (IsAlnum(r)) {
      size_t p = pos_;
      while (p < in_.size() && IsAlnum(in_[p])) {
        // Steps by whole characters; the minimum of 1 keeps the loop moving if decoding reports no
        // length.
        p += std::max<size_t>(1, base::DecodeRune(std::string_view(in_).substr(p)).second);
      }
      Advance(p - pos_);
      if (!AtTerminator()) {
        Error("bad character " + BadChar(pos_));
        return;
      }
      std::string word = in_.substr(start, pos_ - start);
      static const std::map<std::string, Tok> kKeywords = {
          {"block", Tok::kBlock}, {"break", Tok::kBreak}, {"continue", Tok::kContinue},
          {"define", Tok::kDefine}, {"else", Tok::kElse},  {"end", Tok::kEnd},
          {"if", Tok::kIf},       {"range", Tok::kRange}, {"nil", Tok::kNil},
          {"template", Tok::kTemplate}, {"with", Tok::kWith}};
      if (auto it = kKeywords.find(word); it != kKeywords.end()) {
        Emit(it->second, start, pos_);
      } else if (word == "true" || word == "false") {
        Emit(Tok::kBool, start, pos_);
      } else {
        Emit(Tok::kIdentifier, start, pos_);
      }
      return;
    }
    if (r == ',') {
      Advance(1);
      Emit(Tok::kChar, start, pos_);
      return;
    }
    Error("unrecognized character in action: " + BadChar(pos_));
  }

  // The token keeps its first character: the parser cuts the dot from a field but treats the $ as
  // part of a variable's name. With no name after it, a dot is the current data and $ is a
  // variable of its own, which the executor sets to the data the template was called with.
  void LexFieldOrVariable(Tok t) {
    size_t start = pos_;
    Advance(1);  // '.' or '$'
    if (AtTerminator()) {
      if (t == Tok::kVariable) {
        Emit(Tok::kVariable, start, pos_);
      } else {
        Emit(Tok::kDot, start, pos_);
      }
      return;
    }
    size_t p = pos_;
    while (p < in_.size() && IsAlnum(in_[p])) {
      p += std::max<size_t>(1, base::DecodeRune(std::string_view(in_).substr(p)).second);
    }
    Advance(p - pos_);
    if (!AtTerminator()) {
      Error("bad character " + BadChar(pos_));
      return;
    }
    Emit(t, start, pos_);
  }

  // Finds where the number ends and leaves the check of its meaning to ParseNumber, so a lone - or
  // 0x gets through here and is refused there.
  void LexNumber() {
    size_t start = pos_;
    size_t p = pos_;
    if (p < in_.size() && (in_[p] == '+' || in_[p] == '-')) {
      ++p;
    }
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (p + 1 < in_.size() && in_[p] == '0') {
      char x = in_[p + 1];
      if (x == 'x' || x == 'X') {
        digits = "0123456789abcdefABCDEF_";
        hex = true;
        p += 2;
      } else if (x == 'o' || x == 'O') {
        digits = "01234567_";
        p += 2;
      } else if (x == 'b' || x == 'B') {
        digits = "01_";
        p += 2;
      }
    }
    auto run = [&] {
      while (p < in_.size() && digits.find(in_[p]) != std::string_view::npos) {
        ++p;
      }
    };
    run();
    if (p < in_.size() && in_[p] == '.') {
      ++p;
      run();
    }
    // In hex, e is a digit, so the exponent letter is p, and 0x1p4 is read as one number. The
    // exponent's own digits are decimal in both cases.
    if (p < in_.size() && ((!hex && (in_[p] == 'e' || in_[p] == 'E')) || (hex && (in_[p] == 'p' || in_[p] == 'P')))) {
      ++p;
      if (p < in_.size() && (in_[p] == '+' || in_[p] == '-')) {
        ++p;
      }
      digits = "0123456789_";
      run();
    }
    if (p < in_.size() && in_[p] == 'i') {
      ++p;
    }
    // A letter or digit glued to the number is an error, and the message shows the text up to that
    // character: 12ab is reported as "12a".
    if (p < in_.size() && IsAlnum(in_[p])) {
      ++p;
      Error("bad number syntax: \"" + in_.substr(start, p - start) + "\"");
      return;
    }
    Advance(p - pos_);
    Emit(Tok::kNumber, start, pos_);
  }

  const std::string& in_;
  size_t pos_ = 0;
  int line_ = 1;
  int start_line_ = 1;
  bool inside_ = false;
  bool done_ = false;
  int paren_depth_ = 0;
  std::vector<Token> items_;
};

// ---- literals -----------------------------------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Go's strconv.Unquote for "...", `...` and '...'.
std::optional<std::string> Unquote(std::string_view s) {
  // The shortest valid input is two quotes. A single quote character would otherwise match itself
  // as both first and last.
  if (s.size() < 2) {
    return std::nullopt;
  }
  char q = s.front();
  if (s.back() != q) {
    return std::nullopt;
  }
  s = s.substr(1, s.size() - 2);
  // Raw strings lose carriage returns, so a source with CRLF line ends yields the same text as one
  // with LF.
  if (q == '`') {
    std::string out;
    for (char c : s) {
      if (c != '\r') {
        out += c;
      }
    }
    return out;
  }
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == q) {
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {
      return std::nullopt;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
      case '"':
        // A quote may be escaped just inside its own kind: \' is invalid in a double-quoted string
        // and \" in a character constant.
        if (e != q) {
          return std::nullopt;
        }
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) {
          return std::nullopt;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = HexDigit(s[i + k]);
          if (d < 0) {
            return std::nullopt;
          }
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            return std::nullopt;
          }
          base::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) {
            return std::nullopt;
          }
          // Octal escapes have exactly three digits, the first of which is already in e. \101
          // builds 1, 8 and 65, which is "A"; \400 reaches 256, which doesn't fit in a byte, and
          // is refused.
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t k = 0; k < 2; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') {
              return std::nullopt;
            }
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) {
            return std::nullopt;
          }
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// Yields a signed 64-bit integer when the text has no fraction or exponent and a double otherwise;
// nullopt means it can't be used as a number. Underscores are dropped before anything is checked.
std::optional<Json> ParseNumber(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (c != '_') {
      t += c;
    }
  }
  if (t.empty() || t.back() == 'i') {
    return std::nullopt;  // imaginary numbers are not supported
  }
  bool neg = false;
  std::string_view v = t;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // The base decides what the letter e means: 0x1e5 is the integer 485, while 1e5 is a float.
  bool is_hex = v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  bool floaty = is_hex ? v.find_first_of("pP.") != std::string_view::npos
                       : v.find_first_of(".eE") != std::string_view::npos;
  if (!floaty) {
    int base = 10;
    if (v.size() > 1 && v[0] == '0') {
      switch (v[1]) {
        case 'x':
        case 'X':
          base = 16;
          v.remove_prefix(2);
          break;
        case 'o':
        case 'O':
          base = 8;
          v.remove_prefix(2);
          break;
        case 'b':
        case 'B':
          base = 2;
          v.remove_prefix(2);
          break;
        default:
          // A leading zero alone means octal: 017 is 15, and 08 is rejected because 8 is no octal
          // digit.
          base = 8;
          v.remove_prefix(1);
      }
    }
    if (v.empty()) {
      return std::nullopt;
    }
    uint64_t u = 0;
    // from_chars stops at the first character it can't use, so the end pointer is compared to
    // catch leftovers. A value beyond 64 bits comes back as an error.
    auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      return std::nullopt;
    }
    if (neg) {
      // The negative range reaches one further than the positive: 9223372036854775808 is allowed
      // with a minus sign and refused without. Negating in unsigned arithmetic avoids overflow of
      // the signed type.
      if (u > static_cast<uint64_t>(INT64_MAX) + 1) {
        return std::nullopt;
      }
      return Json(static_cast<int64_t>(0 - u));
    }
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return Json(static_cast<int64_t>(u));
  }
  double d = 0;
  if (is_hex) {
    // strtod gets the full text with its sign and 0x prefix, so neg is not applied here. The other
    // branch works on v, whose sign was cut off because from_chars takes no leading plus.
    d = std::strtod(t.c_str(), nullptr);
  } else {
    auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      return std::nullopt;
    }
    if (neg) {
      d = -d;
    }
  }
  // strtod returns infinity for a hex float that is too large; from_chars has by then reported
  // that as an error.
  if (!std::isfinite(d)) {
    return std::nullopt;
  }
  return Json(d);
}

// ---- parser -------------------------------------------------------------

struct ParseError {
  std::string msg;
};

const std::map<std::string_view, Builtin>& BuiltinNames() {
  static const std::map<std::string_view, Builtin> kNames = {
      {"and", Builtin::kAnd},         {"or", Builtin::kOr},           {"not", Builtin::kNot},
      {"len", Builtin::kLen},         {"index", Builtin::kIndex},     {"slice", Builtin::kSlice},
      {"eq", Builtin::kEq},           {"ne", Builtin::kNe},           {"lt", Builtin::kLt},
      {"le", Builtin::kLe},           {"gt", Builtin::kGt},           {"ge", Builtin::kGe},
      {"print", Builtin::kPrint},     {"printf", Builtin::kPrintf},   {"println", Builtin::kPrintln},
      {"html", Builtin::kHTML},       {"js", Builtin::kJS},           {"urlquery", Builtin::kURLQuery},
      {"call", Builtin::kCall}};
  return kNames;
}

// Recursive descent over the token list: Run reads top-level items, ItemList the body of a
// control, and Pipeline, Command, Operand and Term the inside of an action. i_ is the next token
// to read and cur_ the last one read, which gives the line for errors. toks_ isn't changed after
// lexing, so references to tokens stay valid across calls. Errors are thrown as ParseError and
// caught in Run.
class Parser {
 public:
  Parser(const std::string& name, std::shared_ptr<const std::string> text, const FuncMap& funcs)
      : name_(name), text_(std::move(text)), funcs_(funcs) {}

  base::Result<ParsedSource> Run() {
    toks_ = Lexer(*text_).Run();
    try {
      auto top = NewTree(name_);
      vars_ = {"$"};
      top->root = std::make_unique<ListNode>(0);
      while (Peek().typ != Tok::kEOF) {
        if (Peek().typ == Tok::kLeftDelim) {
          // Looking two tokens ahead tells a definition from other actions. If it isn't one, the
          // position is restored and TextOrAction reads the delimiter again. Definitions are
          // recognized here alone, so a define inside an if or range is an error.
          size_t save = i_;
          Next();
          if (NextNonSpace().typ == Tok::kDefine) {
            ParseDefinition();
            continue;
          }
          i_ = save;
        }
        NodePtr n = TextOrAction();
        if (!n) {
          continue;
        }
        if (n->type == NodeType::kList) {  // {{end}} / {{else}} markers
          Errorf("unexpected " + marker_);
        }
        top->root->nodes.push_back(std::move(n));
      }
      // The source's own tree goes in last, after the templates it defines. By Add's rules, a
      // definition with the same name survives if there is nothing but white space around it.
      Add(std::move(top));
    } catch (const ParseError& e) {
      return base::Fail(e.msg);
    }
    ParsedSource out;
    out.trees = std::move(trees_);
    return out;
  }

 private:
  std::unique_ptr<Tree> NewTree(const std::string& name) {
    auto t = std::make_unique<Tree>();
    t->name = name;
    t->source = text_;
    t->source_name = name_;
    return t;
  }

  void Add(std::unique_ptr<Tree> t) {
    // A non-empty tree beats an empty one whichever came first, and two non-empty ones are an
    // error. A tree that replaces another takes over its place in the list.
    for (auto& existing : trees_) {
      if (existing->name == t->name) {
        if (IsEmptyTree(existing->root.get())) {
          existing = std::move(t);
          return;
        }
        if (!IsEmptyTree(t->root.get())) {
          throw ParseError{"template: multiple definition of template \"" + t->name + "\""};
        }
        return;
      }
    }
    trees_.push_back(std::move(t));
  }

  [[noreturn]] void Errorf(const std::string& msg) {
    int line = cur_ < toks_.size() ? toks_[cur_].line : 0;
    throw ParseError{"template: " + name_ + ":" + std::to_string(line) + ": " + msg};
  }

  // Clamping to the last token makes reads past the end repeat kEOF or kError.
  const Token& Peek() { return toks_[std::min(i_, toks_.size() - 1)]; }
  const Token& Next() {
    cur_ = std::min(i_, toks_.size() - 1);
    const Token& t = toks_[cur_];
    // Lexer errors surface here, so Peek can show an error token but Next never returns one.
    if (t.typ == Tok::kError) {
      Errorf(t.val);
    }
    if (i_ < toks_.size()) {
      ++i_;
    }
    return t;
  }
  // Steps back one token, not one call: spaces skipped by NextNonSpace stay skipped. PeekNonSpace
  // therefore moves past spaces, and a Peek after it sees the token itself.
  void Backup() { --i_; }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.typ != Tok::kSpace) {
        return t;
      }
    }
  }
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }

  static std::string TokString(const Token& t) {
    switch (t.typ) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kError:
        return t.val;
      case Tok::kBlock:
      case Tok::kBreak:
      case Tok::kContinue:
      case Tok::kDefine:
      case Tok::kElse:
      case Tok::kEnd:
      case Tok::kIf:
      case Tok::kRange:
      case Tok::kNil:
      case Tok::kTemplate:
      case Tok::kWith:
        return "<" + t.val + ">";
      default:
        break;
    }
    std::string v = t.val;
    if (v.size() > 10) {
      return "\"" + v.substr(0, 10) + "\"...";
    }
    return "\"" + v + "\"";
  }

  [[noreturn]] void Unexpected(const Token& t, const std::string& context) {
    if (t.typ == Tok::kError) {
      std::string extra;
      if (t.val == "unclosed action" && context == "command") {
        // Go names a newline inside an action specially; keep the plain text.
      }
      Errorf(t.val + extra);
    }
    Errorf("unexpected " + TokString(t) + " in " + context);
  }

  const Token& Expect(Tok want, const std::string& context) {
    const Token& t = NextNonSpace();
    if (t.typ != want) {
      Unexpected(t, context);
    }
    return t;
  }

  void ParseDefinition() {
    const std::string context = "define clause";
    const Token& nt = NextNonSpace();
    if (nt.typ != Tok::kString && nt.typ != Tok::kRawString) {
      Unexpected(nt, context);
    }
    auto name = Unquote(nt.val);
    if (!name) {
      Errorf("invalid syntax");
    }
    Expect(Tok::kRightDelim, context);
    auto saved_vars = vars_;
    // The body starts with $ alone, because variables of the surrounding source don't exist when
    // the template is called.
    vars_ = {"$"};
    auto t = NewTree(*name);
    auto [list, end] = ItemList();
    if (end != Tok::kEnd) {
      Errorf("unexpected " + marker_ + " in " + context);
    }
    t->root = std::move(list);
    vars_ = saved_vars;
    Add(std::move(t));
  }

  // Returns the list and the marker that ended it (kEnd or kElse).
  std::pair<std::unique_ptr<ListNode>, Tok> ItemList() {
    auto list = std::make_unique<ListNode>(Peek().pos);
    while (PeekNonSpace().typ != Tok::kEOF) {
      NodePtr n = TextOrAction();
      if (!n) {
        continue;
      }
      // An empty list node is the sign for {{end}} or {{else}}; TextOrAction returns that type for
      // nothing else. marker_tok_ tells which one, and it is read at once, before another marker
      // can overwrite it.
      if (n->type == NodeType::kList) {
        return {std::move(list), marker_tok_};
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  // A node, or nullptr for a comment; {{end}} and {{else}} come back as an
  // empty ListNode with marker_ set.
  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kText:
        return std::make_unique<TextNode>(t.pos, t.val);
      case Tok::kLeftDelim:
        return Action();
      case Tok::kComment:
        return nullptr;
      default:
        Unexpected(t, "input");
    }
  }

  NodePtr Marker(Tok t, const std::string& text, int pos) {
    marker_tok_ = t;
    marker_ = text;
    marker_pos_ = pos;
    return std::make_unique<ListNode>(pos);
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kBlock:
        return BlockControl();
      case Tok::kBreak:
        return LoopControl(NodeType::kBreak, "break", t);
      case Tok::kContinue:
        return LoopControl(NodeType::kContinue, "continue", t);
      case Tok::kElse: {
        int pos = t.pos;
        // The if is left unread so that Control can see it with Peek and parse it as a nested if.
        // PeekNonSpace has already moved past the space between the two words. After a with or
        // range, the leftover if makes ItemList fail.
        if (PeekNonSpace().typ == Tok::kIf) {
          return Marker(Tok::kElse, "{{else}}", pos);
        }
        Expect(Tok::kRightDelim, "else");
        return Marker(Tok::kElse, "{{else}}", pos);
      }
      case Tok::kEnd: {
        int pos = t.pos;
        Expect(Tok::kRightDelim, "end");
        return Marker(Tok::kEnd, "{{end}}", pos);
      }
      case Tok::kIf:
        return Control(NodeType::kIf, "if", t);
      case Tok::kRange:
        return Control(NodeType::kRange, "range", t);
      case Tok::kTemplate:
        return TemplateControl(t);
      case Tok::kWith:
        return Control(NodeType::kWith, "with", t);
      default:
        break;
    }
    Backup();
    const Token& first = Peek();
    auto a = std::make_unique<ActionNode>(first.pos, first.line);
    a->pipe = Pipeline("command", Tok::kRightDelim);
    return a;
  }

  NodePtr LoopControl(NodeType type, const std::string& name, const Token& t) {
    int pos = t.pos;
    int line = t.line;
    const Token& e = NextNonSpace();
    if (e.typ != Tok::kRightDelim) {
      Unexpected(e, "{{" + name + "}}");
    }
    // range_depth_ counts the ranges open in the current template, so a break that passes has a
    // loop of the same tree to end.
    if (range_depth_ == 0) {
      Errorf("{{" + name + "}} outside {{range}}");
    }
    return std::make_unique<LoopControlNode>(type, pos, line);
  }

  // Bounds the recursion of nested controls and parentheses.
  struct DepthGuard {
    // Controls, blocks and parentheses share one count, and it is lowered when the guarded method
    // returns, so nesting matters and not the total number. An else-if is parsed by a nested
    // Control, so a long chain uses up depth as well.
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) {
        p.Errorf("max expression depth exceeded");
      }
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };
  static constexpr int kMaxDepth = 1000;

  NodePtr Control(NodeType type, const std::string& context, const Token& t) {
    DepthGuard guard(*this);
    int pos = t.pos;
    int line = t.line;
    size_t nvars = vars_.size();
    auto node = std::make_unique<BranchNode>(type, pos, line);
    node->pipe = Pipeline(context, Tok::kRightDelim);
    if (type == NodeType::kRange) {
      ++range_depth_;
    }
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) {
      // Lowered before the else list is read: that list isn't part of the loop, so a break there
      // needs an outer range.
      --range_depth_;
    }
    node->list = std::move(list);
    if (next == Tok::kElse) {
      if (type == NodeType::kIf && Peek().typ == Tok::kIf) {
        const Token& ift = Next();
        node->else_list = std::make_unique<ListNode>(ift.pos);
        // The nested Control consumes the single {{end}} that closes the whole chain, so none is
        // expected here afterwards.
        node->else_list->nodes.push_back(Control(NodeType::kIf, "if", ift));
      } else {
        auto [else_list, end] = ItemList();
        if (end != Tok::kEnd) {
          Errorf("expected end; found " + marker_);
        }
        node->else_list = std::move(else_list);
      }
    }
    // Variables declared in the pipeline or the bodies go out of scope here; WalkIfOrWith and
    // WalkRange cut their stack at the same point.
    vars_.resize(nvars);
    return node;
  }

  std::string TemplateName(const Token& t, const std::string& context) {
    if (t.typ != Tok::kString && t.typ != Tok::kRawString) {
      Unexpected(t, context);
    }
    auto s = Unquote(t.val);
    if (!s) {
      Errorf("invalid syntax");
    }
    return *s;
  }

  NodePtr TemplateControl(const Token& kw) {
    const std::string context = "template clause";
    int pos = kw.pos;
    int line = kw.line;
    auto node = std::make_unique<TemplateNode>(pos, line);
    node->name = TemplateName(NextNonSpace(), context);
    // The pipeline is optional; without it node->pipe stays null and the called template gets no
    // value as its data.
    if (NextNonSpace().typ != Tok::kRightDelim) {
      Backup();
      node->pipe = Pipeline(context, Tok::kRightDelim);
    }
    return node;
  }

  NodePtr BlockControl() {
    DepthGuard guard(*this);
    const std::string context = "block clause";
    // cur_ is still the block keyword, as Action has just read it; reading another token first
    // would give the wrong position.
    const Token& kw = toks_[cur_];
    int pos = kw.pos;
    int line = kw.line;
    auto node = std::make_unique<TemplateNode>(pos, line);
    node->name = TemplateName(NextNonSpace(), context);
    node->pipe = Pipeline(context, Tok::kRightDelim);
    auto saved_vars = vars_;
    int saved_depth = range_depth_;
    vars_ = {"$"};
    // The body becomes a template of its own, so a break in it can't refer to a range around the
    // block.
    range_depth_ = 0;
    auto t = NewTree(node->name);
    auto [list, end] = ItemList();
    if (end != Tok::kEnd) {
      Errorf("unexpected " + marker_ + " in " + context);
    }
    t->root = std::move(list);
    vars_ = saved_vars;
    range_depth_ = saved_depth;
    // A block both defines a template and calls it: the tree joins the list and the returned call
    // node takes the block's place in the text.
    Add(std::move(t));
    return node;
  }

  // Reads up to and including end, which is }} for an action and ) for a nested pipeline. context
  // is more than wording for messages: the value "range" also permits a second variable.
  std::unique_ptr<PipeNode> Pipeline(const std::string& context, Tok end) {
    const Token& p = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(p.pos, p.line);
    // declarations
    for (;;) {
      const Token& v = PeekNonSpace();
      if (v.typ != Tok::kVariable) {
        break;
      }
      // Whether a variable is being set or used depends on the token after it. The saved position
      // allows going back when it turns out to be a plain operand.
      size_t save = i_;
      NextNonSpace();
      const Token& next = PeekNonSpace();
      if (next.typ == Tok::kAssign || next.typ == Tok::kDeclare) {
        pipe->is_assign = next.typ == Tok::kAssign;
        NextNonSpace();
        pipe->decl.push_back(v.val);
        // The name becomes known here even for =, so an assignment to an undeclared variable
        // passes the parser and fails in the executor's SetVar.
        vars_.push_back(v.val);
        break;
      }
      if (next.typ == Tok::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(v.val);
        vars_.push_back(v.val);
        // One comma is allowed, and just in a range. For $i, $e the first pass stores one name and
        // loops for the second; another comma then finds two names stored and fails.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok k = PeekNonSpace().typ;
          if (k == Tok::kVariable || k == Tok::kRightDelim || k == Tok::kRightParen) {
            continue;
          }
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      }
      i_ = save;
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.typ == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case Tok::kBool:
        case Tok::kCharConstant:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          // Command reads its first token itself. It also consumes the | that follows it, so a |
          // seen in this switch is a leading or doubled one and is an error.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) {
      Errorf("missing value for " + context);
    }
    // Later stages receive the previous result as an argument, which a literal can't take: 1 | 2
    // fails at stage 2. The first stage may be a literal.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      // Operand returns null at a closing token. In {{.a }} the space after .a leads to another
      // round, which finds }}, adds nothing and ends the command.
      NodePtr op = Operand();
      if (op) {
        cmd->args.push_back(std::move(op));
      }
      const Token& t = Next();
      if (t.typ == Tok::kSpace) {
        continue;
      }
      if (t.typ == Tok::kRightDelim || t.typ == Tok::kRightParen) {
        Backup();
      } else if (t.typ != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) {
      Errorf("empty command");
    }
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) {
      return nullptr;
    }
    // Peek is used here and not PeekNonSpace: .a.b is one operand while .a .b is two, and the
    // space token is what tells them apart.
    if (Peek().typ == Tok::kField) {
      std::vector<std::string> fields;
      int pos = Peek().pos;
      while (Peek().typ == Tok::kField) {
        fields.push_back(Next().val.substr(1));
      }
      switch (node->type) {
        case NodeType::kField: {
          auto* f = static_cast<FieldNode*>(node.get());
          f->idents.insert(f->idents.end(), fields.begin(), fields.end());
          break;
        }
        case NodeType::kVariable: {
          // The fields join the variable's own node, so $x.a.b is stored as $x, a, b. EvalVariable
          // looks up the first entry and walks the rest.
          auto* v = static_cast<VariableNode*>(node.get());
          v->idents.insert(v->idents.end(), fields.begin(), fields.end());
          break;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf("unexpected . after term \"" + node->String() + "\"");
        default: {
          // A call or a parenthesized pipeline has no name list to extend, so it is wrapped
          // together with the fields.
          auto chain = std::make_unique<ChainNode>(pos);
          chain->node = std::move(node);
          chain->fields = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kIdentifier: {
        auto id = std::make_unique<IdentNode>(t.pos, t.val);
        // The caller's functions are looked up first and can therefore replace a built-in.
        if (auto it = funcs_.find(t.val); it != funcs_.end()) {
          id->fn = &it->second;
        } else if (auto b = BuiltinNames().find(t.val); b != BuiltinNames().end()) {
          id->builtin = b->second;
        } else {
          Errorf("function \"" + t.val + "\" not defined");
        }
        return id;
      }
      case Tok::kDot:
        return std::make_unique<SimpleNode>(NodeType::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<SimpleNode>(NodeType::kNil, t.pos);
      case Tok::kVariable: {
        bool found = false;
        // This checks that the name is in scope; which stack slot it means is settled at run time.
        for (const auto& v : vars_) {
          if (v == t.val) {
            found = true;
            break;
          }
        }
        if (!found) {
          Errorf("undefined variable \"" + t.val + "\"");
        }
        return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{t.val});
      }
      case Tok::kField: {
        return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{t.val.substr(1)});
      }
      case Tok::kBool:
        return std::make_unique<LiteralNode>(NodeType::kBool, t.pos, t.val, Json(t.val == "true"));
      case Tok::kCharConstant: {
        auto s = Unquote(t.val);
        if (!s || s->empty()) {
          Errorf("malformed character constant: " + t.val);
        }
        // A character constant is a number, so 'a' stands for 97. It must hold exactly one
        // character: 'ab' decodes 1 of its 2 bytes and fails.
        auto [r, n] = base::DecodeRune(*s);
        if (n != s->size()) {
          Errorf("malformed character constant: " + t.val);
        }
        return std::make_unique<LiteralNode>(NodeType::kNumber, t.pos, t.val, Json(static_cast<int64_t>(r)));
      }
      case Tok::kNumber: {
        auto j = ParseNumber(t.val);
        if (!j) {
          Errorf("illegal number syntax: \"" + t.val + "\"");
        }
        return std::make_unique<LiteralNode>(NodeType::kNumber, t.pos, t.val, std::move(*j));
      }
      case Tok::kLeftParen: {
        DepthGuard guard(*this);
        return Pipeline("parenthesized pipeline", Tok::kRightParen);
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = Unquote(t.val);
        if (!s) {
          Errorf("invalid syntax");
        }
        return std::make_unique<LiteralNode>(NodeType::kString, t.pos, t.val, Json(std::move(*s)));
      }
      default:
        // Not an operand: the token goes back, and Command decides whether it may stand there.
        Backup();
        return nullptr;
    }
  }

  std::string name_;
  std::shared_ptr<const std::string> text_;
  const FuncMap& funcs_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t cur_ = 0;
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  Tok marker_tok_ = Tok::kEnd;
  std::string marker_;
  int marker_pos_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace

// Function nodes point into funcs, so the map must outlive the trees. The source text is shared
// with each tree and may be released by the caller. Errors, including those from the lexer, come
// back in the Result.
base::Result<ParsedSource> ParseSource(const std::string& name, std::shared_ptr<const std::string> text,
                                       const FuncMap& funcs) {
  return Parser(name, std::move(text), funcs).Run();
}

}  // namespace spindrake::web::tmpl::internal
