#pragma once

// The local sign-in sessions, made on first use, and what a request carries
// of them. Session tokens are secrets: nothing here logs or shows one.

#include <memory>
#include <mutex>
#include <optional>

#include "server/sign_in/auth_sessions.h"
#include "vexoapi/records_auth.h"

namespace spindrake::app {
struct CallerIdentity;
}

namespace spindrake::server {

struct RequestView;

class SignInState {
 public:
  std::shared_ptr<AuthSessionStore> ensureAuthControlPlane();
  // The session named by the "vexo_session" cookie, else a bearer
  // "Authorization" header, else "X-Session-Token".
  std::optional<AuthSession> resolveSession(const RequestView& req);
  vexoapi::AuthMeResponse buildAuthMeResponse(const RequestView& req);
  std::optional<vexoapi::UserRecord> currentUser(const RequestView& req);
  // True when the caller's sign-in token names a live local session.
  bool isAuthenticated(const app::CallerIdentity& who);

 private:
  std::mutex authMu_;
  std::shared_ptr<AuthSessionStore> authSessions_;  // guarded by authMu_
};

}  // namespace spindrake::server
