#pragma once

// The HTTP front door: request safety, the guest cookie, the path cleaning
// and mounts of a standard pattern router, and the route table, whose most
// specific row that takes a request answers it. No HTTP library headers here.

#include <cstddef>
#include <functional>
#include <optional>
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

// A path pattern of the route table. Text without "*" is the whole path;
// "a*" a path that begins with a; "a*b" one that begins with a and ends
// with b; "a*m*" begins with a and contains m; "a*m*b" all three. The tests
// look at the whole decoded path and may overlap.
class RoutePattern {
 public:
  constexpr RoutePattern() = default;
  // Implicit, so that a row of the table reads as its patterns' text.
  constexpr RoutePattern(const char* text) : RoutePattern(std::string_view(text)) {}
  constexpr explicit RoutePattern(std::string_view text) : text_(text) {
    const std::size_t first = text.find('*');
    if (first == std::string_view::npos) {
      exact_ = true;
      prefix_ = text;
      return;
    }
    prefix_ = text.substr(0, first);
    std::string_view rest = text.substr(first + 1);
    const std::size_t second = rest.find('*');
    if (second == std::string_view::npos) {
      suffix_ = rest;
    } else {
      middle_ = rest.substr(0, second);
      suffix_ = rest.substr(second + 1);
    }
  }

  constexpr bool empty() const { return text_.empty(); }
  constexpr std::string_view text() const { return text_; }
  constexpr bool matches(std::string_view path) const {
    if (exact_) {
      return path == prefix_;
    }
    return path.starts_with(prefix_) && path.ends_with(suffix_) &&
           (middle_.empty() || path.find(middle_) != std::string_view::npos);
  }

  // How specific a pattern is; of the patterns that take a path, the
  // greatest wins. A whole path beats every wildcard; then a fixed end
  // (what the path ends with names the action) beats text only contained;
  // then more fixed text wins; the pattern's own text settles the rest, so
  // that the order of the table never does.
  struct Rank {
    bool exact = false;
    bool fixedEnd = false;
    std::size_t fixedText = 0;
    std::string_view text;
    constexpr auto operator<=>(const Rank&) const = default;
  };
  constexpr Rank rank() const {
    return Rank{exact_, exact_ || !suffix_.empty(), prefix_.size() + middle_.size() + suffix_.size(), text_};
  }

 private:
  std::string_view text_;
  std::string_view prefix_;
  std::string_view middle_;
  std::string_view suffix_;
  bool exact_ = false;
};

// One row of the route table, as tests and tools see it.
struct RouteInfo {
  int row = 0;  // 1-based, the table's numbering
  std::string_view handler;
  BodyLimit body;
  unsigned methods = 0;                // routeMethodBit of each method taken
  std::vector<RoutePattern> patterns;  // one of them takes the path
  RoutePattern unless;                 // ... and this one does not
};

// The bit of a method in RouteInfo::methods ("get" is none of them).
unsigned routeMethodBit(std::string_view method);

// The row that takes (method, path), or none: row 0 with an empty handler
// name means the 404 answer. `path` is the decoded, clean path. Of the rows
// whose method and pattern take the request, the one with the most
// specific pattern (RoutePattern::Rank) wins, wherever it stands.
RouteInfo matchRoute(std::string_view method, std::string_view path);

// The same choice among `rows` (in any order), as an index into them.
std::optional<std::size_t> pickRoute(const std::vector<RouteInfo>& rows, std::string_view method,
                                     std::string_view path);

// Every row of the table by its number.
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
