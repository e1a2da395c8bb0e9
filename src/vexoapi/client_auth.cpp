// Sign-in through the engine over HTTP: which methods it offers, the
// provider's sign-in page, the code exchange, the development login, the
// current user and logout. None names a session, so none re-hydrates.
// Session tokens pass through here but are never logged.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_auth.h"

namespace spindrake::vexoapi {

namespace {

// The reply of an expected 200, decoded; another status is the engine's
// APIError.
template <class T>
base::Result<T> AuthReply(base::Result<HTTPResponse> resp, std::string_view transport_text) {
  if (!resp) {
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", transport_text, resp.error().message()),
                                             resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return detail::DecodeReply<T>(*resp);
}

// A JSON object of two text members, written in the order given.
std::string TwoKeyObject(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  std::string out;
  codec::Writer w(out);
  w.Char('{');
  w.Key(k1);
  w.String(v1);
  w.Char(',');
  w.Key(k2);
  w.String(v2);
  w.Char('}');
  return out;
}

}  // namespace

base::Result<AuthConfigResponse> VexoClient::GetAuthConfig(const base::Ctx& ctx) const {
  return AuthReply<AuthConfigResponse>(get(ctx, BaseURL + "/v1/auth/config"), "failed to get auth config");
}

base::Result<OAuthURLResponse> VexoClient::GetOAuthURL(const base::Ctx& ctx, const std::string& provider,
                                                       const std::string& redirect_uri) const {
  std::string url = BaseURL + "/v1/auth/oauth-url/" + base::PathEscape(provider);
  if (!redirect_uri.empty()) {
    url += "?redirect_uri=" + base::QueryEscape(redirect_uri);
  }
  return AuthReply<OAuthURLResponse>(get(ctx, url), "failed to get oauth url");
}

base::Result<AuthSessionResponse> VexoClient::ExchangeOAuthCode(const base::Ctx& ctx, const std::string& provider,
                                                                const std::string& code,
                                                                const std::string& redirect_uri) const {
  return AuthReply<AuthSessionResponse>(
      post(ctx, BaseURL + "/v1/auth/callback/" + base::PathEscape(provider), "application/json",
           TwoKeyObject("code", code, "redirect_uri", redirect_uri)),
      "failed to exchange oauth code");
}

base::Result<AuthSessionResponse> VexoClient::DevLogin(const base::Ctx& ctx, const std::string& email,
                                                       const std::string& name) const {
  // Signing in as anyone is for development engines only: ask the engine
  // first and send nothing when it does not offer it. (A release build
  // never starts the engine in development mode.)
  auto config = GetAuthConfig(ctx);
  if (!config) {
    return base::Fail(config.error());
  }
  if (!config->DevModeEnabled) {
    return base::Fail(base::Error(ErrDevLoginDisabled));
  }
  return AuthReply<AuthSessionResponse>(
      post(ctx, BaseURL + "/v1/auth/dev-login", "application/json", TwoKeyObject("email", email, "name", name)),
      "failed to dev login");
}

base::Result<AuthMeResponse> VexoClient::GetAuthMe(const base::Ctx& ctx) const {
  return AuthReply<AuthMeResponse>(get(ctx, BaseURL + "/v1/auth/me"), "failed to get auth me");
}

base::Status VexoClient::Logout(const base::Ctx& ctx) const {
  auto resp = post(ctx, BaseURL + "/v1/auth/logout", "application/json", std::nullopt);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to logout: {}"));
  }
  // A refused logout may leave the engine's session valid, so it is an
  // error; 401 means the session is already gone.
  if ((resp->status >= 200 && resp->status < 300) || resp->status == 401) {
    return {};
  }
  return base::Fail(parseAPIError(*resp));
}

}  // namespace spindrake::vexoapi
