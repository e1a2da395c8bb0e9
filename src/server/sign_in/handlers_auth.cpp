// Sign-in: the login page, the provider sign-in through the engine, the
// developer sign-in, logout and the who-am-I answer. Session tokens are
// secrets: nothing here logs or shows one.

#include <httplib.h>

#include <string>
#include <vector>

#include "base/form.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text_space.h"
#include "server/sign_in/auth_sessions.h"
#include "server/sign_in/sign_in.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/sign_in/sign_in_handlers.h"
#include "app/engine_requests.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_auth.h"

namespace spindrake::server {

namespace {

// Holds the `state` value between handleOAuthLogin, which sets it, and handleOAuthCallback, which
// compares and clears it. The browser keeps it for 600 seconds, so a sign-in that takes longer
// than ten minutes is refused.
constexpr std::string_view kStateCookieName = "vexo_oauth_state";
constexpr int kStateCookieMaxAge = 600;

void plainAuthError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// With 303 the browser follows with a GET, so a posted form is not sent again; 307 keeps the
// method.
void redirect(httplib::Response& res, int status, const std::string& location) {
  res.status = status;
  res.set_header("Location", location);
}

// The error text as one query value: line breaks cannot reach the header,
// and "&", "#", "+" or "%" in a message arrive intact.
std::string loginErrorLocation(std::string_view message) {
  std::string flat(message);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return "/login?error=" + base::QueryEscape(flat);
}

// Max-Age repeats kAuthSessionLifetime in seconds (30 * 86400 = 2592000), so the two must change
// together. HttpOnly keeps the token from page scripts.
std::string sessionCookie(const std::string& token) {
  return fmt::format("{}={}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax", kSessionCookieName, token);
}

// Name and Path must match those of sessionCookie, or the browser would keep the old cookie;
// Max-Age=0 drops it at once.
std::string clearedSessionCookie() { return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookieName); }

// The provider of "/auth/login/<p>" or "/auth/callback/<p>": the third piece
// of the path with its outer slashes removed; empty when there are fewer.
std::string providerOf(std::string_view path) {
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  // "/auth/login/p1/" is trimmed to "auth/login/p1" and gives "p1". "/auth/login/" leaves two
  // pieces and so gives an empty provider, which the handlers answer with 400. Pieces after the
  // third are ignored.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (pieces.size() < 3) {
    return {};
  }
  return std::string(pieces[2]);
}

// The address the provider sends the browser back to. The host is the one
// the browser used, accepted only when it names this machine; the scheme
// follows X-Forwarded-Proto only from a proxy on this machine.
std::optional<std::string> callbackAddress(const httplib::Request& req, const std::string& provider) {
  const std::string host = req.get_header_value("Host");
  // The router has admitted the Host under its own (perhaps narrower)
  // policy already; this keeps any other name out of the address.
  if (base::TrimSpace(host).empty() ||
      !hostAllowed(host, HostPolicy{.listenAll = true, .machineHostName = localHostName()}) ||
      host.find_first_of("/\\?#@ \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  std::string scheme = "http";
  if (IsLoopbackHost(req.remote_addr) && req.get_header_value("X-Forwarded-Proto") == "https") {
    scheme = "https";
  }
  return fmt::format("{}://{}/auth/callback/{}", scheme, host, base::PathEscape(provider));
}

// A missing cookie and an empty one look the same to the callers.
std::string cookieOf(const httplib::Request& req, std::string_view name) {
  auto v = requestViewOf(req).Cookie(name);
  return v ? *v : std::string();
}

// The value of the query key "state" in `url`, if it has one.
std::optional<std::string> stateParamOf(const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) {
    return std::nullopt;
  }
  std::string query = url.substr(q + 1);
  // A fragment is not part of the query: "?a=1&state=x#top" is cut to "a=1&state=x" and gives "x".
  if (const size_t hash = query.find('#'); hash != std::string::npos) {
    query.resize(hash);
  }
  auto values = base::ParseQuery(query);
  if (!values) {
    return std::nullopt;
  }
  auto it = values->find("state");
  if (it == values->end() || it->second.empty()) {
    return std::nullopt;
  }
  return it->second.front();
}

// The loop has no early exit, so its duration does not tell how many leading characters match.
// Only a difference in length returns at once.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

void SignInHandlers::handleLoginPage(const HTTPRequest& req, HTTPResponse& res) {
  const RequestView view = requestViewOf(req);
  if (signIn_.buildAuthMeResponse(view).Authenticated) {
    redirect(res, 303, "/");
    return;
  }
  // Developer sign-in is offered only outside local mode, in step with handleDevLogin, which
  // answers 403 there. The "DevMode" value below works out to the same condition.
  const bool devAndNotLocal = devMode() && !localMode_;
  vexoapi::AuthConfigResponse config;
  config.DevModeEnabled = devAndNotLocal;
  auto configJSON = vexoapi::ToJSONValue(config);
  const base::FormValues query = queryValues(req);
  base::Json data = base::Json::object();
  // If the config cannot be encoded, the page is still rendered, with an empty object in its
  // place.
  data["Config"] = configJSON ? *configJSON : base::Json::object();
  data["DevMode"] = (devMode() || config.DevModeEnabled) && !localMode_;
  data["Error"] = base::FormValue(query, "error");
  data["Success"] = base::FormValue(query, "success");
  render(res, "login.html", PageData(std::move(data)));
}

void SignInHandlers::handleOAuthLogin(const HTTPRequest& req, HTTPResponse& res) {
  const std::string provider = providerOf(req.path);
  if (provider.empty()) {
    plainAuthError(res, 400, "Invalid provider");
    return;
  }
  // Settled before the engine is asked, because the engine needs the address to build the
  // provider's URL.
  auto callback = callbackAddress(req, provider);
  if (!callback) {
    plainAuthError(res, 400, "Invalid host");
    return;
  }
  auto got = engineRequests_.OAuthURL(caller(req), provider, *callback);
  if (!got) {
    redirect(res, 303, loginErrorLocation(got.error().message()));
    return;
  }
  // The state ties the provider's answer to this browser. The engine's own
  // state is kept when its address carries one; otherwise ours is added.
  std::string authURL = got->AuthURL;
  std::string state;
  if (auto engineState = stateParamOf(authURL)) {
    state = *engineState;
  } else {
    auto fresh = base::RandomHex(16);
    if (!fresh) {
      recordDiagError("auth:oauth_state", fresh.error());
      redirect(res, 303, loginErrorLocation(fresh.error().message()));
      return;
    }
    state = *fresh;
    // A URL that already has a query gets "&state=...", one without gets "?state=...". Our value
    // is hexadecimal and needs no escaping.
    authURL += (authURL.find('?') == std::string::npos ? "?" : "&") + std::string("state=") + state;
  }
  // The engine's state may hold characters that a cookie value cannot, so it is escaped here and
  // unescaped in the callback. Path limits the cookie to the callback routes. SameSite=Lax still
  // lets it travel when the provider sends the browser back by a top-level GET; Strict would hold
  // it back and the check would fail.
  res.set_header("Set-Cookie", fmt::format("{}={}; Path=/auth/callback/; Max-Age={}; HttpOnly; SameSite=Lax",
                                           kStateCookieName, base::QueryEscape(state), kStateCookieMaxAge));
  redirect(res, 307, authURL);
}

void SignInHandlers::handleOAuthCallback(const HTTPRequest& req, HTTPResponse& res) {
  const std::string provider = providerOf(req.path);
  if (provider.empty()) {
    plainAuthError(res, 400, "Invalid provider");
    return;
  }
  const base::FormValues query = queryValues(req);
  const std::string code = base::FormValue(query, "code");
  if (code.empty()) {
    redirect(res, 303, "/login?error=Missing+authorization+code");
    return;
  }
  // A missing cookie and one that cannot be unescaped both become empty, which is refused below.
  const std::string expected = base::QueryUnescape(cookieOf(req, kStateCookieName)).value_or("");
  const std::string state = base::FormValue(query, "state");
  // Cleared before the comparison, so whatever the outcome from here on, the browser is told to
  // drop this state and a new attempt has to begin at the login route.
  res.set_header("Set-Cookie", fmt::format("{}=; Path=/auth/callback/; Max-Age=0; HttpOnly", kStateCookieName));
  // The test for empty must stay: with neither cookie nor `state` parameter, both strings would be
  // empty and would compare equal.
  if (expected.empty() || !constantTimeEqual(expected, state)) {
    redirect(res, 303, "/login?error=" + base::QueryEscape("Sign-in could not be verified; please try again"));
    return;
  }
  auto callback = callbackAddress(req, provider);
  if (!callback) {
    plainAuthError(res, 400, "Invalid host");
    return;
  }
  // The code is exchanged only after the state has matched, so an answer that does not belong to
  // this browser never reaches the engine.
  auto got = engineRequests_.ExchangeOAuthCode(caller(req), provider, code, *callback);
  if (!got) {
    redirect(res, 303, loginErrorLocation(got.error().message()));
    return;
  }
  // This token comes from the engine, not from AuthSessionStore as in handleDevLogin. httplib's
  // set_header adds a header rather than replacing one, so this cookie goes out beside the cleared
  // state cookie.
  res.set_header("Set-Cookie", sessionCookie(got->SessionToken));
  redirect(res, 303, "/");
}

void SignInHandlers::handleDevLogin(const HTTPRequest& req, HTTPResponse& res) {
  if (localMode_) {
    plainAuthError(res, 403, "Developer login is disabled in local/offline mode");
    return;
  }
  const base::FormValues form = formValues(req);
  const std::string email(base::TrimmedCopy(base::FormValue(form, "email")));
  const std::string name(base::TrimmedCopy(base::FormValue(form, "name")));
  // The email was trimmed above, so one made of spaces counts as missing. An empty name is
  // allowed: Create then uses the email as the name.
  if (email.empty()) {
    redirect(res, 303, "/login?error=Email+is+required");
    return;
  }
  auto created = signIn_.ensureAuthControlPlane()->Create(email, name, "dev");
  if (!created) {
    recordDiagError("auth:dev_login_create", created.error());
    redirect(res, 303, loginErrorLocation(created.error().message()));
    return;
  }
  res.set_header("Set-Cookie", sessionCookie(created->Token));
  redirect(res, 303, "/");
}

void SignInHandlers::handleLogout(const HTTPRequest& req, HTTPResponse& res) {
  auto store = signIn_.ensureAuthControlPlane();
  const std::string token = cookieOf(req, kSessionCookieName);
  // Deleting the entry ends the session on the server too, so a kept copy of the token no longer
  // finds it in the store. A token the store does not hold is ignored, and the cookie is cleared
  // either way.
  if (!token.empty()) {
    store->Delete(token);
  }
  res.set_header("Set-Cookie", clearedSessionCookie());
  redirect(res, 303, "/");
}

void SignInHandlers::handleAuthMe(const HTTPRequest& req, HTTPResponse& res) {
  // Being signed out is not an error here: the status is 200 in both cases, and the body's
  // Authenticated field tells them apart.
  const vexoapi::AuthMeResponse me = signIn_.buildAuthMeResponse(requestViewOf(req));
  res.status = 200;
  auto text = vexoapi::MarshalJSON(me);
  if (!text) {
    recordDiagError("auth_me:encode", text.error());
    res.set_header("Content-Type", "application/json");
    return;
  }
  res.set_content(base::EscapeJSONForHTML(*text) + "\n", "application/json");
}

}  // namespace spindrake::server
