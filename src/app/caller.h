#pragma once

// Who asks the application for something, and on what context. A handler
// makes one per request: the request's context (with its one deadline for
// every engine call made to answer it) and the caller's identity as the
// engine is told it. The application chooses the engine client for it
// (EngineClients::clientFor); no layer above sees the client.

#include <string>

#include "base/ctx.h"

namespace spindrake::app {

// The caller's sign-in token (a secret: never logged), guest id and
// address, passed on to the engine with every call made for it.
struct CallerIdentity {
  std::string sessionToken;
  std::string guestSessionID;
  std::string clientIP;
};

struct Caller {
  base::Ctx ctx;
  CallerIdentity identity;

  // The same caller on another context (a detached or bounded copy).
  Caller on(base::Ctx other) const { return Caller{std::move(other), identity}; }
};

}  // namespace spindrake::app
