#pragma once

// Local sign-in sessions, kept in memory: a random token per session, the
// signed-in user and a 30-day expiry judged by a replaceable clock.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vexoapi/records_auth.h"

namespace spindrake::server {

using AuthClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kAuthSessionLifetime{2592000};  // 30 days
inline constexpr std::string_view kSessionCookieName = "vexo_session";

struct AuthSession {
  std::string Token;  // secret: never logged or shown
  vexoapi::UserRecord User;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
};

class AuthSessionStore {
 public:
  // An empty clock reads the system clock.
  explicit AuthSessionStore(AuthClock nowFn = {});

  // A new session for the user; fails only when the random source does
  // ("generate session token: ...").
  base::Result<AuthSession> Create(std::string_view email, std::string_view name, std::string_view provider);
  // The live session of `token`; an expired one is deleted on the way.
  std::optional<AuthSession> Get(std::string_view token);
  void Delete(std::string_view token);

  void SetClockForTest(AuthClock nowFn);
  std::size_t SizeForTest() const;

 private:
  std::chrono::system_clock::time_point now() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, AuthSession, std::less<>> sessions_;  // guarded by mu_
  AuthClock nowFn_;                                           // guarded by mu_
};

}  // namespace spindrake::server
