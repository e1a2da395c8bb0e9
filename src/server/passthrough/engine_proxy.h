#pragma once

// Pieces of the engine pass-through that need no handler area: the body
// limit, the query readers, the session-scoped path split and the error
// answers. The handlers are PassthroughHandlers' (passthrough_handlers.h).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"

namespace httplib {
struct Response;
}

namespace spindrake::server {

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
// That body as the whole answer, with `status`.
void writeJSONProxyError(httplib::Response& w, int status, std::string_view message);

// The answer to a failed engine operation: an engine error keeps its status
// (502 outside 100..599) and its JSON body when it sent one, else the error
// object; any other failure is 502 "CAM engine unavailable".
struct ProxyErrorReply {
  int status = 502;
  std::string body;  // JSON, without a line break, except the unavailable answer
};
ProxyErrorReply grpcProxyErrorReply(const base::Error& err);

}  // namespace spindrake::server
