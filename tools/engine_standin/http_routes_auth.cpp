// Sign-in as the engine offers it, with one fixed provider. Tokens are
// self-describing ("stk-" and the e-mail in hexadecimal) so that the current
// user can be answered without keeping sessions; they are never logged.
// The development login follows AUTH_DEV_MODE as the engine does, except
// that an unset variable leaves it on (tests run the stand-in in-process).

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/json_keys.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Reads the variable on each call, so a change to the environment takes effect on the next
// request. Trimming and lower-casing come first, so " Off " switches the login off. Text other
// than the four listed words, an empty value included, leaves it on.
bool DevModeEnabled() {
  const char* v = std::getenv("AUTH_DEV_MODE");
  if (v == nullptr) {
    return true;
  }
  std::string s(base::TrimSpace(v));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(s == "false" || s == "0" || s == "no" || s == "off");
}

// Writes two lower-case digits per byte, high half first: '@' is 0x40 and becomes "40". The
// unsigned loop variable keeps both indexes within 0 to 15.
std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The inverse of Hex, and as strict as its output: an odd length or an upper-case digit gives
// nullopt. Empty input decodes to an empty string rather than nullopt, so the caller has to test
// for that itself.
std::optional<std::string> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) {
    return std::nullopt;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]);
    int lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Json UserJSON(const std::string& email, const std::string& name, const std::string& provider) {
  Json u = {{"id", "user-" + Hex(email).substr(0, 12)},
            {"email", email},
            {"provider", provider},
            {"provider_user_id", provider + "|" + email},
            {"created_at", "2024-01-15T00:00:00Z"},
            {"last_login_at", "2024-01-15T00:00:00Z"}};
  if (!name.empty()) {
    u["name"] = name;
  }
  return u;
}

// The token's prefix and encoding must stay in step with the "me" route, which strips the same
// four characters and decodes the rest with Unhex.
Json SessionJSON(const std::string& email, const std::string& name, const std::string& provider) {
  return {{"session_token", "stk-" + Hex(email)},
          {"user", UserJSON(email, name, provider)},
          {"expires_at", "2099-01-01T00:00:00Z"}};
}

// On nullopt the 400 has already been written to res, so a caller must stop there and not reply
// again.
std::optional<Json> ObjectBody(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

// Returns false only for paths outside /v1/auth/..., leaving res untouched for another handler.
// Once the prefix matches, the request is always answered here, and a known path with the wrong
// method ends in the final 404.
bool ServeAuthRoutes(EngineState&, const std::vector<std::string>& seg, const httplib::Request& req,
                     httplib::Response& res) {
  if (seg.size() < 3 || seg[0] != "v1" || seg[1] != "auth") {
    return false;
  }
  const std::string& what = seg[2];
  if (seg.size() == 3 && what == "config" && req.method == "GET") {
    ReplyJSON(res, 200, {{"google_configured", true}, {"apple_configured", false}, {"dev_mode_enabled", DevModeEnabled()}});
    return true;
  }
  if (seg.size() == 4 && what == "oauth-url" && req.method == "GET") {
    if (seg[3] != kStandinOAuthProvider) {
      ReplyEngineError(res, 404, "unknown sign-in provider", "PROVIDER_NOT_FOUND");
      return true;
    }
    // The redirect is escaped only inside auth_url, where it is itself a query parameter; the
    // separate "redirect_uri" field returns it as received.
    const std::string redirect = req.get_param_value("redirect_uri");
    ReplyJSON(res, 200, {{"provider", seg[3]},
                         {"auth_url", "https://accounts.standin.test/authorize?client_id=standin&redirect_uri=" +
                                          base::QueryEscape(redirect) + "&state=standin-state"},
                         {"redirect_uri", req.get_param_value("redirect_uri")}});
    return true;
  }
  if (seg.size() == 4 && what == "callback" && req.method == "POST") {
    // The checks run in the order body, provider, code, so a malformed body gets 400 even when the
    // provider is unknown.
    auto body = ObjectBody(req, res);
    if (!body) {
      return true;
    }
    if (seg[3] != kStandinOAuthProvider) {
      ReplyEngineError(res, 404, "unknown sign-in provider", "PROVIDER_NOT_FOUND");
      return true;
    }
    if (TextKey(*body, "code") != kStandinOAuthCode) {
      ReplyEngineError(res, 401, "invalid authorization code", "INVALID_CODE");
      return true;
    }
    ReplyJSON(res, 200, SessionJSON("oauth.user@standin.test", "OAuth User", seg[3]));
    return true;
  }
  if (seg.size() == 3 && what == "dev-login" && req.method == "POST") {
    // Tested before the body is read, so a disabled login answers 403 whatever was sent.
    if (!DevModeEnabled()) {
      ReplyEngineError(res, 403, "development login is disabled", "DEV_LOGIN_DISABLED");
      return true;
    }
    auto body = ObjectBody(req, res);
    if (!body) {
      return true;
    }
    // Trimming before the test makes an e-mail of spaces count as missing, and keeps outer spaces
    // out of the token.
    std::string email = base::TrimmedCopy(TextKey(*body, "email"));
    if (email.empty()) {
      ReplyEngineError(res, 400, "email is required", "VALIDATION_FAILED");
      return true;
    }
    ReplyJSON(res, 200, SessionJSON(email, TextKey(*body, "name"), "dev"));
    return true;
  }
  if (seg.size() == 3 && what == "me" && req.method == "GET") {
    std::string token = req.get_header_value("X-Session-Token");
    std::optional<std::string> email;
    if (token.starts_with("stk-")) {
      email = Unhex(std::string_view(token).substr(4));
    }
    // A missing header, a foreign prefix, bad hex and a bare "stk-" all end here. The answer is a
    // 200 with "authenticated" false, not an error status.
    if (!email || email->empty()) {
      ReplyJSON(res, 200, {{"authenticated", false}});
      return true;
    }
    ReplyJSON(res, 200, {{"authenticated", true}, {"user", UserJSON(*email, "", "dev")}});
    return true;
  }
  if (seg.size() == 3 && what == "logout" && req.method == "POST") {
    ReplyJSON(res, 200, {{"ok", true}});
    return true;
  }
  ReplyEngineError(res, 404, "not found", "NOT_FOUND");
  return true;
}

}  // namespace spindrake::standin
