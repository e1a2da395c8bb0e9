#include "base/json.h"

#include <algorithm>
#include <cstring>

#include "base/json_depth.h"

namespace spindrake::base {

bool JSONNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return false;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Result<Json> ParseJSON(std::string_view text) {
  if (!JSONNestingWithin(text)) {
    return Fail(Errorf("invalid JSON: nested deeper than {} levels", kMaxJSONDepth));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

bool IsJSON(std::string_view text) { return JSONNestingWithin(text) && Json::accept(text.begin(), text.end()); }

std::string DumpJSON(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJSONForHTML(const Json& v) { return EscapeJSONForHTML(DumpJSON(v)); }

namespace {

// The escape of the character at `i`, or empty when it stays as it is.
// U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
std::string_view EscapeAt(std::string_view s, size_t i) {
  switch (s[i]) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      break;
  }
  if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
  }
  return {};
}

}  // namespace

void EscapeJSONForHTMLInPlace(std::string& s) {
  // Most texts have nothing to escape (the record writer escapes as it
  // writes): the library's scan for a set of bytes finds that quickly.
  for (size_t i = 0; i < s.size(); ++i) {
    i += std::strcspn(s.c_str() + i, "<>&\xE2");
    if (i >= s.size()) {
      return;
    }
    if (!EscapeAt(s, i).empty()) {
      std::string rest = EscapeJSONForHTML(std::string_view(s).substr(i));
      s.resize(i);
      s += rest;
      return;
    }
  }
}

std::string EscapeJSONForHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view escape = EscapeAt(s, i);
    if (escape.empty()) {
      out.push_back(s[i]);
      continue;
    }
    out += escape;
    if (static_cast<unsigned char>(s[i]) == 0xE2) {
      i += 2;  // the rest of the line separator
    }
  }
  return out;
}

std::string IndentJSON(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&](int level) {
    out.push_back('\n');
    for (int i = 0; i < level; ++i) {
      out.append(indent);
    }
  };
  // Set after an opening bracket: the line break waits for the next token,
  // so that an empty object or array stays on one line.
  bool pendingOpen = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (pendingOpen) {
      pendingOpen = false;
      if (c != '}' && c != ']') {
        newline(depth);
      } else {
        --depth;
        out.push_back(c);
        continue;
      }
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        pendingOpen = true;
        break;
      case '}':
      case ']':
        --depth;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '"': {
        const size_t start = i++;
        while (i < s.size() && s[i] != '"') {
          i += s[i] == '\\' ? 2 : 1;
        }
        out.append(s.substr(start, std::min(i, s.size() - 1) - start + 1));
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace spindrake::base
