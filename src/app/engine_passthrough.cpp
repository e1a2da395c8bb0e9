// The engine pass-through, HTTP road: a browser request is relayed to the
// engine under the path the caller chose, and the engine's answer goes back
// as it came. An evicted session is re-loaded once and the request
// replayed. The gRPC road is in engine_passthrough_grpc.cpp.

#include "app/engine_passthrough.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/engine_clients.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "base/url.h"
#include "vexoapi/client.h"
#include "vexoapi/executor.h"

namespace spindrake::app {

namespace {

// Hop-by-hop headers and the ones the transport writes itself.
constexpr std::array<std::string_view, 12> kNotForwarded = {
    "Connection", "Keep-Alive",     "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",       "Host",               "Content-Length",      "Accept-Encoding"};

// What the browser may not say in our name: ours are added afterwards.
constexpr std::array<std::string_view, 6> kBrowserIdentity = {
    "Authorization", "X-Session-Token", "X-Guest-Session-ID", "X-Vexo-Build-Date", "Cookie", "X-Forwarded-For"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (base::EqualFoldASCII(n, name)) {
      return true;
    }
  }
  return false;
}

// The browser's request as it goes to the engine: the caller's path exactly
// as given (already escaped), with the browser's query; whatever path or
// query the base URL has is not used. Our own identity is added afterwards.
vexoapi::HTTPRequest outgoingRequest(const Caller& caller, const PassthroughRequest& r, const base::URL& target,
                                     std::string_view enginePath) {
  const bool bodyless = r.method == "GET" || r.method == "HEAD";
  vexoapi::HTTPRequest out;
  out.method = r.method;
  out.url = target.Scheme + "://" + target.Host + std::string(enginePath);
  if (!r.rawQuery.empty()) {
    out.url += "?" + r.rawQuery;
  }
  out.ctx = caller.ctx;
  for (const auto& [k, v] : r.headers) {
    if (listed(kNotForwarded, k) || listed(kBrowserIdentity, k)) {
      continue;
    }
    out.headers.Add(k, v);
  }
  if (!r.body.empty() || !bodyless) {
    out.body = r.body;
  }
  return out;
}

void copyReplyHeaders(const vexoapi::HTTPResponse& resp, PassthroughReply& w) {
  for (const auto& [k, v] : resp.headers.entries()) {
    // The body arrives decoded, so its former encoding and length go too.
    if (listed(kNotForwarded, k) || base::EqualFoldASCII(k, "Content-Encoding")) {
      continue;
    }
    w.headers.emplace_back(k, v);
  }
}

const base::ErrorClass ErrProxyBodyTooLarge{"http: request body too large"};

// One proxied request's transport: sends through the engine client's HTTP
// client and, on the engine's not-cached answer for the path's session,
// re-loads the session once and replays the request.
struct hydrateRetryTransport {
  const vexoapi::HTTPTransport* base = nullptr;  // never null once built
  const vexoapi::VexoClient* client = nullptr;
  std::string sessionID;
  std::optional<std::string> bufferedBody;

  base::Result<vexoapi::HTTPResponse> RoundTrip(const vexoapi::HTTPRequest& req) const {
    auto resp = base->Do(req);
    if (!resp) {
      return resp;
    }
    if (resp->status != 410 || sessionID.empty() || client == nullptr || !client->Hydrator ||
        req.method == "DELETE") {
      return resp;
    }
    auto body = resp->ReadBody();
    if (!body) {
      return base::Fail(base::Wrapf(body.error(), "read 410 proxy response body: {}"));
    }
    if (!vexoapi::IsSessionNotCachedBody(resp->status, *body)) {
      return resp;
    }
    if (!client->HydrateOnce(req.ctx, sessionID)) {
      return resp;
    }
    vexoapi::HTTPRequest replay = req;
    replay.body = bufferedBody;
    client->ApplyAuthHeaders(replay);
    return base->Do(replay);
  }
};

}  // namespace

std::string proxyErrorBody(std::string_view message) {
  return base::DumpJSONForHTML(base::Json{{"error", std::string(message)}}) + "\n";
}

void PassthroughReply::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  std::erase_if(headers, [](const auto& h) { return h.first == "Content-Type"; });
  setHeader("Content-Type", contentType);
}

void PassthroughReply::setHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void PassthroughReply::setError(int errorStatus, std::string_view message) {
  status = errorStatus;
  setContent(proxyErrorBody(message), "application/json");
}

EnginePassthrough::EnginePassthrough(const Deps& deps) : engine_(deps.engine), report_(deps.report) {}

PassthroughReply EnginePassthrough::Relay(const Caller& caller, const PassthroughRequest& request,
                                          std::string_view enginePath) const {
  PassthroughReply w;
  const std::string tag = "engine_proxy:" + std::string(enginePath);
  auto client = engine_.clientFor(caller);
  if (!client) {
    reportTo(report_, tag, base::Error("CAM engine base URL is not configured"));
    w.setError(502, kProxyUnavailable);
    return w;
  }
  if (client->IsGRPC()) {
    return relayGRPC(caller, *client, request, enginePath);
  }
  return relayHTTP(caller, *client, request, enginePath);
}

PassthroughReply EnginePassthrough::relayHTTP(const Caller& caller, const vexoapi::VexoClient& client,
                                              const PassthroughRequest& r, std::string_view enginePath) const {
  PassthroughReply w;
  const std::string tag = "engine_proxy:" + std::string(enginePath);
  if (base::TrimSpace(client.BaseURL).empty()) {
    reportTo(report_, tag, base::Error("CAM engine base URL is not configured"));
    w.setError(502, kProxyUnavailable);
    return w;
  }
  auto target = base::ParseURL(client.BaseURL);
  if (!target) {
    reportTo(report_, tag, target.error());
    w.setError(502, kProxyUnavailable);
    return w;
  }
  if (target->Scheme.empty() || target->Host.empty()) {
    reportTo(report_, tag, base::Errorf("invalid CAM engine base URL {}", base::Quote(client.BaseURL)));
    w.setError(502, kProxyUnavailable);
    return w;
  }

  // The router has read the body already; over the limit nothing is sent.
  if (r.body.size() > kProxyBodyLimit) {
    reportTo(report_, tag, base::Error(ErrProxyBodyTooLarge));
    w.setError(413, kProxyBodyTooLarge);
    return w;
  }
  const bool bodyless = r.method == "GET" || r.method == "HEAD";
  vexoapi::HTTPRequest out = outgoingRequest(caller, r, *target, enginePath);
  client.ApplyAuthHeaders(out);

  vexoapi::HTTPTransport fallback(vexoapi::kEngineHTTPTimeout);
  hydrateRetryTransport transport;
  transport.base = client.HTTPClient ? client.HTTPClient.get() : &fallback;
  transport.client = &client;
  transport.sessionID = vexoapi::ExtractSessionIDFromURLPath(enginePath).value_or("");
  if (!bodyless) {
    transport.bufferedBody = r.body;
  }

  auto resp = transport.RoundTrip(out);
  if (!resp) {
    reportTo(report_, tag, resp.error());
    w.setError(502, kProxyUnavailable);
    return w;
  }
  auto body = resp->ReadBody();
  if (!body) {
    // The engine's answer broke off; what arrived is not a whole answer.
    reportTo(report_, tag, body.error());
    w.setError(502, kProxyUnavailable);
    return w;
  }
  w.status = resp->status;
  copyReplyHeaders(*resp, w);
  w.body = std::move(*body);
  return w;
}

}  // namespace spindrake::app
