#pragma once

// The HTTP front door: request safety, the guest cookie, the path cleaning
// and mounts of a standard pattern router, and the ordered route chain whose
// first matching row gets the request. No HTTP library headers here.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace spindrake::server {

class HTTPServer;
class Server;

inline constexpr std::string_view kGuestCookieName = "vexo_guest_session";
inline constexpr std::string_view kNoCacheValue = "no-cache, no-store, must-revalidate";
// Every answer refuses to be framed by another origin: a page elsewhere
// could otherwise frame the application and have the user click its
// controls, and the Origin check cannot tell such a same-origin write.
inline constexpr std::string_view kFrameOptionsValue = "SAMEORIGIN";
inline constexpr std::string_view kFrameAncestorsPolicy = "frame-ancestors 'self'";

// How much of a request body the router reads before a handler runs.
struct BodyLimit {
  std::size_t max = 0;  // 0: the defaults (4 MiB, multipart forms 1 GiB)
  // Refuse: a longer body is answered 413 and the handler is not called.
  // Deliver: the handler gets the first `max` bytes and answers as it must
  // (set one byte above a handler's own limit so it can see the excess).
  // Stream: nothing is read ahead; the handler reads the body itself
  // (server/upload.h, StreamedBody) under `max`.
  enum class Over { Refuse, Deliver, Stream };
  Over over = Over::Refuse;
};

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{4} << 20;
inline constexpr std::size_t kUploadBodyLimit = std::size_t{1} << 30;

// One row of the route chain, as tests and tools see it.
struct RouteInfo {
  int row = 0;  // 1-based, in test order
  std::string_view handler;
  BodyLimit body;
};

// The row of the chain that takes (method, path), or none: row 0 with an
// empty handler name means the 404 answer. `path` is the decoded, clean path.
RouteInfo matchRoute(std::string_view method, std::string_view path);

// Every row of the chain in order.
std::vector<RouteInfo> routeTable();

struct RouterOptions {
  // Called with the name of the handler a request is about to reach, and the
  // request as that handler sees it: "404", "413", "400" for the chain's own
  // answers, "static", "favicon", "examples" for the mounts, "redirect" and
  // "refused" for the answers before them.
  std::function<void(std::string_view, const httplib::Request&)> onRouteForTest;
  // This machine's host name for the Host check; empty: asked of the system.
  std::string hostName;
  // The server listens on every interface: the Host check admits this
  // machine's name and addresses, not only loopback ones.
  bool listenAll = false;
};

// Registers the application's routes on `http` (declared for start-up in
// desktop.h as well).
void buildRouter(Server& server, bool devMode, HTTPServer& http);
void buildRouter(Server& server, bool devMode, HTTPServer& http, RouterOptions options);

// Go's path.Clean for request paths: rooted, repeated slashes collapsed, "."
// and ".." resolved, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

// A fresh guest id from the cryptographic random source: "guest_" and 32
// hexadecimal digits.
std::string newGuestSessionID();
// The Set-Cookie value for a guest id.
std::string guestCookieHeader(std::string_view id);

}  // namespace spindrake::server
