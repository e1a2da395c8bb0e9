/*
 * Turns one JSON call into a request, sends it through the client's doWithAutoHydrate, and gives
 * callers the tools to judge the reply. SendJSON reports failures to build or send, and hands back
 * a reply of whatever status. Callers then test the status, with StatusIn where several are
 * acceptable, and pick one of the two error builders.
 */
#include "vexoapi/client_json_call.h"

#include <algorithm>

#include <fmt/format.h>

namespace spindrake::vexoapi::detail {

base::Result<HTTPResponse> SendJSON(const VexoClient& c, const base::Ctx& ctx, std::string method, std::string url,
                                    std::optional<std::string> body, std::string_view accept) {
  // Taken before the body is moved away, since body must not be relied on afterwards.
  const bool has_body = body.has_value();
  auto req = NewRequest(ctx, std::move(method), std::move(url), std::move(body));
  if (!req) {
    return base::Fail(req.error());
  }
  if (has_body) {
    req->headers.Set("Content-Type", "application/json");
  }
  if (!accept.empty()) {
    req->headers.Set("Accept", std::string(accept));
  }
  return c.doWithAutoHydrate(std::move(*req));
}

bool StatusIn(int status, std::initializer_list<int> accepted) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

base::Error RawBodyAPIError(const HTTPResponse& resp) {
  APIError e;
  e.StatusCode = resp.status;
  e.Message = resp.body;
  return ToError(std::move(e));
}

base::Error StatusTextError(std::string_view what, const HTTPResponse& resp) {
  return base::Error::WithCause(fmt::format("{} ({}): {}", what, resp.status, resp.body), parseAPIError(resp));
}

}  // namespace spindrake::vexoapi::detail
