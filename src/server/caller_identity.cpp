/*
 * Reads from an HTTP request the facts that identify its caller: session token, guest id and
 * network address. The work is done on a RequestView; the httplib overload only converts its
 * request first, so both entry points follow the same rules.
 */
#include "server/caller_identity.h"

#include "base/netaddr.h"
#include "base/text_space.h"
#include "server/http_server_impl.h"
#include "server/request.h"

namespace spindrake::server {

namespace {

// An empty cookie counts as absent. "Bearer " is matched in exact case, and any other
// Authorization value is passed over for X-Session-Token.
std::string sessionTokenOf(const RequestView& req) {
  if (auto cookie = req.Cookie("vexo_session"); cookie && !cookie->empty()) {
    return *cookie;
  }
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = req.Header("Authorization");
  if (auth.starts_with(kBearer)) {
    return auth.substr(kBearer.size());
  }
  return req.Header("X-Session-Token");
}

// Text without a colon has no port to remove; a failed split also keeps the whole text.
std::string hostOf(const std::string& addr) {
  if (addr.find(':') == std::string::npos) {
    return addr;
  }
  auto split = base::SplitHostPort(addr);
  return split ? split->first : addr;
}

std::string clientAddressOf(const RequestView& req) {
  std::string addr = req.RemoteAddr;
  // Forwarding headers are anyone's to write; only a proxy on this machine
  // is believed.
  if (IsLoopbackHost(hostOf(req.RemoteAddr))) {
    const std::string xff = req.Header("X-Forwarded-For");
    const std::string realIP = req.Header("X-Real-IP");
    if (!xff.empty()) {
      // Without a comma find returns npos, and substr keeps the whole header.
      addr = std::string(base::TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
    } else if (!realIP.empty()) {
      addr = std::string(base::TrimSpace(realIP));
    }
  }
  return hostOf(addr);
}

}  // namespace

app::CallerIdentity callerIdentityOf(const RequestView& req) {
  return app::CallerIdentity{.sessionToken = sessionTokenOf(req),
                             .guestSessionID = req.Cookie("vexo_guest_session").value_or(""),
                             .clientIP = clientAddressOf(req)};
}

app::CallerIdentity callerIdentityOf(const httplib::Request& req) { return callerIdentityOf(requestViewOf(req)); }

}  // namespace spindrake::server
