// The engine pass-through: the browser's request handed to the
// application's relay and its answer written back as it came.

#include <httplib.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/engine_passthrough.h"
#include "base/ascii.h"
#include "server/http_server_impl.h"
#include "server/passthrough/engine_proxy.h"
#include "server/passthrough/passthrough_handlers.h"

namespace spindrake::server {

namespace {

// httplib's own bookkeeping entries among the request headers.
constexpr std::array<std::string_view, 4> kServerPseudo = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool serverPseudo(std::string_view name) {
  for (std::string_view n : kServerPseudo) {
    if (base::EqualFoldASCII(n, name)) {
      return true;
    }
  }
  return false;
}

app::PassthroughRequest passthroughRequestOf(const httplib::Request& r) {
  app::PassthroughRequest out;
  out.method = r.method;
  if (std::size_t q = r.target.find('?'); q != std::string::npos) {
    out.rawQuery = r.target.substr(q + 1);
  }
  for (const auto& [k, v] : r.headers) {
    if (!serverPseudo(k)) {
      out.headers.emplace_back(k, v);
    }
  }
  out.body = r.body;
  return out;
}

}  // namespace

void writeJSONProxyError(httplib::Response& w, int status, std::string_view message) {
  w.status = status;
  w.set_content(app::proxyErrorBody(message), "application/json");
}

void PassthroughHandlers::proxyToEngine(const HTTPRequest& r, HTTPResponse& w, std::string_view enginePath) {
  // The request's own context: the relay ends when the browser leaves.
  app::PassthroughReply reply = relay_.Relay(caller(r, RequestContext(r)), passthroughRequestOf(r), enginePath);
  w.status = reply.status;
  for (auto& [k, v] : reply.headers) {
    w.set_header(k, v);
  }
  w.body = std::move(reply.body);
}

}  // namespace spindrake::server
