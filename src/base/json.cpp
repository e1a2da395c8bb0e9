#include "base/json.h"

namespace spindrake::base {

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

std::string DumpJSON(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJSONForHTML(const Json& v) { return EscapeJSONForHTML(DumpJSON(v)); }

std::string EscapeJSONForHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace spindrake::base
