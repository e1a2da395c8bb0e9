#pragma once

// The HTML parsing state that decides how an action's value is escaped,
// and how literal template text moves it (the same model as Go's
// html/template: a state plus the attribute delimiter, URL part, JS
// expression context, attribute kind and special element).

#include <cstdint>
#include <string>
#include <string_view>

namespace spindrake::web::tmpl::internal {

enum class State : uint8_t {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSBqStr,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
  kDead,
};

enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };
enum class AttrKind : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url_part = URLPart::kNone;
  JSCtx js_ctx = JSCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Element element = Element::kNone;
  // For kError: the description, and where it happened when known.
  std::string err;
  std::string err_name;
  int err_line = 0;
  // For contexts recorded at {{break}} and {{continue}}: their line.
  int node_line = 0;

  bool Eq(const Context& o) const {
    return state == o.state && delim == o.delim && url_part == o.url_part && js_ctx == o.js_ctx &&
           attr == o.attr && element == o.element && err == o.err;
  }
  std::string String() const;
  // The name of the template derived for this start context.
  std::string Mangle(std::string_view name) const;
};

Context ErrorContext(std::string msg, int line = 0);

bool IsComment(State s);
bool IsInTag(State s);

// The content kind of an attribute by name (Go's attrType).
enum class ContentType : uint8_t { kPlain, kCSS, kHTML, kHTMLAttr, kJS, kJSStr, kURL, kSrcset, kUnsafe };
ContentType AttrType(std::string_view lower_name);

// The context after a prefix of `s` and how many bytes it consumed.
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s);
// One step of the transition for c.state.
std::pair<Context, size_t> Transition(const Context& c, std::string_view s);
// tSpecialTagEnd: the end of a script/style/textarea/title element.
std::pair<Context, size_t> SpecialTagEnd(const Context& c, std::string_view s);

Context Nudge(Context c);

// The text content of trusted HTML used where tags cannot be (attributes).
std::string StripTags(std::string_view html);

bool IsJSType(std::string_view mime);
bool IsJSIdentPart(char32_t r);
bool IsHex(char c);
bool IsCSSNmchar(char32_t r);
std::string DecodeCSS(std::string_view s);
std::string HTMLUnescape(std::string_view s);

}  // namespace spindrake::web::tmpl::internal
