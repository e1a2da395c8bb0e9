#pragma once

// Internal to the engine client: the steps that the JSON operations share.
// Not for use outside src/vexoapi.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "vexoapi/client.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi::detail {

// Builds the request on `ctx` (with "Content-Type: application/json" when
// there is a body, and `accept` when given) and sends it through the
// executor. Build and transport failures come back unchanged.
base::Result<HTTPResponse> SendJSON(const VexoClient& c, const base::Ctx& ctx, std::string method, std::string url,
                                    std::optional<std::string> body, std::string_view accept = {});

bool StatusIn(int status, std::initializer_list<int> accepted);

// An APIError holding the status and the whole body as its message, nothing
// else.
base::Error RawBodyAPIError(const HTTPResponse& resp);

// "<what> (<status>): <body>" as the error text, with the APIError of the
// reply as its cause, so that callers can still relay the engine's status.
base::Error StatusTextError(std::string_view what, const HTTPResponse& resp);

// Decodes the first JSON value of the body; read and decode failures come
// back unchanged.
template <class T>
base::Result<T> DecodeReply(const HTTPResponse& resp) {
  auto body = resp.ReadBody();
  if (!body) {
    return base::Fail(body.error());
  }
  T out{};
  if (auto s = DecodeFirstJSON(*body, out); !s) {
    return base::Fail(s.error());
  }
  return out;
}

}  // namespace spindrake::vexoapi::detail
