#pragma once

// The HTTP request and response values of the engine client, the transport
// that sends them, and the pieces of the re-hydrating request executor that
// other modules use (skip flag, not-cached tests, session id from a path,
// single-flight group). The executor itself is VexoClient::doWithAutoHydrate.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::vexoapi {

// Header names compare without regard to letter case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

class HTTPHeaders {
 public:
  using Map = std::multimap<std::string, std::string, HeaderNameLess>;

  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const Map& entries() const { return map_; }

 private:
  Map map_;
};

// One outgoing request. `url` is absolute and already escaped
// ("http://127.0.0.1:4000/v1/process/a%20b/status?x=1").
struct HTTPRequest {
  std::string method;
  std::string url;
  HTTPHeaders headers;
  std::optional<std::string> body;  // absent: the request has no body
  base::Ctx ctx;                    // cancellation, deadline and values

  // The URL's path in its escaped form ("/v1/process/a%20b/status"); "/"
  // when the URL has none.
  std::string EscapedPath() const;
};

// Checks the URL (http or https, with a host) and builds the request.
base::Result<HTTPRequest> NewRequest(const base::Ctx& ctx, std::string method, std::string url,
                                     std::optional<std::string> body = std::nullopt);

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  // Set when reading the body failed; `body` then holds the bytes read before.
  std::optional<base::Error> body_error;

  // The whole body, or the error that cut it short.
  base::Result<std::string> ReadBody() const;
};

// The HTTP client every engine request goes through; one value is shared by
// all copies of the engine client. A call takes a kept-alive connection to
// its host when one is idle (a cpp-httplib client serves one call at a
// time, so each is lent to one call) and gives it back when the call ended
// cleanly. `timeout` bounds each request as a whole: connect, send, headers
// and body.
class HTTPTransport {
 public:
  explicit HTTPTransport(std::chrono::milliseconds timeout);
  virtual ~HTTPTransport();

  // A transport failure is an error; any HTTP status is a response. The
  // request's context also ends the call.
  virtual base::Result<HTTPResponse> Do(const HTTPRequest& req) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Connections idle right now, for tests.
  std::size_t IdleConnectionsForTest() const;

 private:
  class Pool;

  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

inline constexpr std::chrono::seconds kEngineHTTPTimeout{60};
inline constexpr std::chrono::seconds kHydrateTimeout{45};

// The skip flag: a context whose value under this key is the boolean true is
// never hydrated automatically. Any other value counts as not set.
inline const base::CtxKey skipAutoHydrateCtxKey{"vexoapi.skipAutoHydrate"};
base::Ctx WithSkipAutoHydrate(const base::Ctx& ctx);
bool HasSkipAutoHydrate(const base::Ctx& ctx);

inline constexpr std::string_view kSessionNotCachedErrorType = "ENGINE_SESSION_NOT_CACHED";

// Status 410 with a JSON object body whose "error_type" is exactly
// "ENGINE_SESSION_NOT_CACHED".
bool IsSessionNotCachedBody(int status, std::string_view body);
// An APIError anywhere in the chain with status 410 and that error type.
bool IsSessionNotCachedError(const base::Error& err);

// The session id named by an engine URL path, decoded once. Pass the ESCAPED
// path (as sent on the wire): an id holding an escaped "/" or "%" then comes
// out whole instead of being decoded twice.
std::optional<std::string> ExtractSessionIDFromURLPath(std::string_view path);

// Session hydrator: reloads an evicted session into the engine.
using HydratorFunc = std::function<base::Status(const base::Ctx& ctx, const std::string& process_id)>;

// Single flight keyed by session id: while a call for a key runs, later
// callers for that key wait for it and share its result; a caller arriving
// after it finished starts a new one.
class HydrateGroup {
 public:
  base::Status Do(const std::string& key, const std::function<base::Status()>& fn);

  // Callers now waiting for the running call of `key` (not counting it).
  int WaitingForTest(const std::string& key) const;

 private:
  struct Call;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

}  // namespace spindrake::vexoapi
