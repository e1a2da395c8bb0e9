// The engine pass-through, HTTP road: a browser request is relayed to the
// engine under the path the calling handler chose, and the engine's answer
// goes back as it came. An evicted session is re-loaded once and the request
// replayed. The gRPC road is in handlers_passthrough_grpc.cpp.

#include <httplib.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "base/url.h"
#include "server/passthrough/engine_proxy.h"
#include "server/http_server_impl.h"
#include "server/passthrough/passthrough_handlers.h"
#include "vexoapi/client.h"
#include "vexoapi/executor.h"

namespace spindrake::server {

namespace {

// Hop-by-hop headers and the ones the transport writes itself.
constexpr std::array<std::string_view, 12> kNotForwarded = {
    "Connection", "Keep-Alive",     "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",       "Host",               "Content-Length",      "Accept-Encoding"};

// What the browser may not say in our name: ours are added afterwards.
constexpr std::array<std::string_view, 6> kBrowserIdentity = {
    "Authorization", "X-Session-Token", "X-Guest-Session-ID", "X-Vexo-Build-Date", "Cookie", "X-Forwarded-For"};

// httplib's own bookkeeping entries among the request headers.
constexpr std::array<std::string_view, 4> kServerPseudo = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (base::EqualFoldASCII(n, name)) {
      return true;
    }
  }
  return false;
}

std::string rawQueryOf(const httplib::Request& r) {
  std::size_t q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// The browser's request as it goes to the engine: the caller's path exactly
// as given (already escaped), with the browser's query; whatever path or
// query the base URL has is not used. Our own identity is added afterwards.
vexoapi::HTTPRequest outgoingRequest(const httplib::Request& r, const base::URL& target,
                                     std::string_view enginePath) {
  const bool bodyless = r.method == "GET" || r.method == "HEAD";
  vexoapi::HTTPRequest out;
  out.method = r.method;
  out.url = target.Scheme + "://" + target.Host + std::string(enginePath);
  if (std::string q = rawQueryOf(r); !q.empty()) {
    out.url += "?" + q;
  }
  out.ctx = RequestContext(r);
  for (const auto& [k, v] : r.headers) {
    if (listed(kNotForwarded, k) || listed(kBrowserIdentity, k) || listed(kServerPseudo, k)) {
      continue;
    }
    out.headers.Add(k, v);
  }
  if (!r.body.empty() || !bodyless) {
    out.body = r.body;
  }
  return out;
}

void copyReplyHeaders(const vexoapi::HTTPResponse& resp, httplib::Response& w) {
  for (const auto& [k, v] : resp.headers.entries()) {
    // The body arrives decoded, so its former encoding and length go too.
    if (listed(kNotForwarded, k) || base::EqualFoldASCII(k, "Content-Encoding")) {
      continue;
    }
    w.headers.emplace(k, v);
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

void writeJSONProxyError(httplib::Response& w, int status, std::string_view message) {
  w.status = status;
  w.set_content(proxyErrorBody(message), "application/json");
}

void PassthroughHandlers::proxyToEngine(const HTTPRequest& r, HTTPResponse& w, std::string_view enginePath) {
  const std::string tag = "engine_proxy:" + std::string(enginePath);
  if (!hasEngineClient()) {
    recordDiagError(tag, base::Error("CAM engine base URL is not configured"));
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }
  vexoapi::VexoClient client = clientFor(r);
  if (client.IsGRPC()) {
    proxyToEngineGRPC(r, w, client, enginePath);
    return;
  }
  if (base::TrimSpace(client.BaseURL).empty()) {
    recordDiagError(tag, base::Error("CAM engine base URL is not configured"));
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }
  auto target = base::ParseURL(client.BaseURL);
  if (!target) {
    recordDiagError(tag, target.error());
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }
  if (target->Scheme.empty() || target->Host.empty()) {
    recordDiagError(tag, base::Errorf("invalid CAM engine base URL {}", base::Quote(client.BaseURL)));
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }

  // The router has read the body already; over the limit nothing is sent.
  if (r.body.size() > kProxyBodyLimit) {
    recordDiagError(tag, base::Error(ErrProxyBodyTooLarge));
    writeJSONProxyError(w, 413, kProxyBodyTooLarge);
    return;
  }
  const bool bodyless = r.method == "GET" || r.method == "HEAD";
  vexoapi::HTTPRequest out = outgoingRequest(r, *target, enginePath);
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
    recordDiagError(tag, resp.error());
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }
  auto body = resp->ReadBody();
  if (!body) {
    // The engine's answer broke off; what arrived is not a whole answer.
    recordDiagError(tag, body.error());
    writeJSONProxyError(w, 502, kProxyUnavailable);
    return;
  }
  w.status = resp->status;
  copyReplyHeaders(*resp, w);
  w.body = std::move(*body);
}

}  // namespace spindrake::server
