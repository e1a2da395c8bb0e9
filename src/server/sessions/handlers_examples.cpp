// The plain download of an example file under /examples/.

#include <httplib.h>

#include <string_view>

#include "server/engine_reply.h"
#include "server/sessions/examples.h"
#include "server/sessions/session_handlers.h"

namespace spindrake::server {

// Answers an example download: the path without "/examples/" goes to findExampleFile, which
// searches examplesDir_, and a hit is sent as raw bytes that shared caches may keep for a day
// (86400 seconds).
void SessionHandlers::handleGetExampleFile(const HTTPRequest& req, HTTPResponse& res) {
  constexpr std::string_view kPrefix = "/examples/";
  std::string_view path = req.path;
  std::string_view name = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view{};
  auto data = findExampleFile(examplesDir_, name);
  // The lookup's own message, which names the cleaned path, stays out of the reply.
  if (!data) {
    writePlainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "public, max-age=86400");
  setContent(res, std::move(*data), "application/octet-stream");
}

}  // namespace spindrake::server
