#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/engine_options.h"

namespace spindrake::vexoapi {

// GET <url>/health without a token. Only status 200 with engine JSON whose
// service is "vexo-cam-api" is an engine. Without a client the whole request
// is bounded by 500 ms. Failures carry ErrEngineUnreachable or
// ErrEngineServiceMismatch.
base::Result<EngineHealth> ProbeEngine(const base::Ctx& ctx, const EngineHTTPClient* client, std::string_view url);

// GET <url>/v1/ping with the bearer token when one is given. 200 is success,
// 401/403 ErrEngineAuthRejected, other statuses ErrEngineServiceMismatch,
// no answer ErrEngineUnreachable. The token is sent in plain HTTP only to a
// loopback host; any other host is refused before connecting.
base::Status PingEngine(const base::Ctx& ctx, const EngineHTTPClient* client, std::string_view url,
                        std::string_view token);

}  // namespace spindrake::vexoapi
