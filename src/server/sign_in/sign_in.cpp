/*
 * Finds the session a request's token names, in a store created on first use. buildAuthMeResponse
 * and currentUser both go through resolveSession, while isAuthenticated starts from a token its
 * caller has already extracted.
 */
#include "server/sign_in/sign_in.h"

#include <string>

#include "base/text_space.h"
#include "server/request.h"
#include "app/caller.h"

namespace spindrake::server {

// The lock covers both the check and the creation, so concurrent first calls share one store.
// Callers use the returned pointer after the lock is released.
std::shared_ptr<AuthSessionStore> SignInState::ensureAuthControlPlane() {
  std::lock_guard lock(authMu_);
  if (!authSessions_) {
    authSessions_ = std::make_shared<AuthSessionStore>();
  }
  return authSessions_;
}

std::optional<AuthSession> SignInState::resolveSession(const RequestView& req) {
  auto store = ensureAuthControlPlane();
  std::string token;
  if (auto c = req.Cookie(kSessionCookieName)) {
    token = std::string(base::TrimSpace(*c));
  }
  // A cookie of nothing but spaces counts as absent, so the headers are still consulted. A "Bearer
  // " header with a blank token ends the search without trying "X-Session-Token".
  if (token.empty()) {
    const std::string auth = req.Header("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) {
      token = std::string(base::TrimSpace(std::string_view(auth).substr(7)));
    } else {
      token = base::TrimmedCopy(req.Header("X-Session-Token"));
    }
  }
  if (token.empty()) {
    return std::nullopt;
  }
  return store->Get(token);
}

vexoapi::AuthMeResponse SignInState::buildAuthMeResponse(const RequestView& req) {
  vexoapi::AuthMeResponse out;
  if (auto s = resolveSession(req)) {
    out.Authenticated = true;
    out.User = s->User;
  }
  return out;
}

std::optional<vexoapi::UserRecord> SignInState::currentUser(const RequestView& req) {
  auto s = resolveSession(req);
  if (!s) {
    return std::nullopt;
  }
  return s->User;
}

bool SignInState::isAuthenticated(const app::CallerIdentity& who) {
  // Trimmed like resolveSession does, so one request never counts as signed
  // in for one question and signed out for the other.
  const std::string_view token = base::TrimSpace(who.sessionToken);
  if (token.empty()) {
    return false;
  }
  return ensureAuthControlPlane()->Get(token).has_value();
}

}  // namespace spindrake::server
