/*
 * Builds the engine client and prepares its HTTP requests. New makes the shared client; WithAuth
 * copies it and fills in one caller's identity, while the HTTP client, hydrate group and detail
 * cache stay common through shared pointers. get and post build a request and hand it to
 * doWithAutoHydrate, and ApplyAuthHeaders turns the identity fields into headers.
 */
#include "vexoapi/client.h"

#include <array>

namespace spindrake::vexoapi {

namespace {

// Every header through which the engine learns who is calling.
constexpr std::array<std::string_view, 5> kIdentityHeaders = {
    "Authorization", "X-Vexo-Build-Date", "X-Session-Token", "X-Guest-Session-ID", "X-Forwarded-For"};

}  // namespace

// Hydrator stays unset here. Install it before calling WithAuth, since a copy made earlier does
// not pick it up.
VexoClient VexoClient::New(std::string base_url, std::string engine_token, std::string build_date) {
  VexoClient c;
  c.BaseURL = std::move(base_url);
  c.HTTPClient = std::make_shared<HTTPTransport>(kEngineHTTPTimeout);
  c.EngineToken = std::move(engine_token);
  c.BuildDate = std::move(build_date);
  c.hydrateGroup = std::make_shared<HydrateGroup>();
  c.detailCache = std::make_shared<SessionDetailCache>();
  return c;
}

// A client without an HTTPClient still reports a bound, the same one New uses.
std::chrono::milliseconds VexoClient::CallTimeout() const {
  return HTTPClient ? HTTPClient->timeout() : std::chrono::milliseconds(kEngineHTTPTimeout);
}

VexoClient VexoClient::WithAuth(std::string session_token, std::string guest_session_id,
                                std::string client_ip) const {
  VexoClient c = *this;
  c.SessionToken = std::move(session_token);
  c.GuestSessionID = std::move(guest_session_id);
  c.ClientIP = std::move(client_ip);
  return c;
}

void VexoClient::ApplyAuthHeaders(std::string_view method, std::string_view escaped_path,
                                  HTTPHeaders& headers) const {
  // Clearing comes first because each Set below is skipped for an empty field, which would let an
  // incoming value through.
  for (std::string_view name : kIdentityHeaders) {
    headers.Del(name);
  }
  // The probe loses only Authorization; the other identity headers still go out.
  const bool health_probe = method == "GET" && escaped_path == "/health";
  if (!health_probe) {
    // With both tokens set, the engine token takes Authorization and the session token travels
    // only in X-Session-Token; without an engine token, the session token fills both.
    if (!EngineToken.empty()) {
      headers.Set("Authorization", "Bearer " + EngineToken);
    } else if (!SessionToken.empty()) {
      headers.Set("Authorization", "Bearer " + SessionToken);
    }
  }
  if (!BuildDate.empty()) {
    headers.Set("X-Vexo-Build-Date", BuildDate);
  }
  if (!SessionToken.empty()) {
    headers.Set("X-Session-Token", SessionToken);
  }
  if (!GuestSessionID.empty()) {
    headers.Set("X-Guest-Session-ID", GuestSessionID);
  }
  if (!ClientIP.empty()) {
    headers.Set("X-Forwarded-For", ClientIP);
  }
}

void VexoClient::ApplyAuthHeaders(HTTPRequest& req) const {
  ApplyAuthHeaders(req.method, req.EscapedPath(), req.headers);
}

base::Result<HTTPResponse> VexoClient::get(const base::Ctx& ctx, const std::string& url) const {
  auto req = NewRequest(ctx, "GET", url);
  if (!req) {
    return base::Fail(req.error());
  }
  return doWithAutoHydrate(std::move(*req));
}

base::Result<HTTPResponse> VexoClient::post(const base::Ctx& ctx, const std::string& url,
                                            const std::string& content_type, std::optional<std::string> body) const {
  auto req = NewRequest(ctx, "POST", url, std::move(body));
  if (!req) {
    return base::Fail(req.error());
  }
  // An empty type adds no Content-Type header.
  if (!content_type.empty()) {
    req->headers.Set("Content-Type", content_type);
  }
  return doWithAutoHydrate(std::move(*req));
}

}  // namespace spindrake::vexoapi
