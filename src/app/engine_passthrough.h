#pragma once

// The engine pass-through: a browser request relayed to the engine under an
// engine path and the engine's answer handed back whole. Over HTTP the
// request goes as it came (an evicted session is re-loaded once and the
// request replayed); over gRPC the path and method pick one engine-client
// operation. Also the pieces both roads share: the body limit, the query
// readers, the session-scoped path split and the error answers.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller.h"
#include "app/error_report.h"
#include "base/error.h"
#include "base/gofmt.h"

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::app {

class EngineClients;

// Bodies are held in memory so that a request can be replayed after the
// engine re-loads a session; this bounds what one request may hold.
inline constexpr std::size_t kProxyBodyLimit = std::size_t{4} << 20;

inline constexpr std::string_view kProxyUnavailable = "CAM engine unavailable";
inline constexpr std::string_view kProxyBodyTooLarge = "Request body exceeds 4 MB limit";
inline constexpr std::string_view kProxyBodyUnreadable = "Failed to read request body";
inline constexpr std::string_view kProxyInvalidJSON = "Invalid JSON request body";
inline constexpr std::string_view kProxyMethodNotAllowed = "Method not allowed";
inline constexpr std::string_view kProxyUnsupportedRoute = "Unsupported engine proxy route";

// The first key whose first value, trimmed, parses as a signed decimal
// integer; values that do not parse are skipped.
std::optional<std::int64_t> parseOptionalQueryInt(const base::FormValues& query,
                                                  std::initializer_list<std::string_view> keys);
// The first key whose first value, trimmed, is not empty; else empty.
std::string parseOptionalQueryString(const base::FormValues& query, std::initializer_list<std::string_view> keys);

// "/v1/process/ID/rest" or "/api/sessions/ID/rest" split into the decoded id
// and "/rest" (empty when nothing follows the id).
struct ProcessScopedPath {
  std::string sessionID;
  std::string suffix;
};
std::optional<ProcessScopedPath> parseProcessScopedEnginePath(std::string_view path);

// Blanks trimmed, then every leading and trailing "/", then one "/" put in
// front: " v1/gcode/lint/ " becomes "/v1/gcode/lint".
std::string normalizeEngineProxyPath(std::string_view path);

// The JSON error body {"error": message} with "<", ">" and "&" escaped,
// followed by a line break.
std::string proxyErrorBody(std::string_view message);

// The answer to a failed engine operation: an engine error keeps its status
// (502 outside 100..599) and its JSON body when it sent one, else the error
// object; any other failure is 502 "CAM engine unavailable".
struct ProxyErrorReply {
  int status = 502;
  std::string body;  // JSON, without a line break, except the unavailable answer
};
ProxyErrorReply grpcProxyErrorReply(const base::Error& err);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The browser's request as the pass-through relays it.
struct PassthroughRequest {
  std::string method;
  std::string rawQuery;  // what follows "?" in the target, as sent
  HeaderList headers;    // the browser's, in order
  std::string body;
};

// The answer as it goes back: written in this order, the headers added one
// by one (a Content-Type among them when the answer has one).
struct PassthroughReply {
  int status = 200;
  HeaderList headers;
  std::string body;

  // `body` as the answer's, of `contentType` (replacing an earlier one).
  void setContent(std::string content, std::string_view contentType);
  void setHeader(std::string_view name, std::string_view value);
  // The JSON error {"error": message} with `status`.
  void setError(int status, std::string_view message);
};

class EnginePassthrough {
 public:
  struct Deps {
    const EngineClients& engine;
    ErrorFunc report;  // may be absent
  };
  explicit EnginePassthrough(const Deps& deps);

  // Relays the request to the engine under `enginePath` (already escaped)
  // for the caller, on the caller's context.
  PassthroughReply Relay(const Caller& caller, const PassthroughRequest& request, std::string_view enginePath) const;

 private:
  PassthroughReply relayHTTP(const Caller& caller, const vexoapi::VexoClient& client,
                             const PassthroughRequest& request, std::string_view enginePath) const;
  PassthroughReply relayGRPC(const Caller& caller, const vexoapi::VexoClient& client,
                             const PassthroughRequest& request, std::string_view enginePath) const;

  const EngineClients& engine_;
  ErrorFunc report_;
};

}  // namespace spindrake::app
